/*
 * Answers the tool's file, keyboard, console, clock and resume calls from memory, so a test can
 * run the tool and then look at what it did. The state sits in one FakePlatform reached through
 * fake(), plus a table of open searches kept here. A test calls reset_fake() first, fills in
 * entries and planned failures, runs the tool, and ends with expect_the_rules_kept(). Many of the
 * calls append a line to `calls` before doing anything else, and the trace checkers read those
 * lines back as text, so the wording of a logged call is part of the contract.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "packwalk.h"
#include "resume.h"

namespace {

// Null until reset_fake() runs, and fake() dereferences it unchecked, so nothing here may be
// called before that.
FakePlatform *current = nullptr;

// The names are fixed when the search opens, while attributes and sizes are looked up as each name
// is handed out.
struct FakeSearch {
    std::vector<std::string> names;  // full paths, in the order handed out
    std::size_t next = 0;
    ULONG attribute = 0;
    APIRET fail_next = NO_ERROR;
};
// A search is in here from a successful DosFindFirst until its DosFindClose, so the size is the
// number of handles still open.
std::map<HDIR, FakeSearch> searches;
// Not put back by reset_fake(), so a handle left over from an earlier test cannot match a search
// of a later one.
HDIR next_handle = 1;

// "a/b/c" gives "a/b", "c" gives "." and "/c" gives an empty string, which is why callers test for
// both "." and empty.
std::string parent_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the two patterns the tool composes: "*.*" and a literal prefix
// followed by "*.*" (an argument without its terminating "/").
bool matches(const std::string &pattern, const std::string &name) {
    const std::string all = "*.*";
    if (pattern.size() < all.size() ||
        pattern.compare(pattern.size() - all.size(), all.size(), all) != 0)
        return pattern == name;
    // "ab*.*" leaves "ab" and matches "abc.txt"; plain "*.*" leaves an empty prefix and matches
    // every name, with or without a dot.
    const std::string prefix = pattern.substr(0, pattern.size() - all.size());
    return name.compare(0, prefix.size(), prefix) == 0;
}

// The attribute word a search hands out for the entry at `path`.
ULONG reported(const std::string &path, const FakeEntry &e) {
    // A dot name stored with FILE_HIDDEN loses that bit here unless dot_names_hidden is set; other
    // names keep their attributes as stored.
    const bool dot_name = name_of(path)[0] == '.';
    return dot_name && !fake().dot_names_hidden ? e.attributes & ~FILE_HIDDEN
                                                : e.attributes;
}

// Hidden and system entries are left out whatever the search asked for. Directories need
// FILE_DIRECTORY in the request, and plain files need nothing.
bool eligible(const std::string &path, const FakeEntry &e, ULONG attribute) {
    if ((reported(path, e) & (FILE_HIDDEN | FILE_SYSTEM)) != 0) return false;
    if (e.directory) return (attribute & FILE_DIRECTORY) != 0;
    return true;
}

// Hands out the next name that still exists and moves `next` past it; false means the list is used
// up. An entry deleted since the search opened is passed over without ending the search.
bool fill(FakeSearch &s, FILEFINDBUF3 *buf) {
    auto &fs = fake();
    while (s.next < s.names.size()) {
        const std::string &path = s.names[s.next++];
        const std::string name = name_of(path);
        ULONG attributes;
        // These two are made up by DosFindFirst and need no entry of their own, so they must be
        // handled before the lookup that drops missing paths.
        if (name == "." || name == "..") {
            attributes = FILE_DIRECTORY;
        } else {
            auto it = fs.entries.find(path);
            if (it == fs.entries.end()) continue;  // vanished
            attributes = reported(path, it->second);
        }
        std::memset(buf, 0, sizeof *buf);
        buf->attrFile = attributes;
        if (auto it = fs.entries.find(path); it != fs.entries.end())
            buf->cbFile = it->second.data.size();
        // The buffer was zeroed above, so copying at most one byte less than its size leaves the
        // name terminated.
        std::strncpy(buf->achName, name.c_str(), sizeof buf->achName - 1);
        return true;
    }
    return false;
}

// A failed call is kept, as the real layer keeps it, for console_cause.
APIRET failing(APIRET rc) {
    // The last logged call is the one now failing, so each caller must log itself before it can
    // fail.
    fake().failed = fake().calls.back();
    return rc;
}

}  // namespace

FakePlatform &fake() { return *current; }

std::size_t open_searches() { return searches.size(); }

// Returns an empty string if the trace keeps the rule, else a description of the first call that
// breaks it. "copy a -> t", "hold", "delete a", "move t -> a", "release" passes. The order and
// number of calls inside the hold are not checked.
std::string swap_outside_hold(const std::vector<std::string> &calls) {
    const std::string copy = "copy ", arrow = " -> ";
    auto at = [&calls](std::size_t i) {
        return "call " + std::to_string(i) + " (" + calls[i] + ")";
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string &c = calls[i];
        // Calls inside a proper hold are skipped by the jump at the loop's end, so any delete or
        // move seen here lies outside one.
        if (c.rfind("delete ", 0) == 0 || c.rfind("move ", 0) == 0)
            return at(i) + " outside a hold";
        if (c == "release") return at(i) + " without a hold";
        if (c != "hold") continue;
        // With nothing before it, the hold stands in for its own predecessor and fails the copy
        // test below.
        const std::string &before = i > 0 ? calls[i - 1] : c;
        const std::size_t split = before.find(arrow);
        if (before.rfind(copy, 0) != 0 || split == std::string::npos)
            return at(i) + " not right after a copy";
        // In "copy a -> t" the arrow is found at 6, so the file is the one character from 5 and
        // the temp name starts at 10. A source path must not contain the arrow text itself.
        const std::string file =
            before.substr(copy.size(), split - copy.size());
        const std::string temp = before.substr(split + arrow.size());
        std::size_t j = i + 1;
        for (; j < calls.size() && calls[j] != "release"; ++j)
            if (calls[j] != "delete " + file && calls[j] != "delete " + temp &&
                calls[j] != "move " + temp + arrow + file)
                return at(j) + " within the hold for " + file;
        if (j == calls.size()) return at(i) + " never released";
        // Lands on the release, which the loop's increment then steps over; a release met at the
        // top therefore has no hold.
        i = j;
    }
    return "";
}

// The poll must come directly before each findnext; any other logged call in between is reported.
std::string search_without_poll(const std::vector<std::string> &calls) {
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i] == "findnext" && (i == 0 || calls[i - 1] != "poll"))
            return "call " + std::to_string(i) + " (findnext) after " +
                   (i == 0 ? std::string("nothing") : calls[i - 1]);
    return "";
}

// Comparing with an empty string makes a failed check print the offending call. The last two catch
// searches left open and handles closed twice.
void expect_the_rules_kept() {
    EXPECT_EQ(swap_outside_hold(fake().calls), "");
    EXPECT_EQ(search_without_poll(fake().calls), "");
    EXPECT_EQ(open_searches(), 0u);
    EXPECT_EQ(fake().closes_of_no_search, 0u);
}

void reset_fake() {
    static FakePlatform instance;
    instance = FakePlatform{};
    current = &instance;
    searches.clear();
    reset_run();
}

// Puts back the tool's own globals and leaves the fake's disk and trace alone, so a test can call
// it by itself to start a second run over the same files.
void reset_run() {
    escape_flag = 0;
    data_under_name = 0;
    output_flag = 0;
    options = run_options{};
    counts = run_counts{};
    last_file[0] = '\0';
    unread_directory[0] = '\0';
    time_limit_flag = 0;
    time_limit_deadline = NO_DEADLINE;
    resume_cursor[0] = '\0';
    last_done[0] = '\0';
    moved_on = false;
}

void FakePlatform::add_file(const std::string &path, ULONG attributes,
                            const std::string &data) {
    entries[path] = FakeEntry{false, attributes, data};
}

void FakePlatform::add_dir(const std::string &path, ULONG attributes) {
    entries[path] = FakeEntry{true, attributes, ""};
}

// The status bit marks a complete character. Keys queue up and each poll takes one, oldest first.
void FakePlatform::type_key(UCHAR ch) {
    KBDKEYINFO k{};
    k.chChar = ch;
    k.fbStatus = KBDTRF_FINAL_CHAR_IN;
    keys.push_back(k);
}

std::vector<std::string> FakePlatform::calls_of(
    const std::string &prefix) const {
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
}

// NOLINTBEGIN(readability-identifier-naming): the platform's own names
APIRET DosFindFirst(const char *pattern, HDIR *phdir, ULONG attribute,
                    FILEFINDBUF3 *buf, ULONG, ULONG *pcFileNames, ULONG) {
    auto &fs = fake();
    fs.calls.push_back(std::string("findfirst ") + pattern);
    const std::string dir = parent_of(pattern);
    const std::string name_pattern = name_of(pattern);
    if (dir != "." && !dir.empty() && fs.entries.count(dir) == 0) {
        *pcFileNames = 0;
        return failing(ERROR_PATH_NOT_FOUND);
    }
    // Planned failures are keyed by directory, not by the pattern searched for.
    if (auto f = fs.fail_search.find(dir); f != fs.fail_search.end()) {
        *pcFileNames = 0;
        return failing(f->second);
    }
    FakeSearch s;
    s.attribute = attribute;
    // Stored with the search, so the first find still succeeds and the failure shows up at
    // DosFindNext.
    if (auto f = fs.fail_next.find(dir); f != fs.fail_next.end())
        s.fail_next = f->second;
    // Added ahead of the matches and without the pattern test, so a search that asks for
    // directories finds at least these two.
    if ((attribute & FILE_DIRECTORY) != 0) {
        s.names.push_back(dir + "/.");
        s.names.push_back(dir + "/..");
    }
    std::vector<std::string> found;
    // Comparing parents keeps this to direct children: "a/b/c" is not listed for "a".
    for (const auto &[path, entry] : fs.entries) {
        if (parent_of(path) == dir && matches(name_pattern, name_of(path)) &&
            eligible(path, entry, attribute))
            found.push_back(path);
    }
    std::sort(found.begin(), found.end());
    s.names.insert(s.names.end(), found.begin(), found.end());
    // An empty result opens no handle, so there is nothing to close. It also skips failing(),
    // since finding nothing is no cause to report.
    if (!fill(s, buf)) {
        *pcFileNames = 0;
        return ERROR_NO_MORE_FILES;
    }
    *phdir = next_handle++;
    // Stored after fill() has advanced it, so DosFindNext goes on from the second name.
    searches[*phdir] = s;
    *pcFileNames = 1;
    return NO_ERROR;
}
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): the platform's own names
APIRET DosFindNext(HDIR hdir, FILEFINDBUF3 *buf, ULONG, ULONG *pcFileNames) {
    fake().calls.push_back("findnext");
    auto it = searches.find(hdir);
    if (it == searches.end()) return ERROR_INVALID_HANDLE;
    // Neither this failure nor running out of names removes the search; the caller still has to
    // close it.
    if (it->second.fail_next != NO_ERROR) {
        *pcFileNames = 0;
        return failing(it->second.fail_next);
    }
    if (!fill(it->second, buf)) {
        *pcFileNames = 0;
        return ERROR_NO_MORE_FILES;
    }
    *pcFileNames = 1;
    return NO_ERROR;
}
// NOLINTEND(readability-identifier-naming)

APIRET DosFindClose(HDIR hdir) {
    fake().calls.push_back("findclose");
    if (searches.erase(hdir) == 1) return NO_ERROR;
    ++fake().closes_of_no_search;
    return ERROR_INVALID_HANDLE;
}

// The parameter is named as declared, and hides the run's options here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
APIRET DosCopy(const char *source, const char *target, ULONG options) {
#pragma GCC diagnostic pop
    auto &fs = fake();
    fs.calls.push_back(std::string("copy ") + source + " -> " + target);
    // Recorded before the check, so a test also sees options that were refused.
    fs.copy_options.push_back(options);
    if (options != 0 && options != DCPY_BETTER_ONLY)
        return failing(ERROR_INVALID_PARAMETER);
    // Time passes for copies that fail below as well, which lets a test reach a time limit without
    // waiting.
    fs.clock_ms += fs.ms_per_copy;
    // Cleared first so that a failed copy does not leave last_copy_extents() answering for an
    // earlier one.
    fs.last_copied.clear();
    if (fs.fail_copy.count(source) != 0) return failing(ERROR_ACCESS_DENIED);
    auto src = fs.entries.find(source);
    if (src == fs.entries.end() || src->second.directory)
        return failing(ERROR_FILE_NOT_FOUND);
    if (fs.entries.count(target) != 0) return failing(ERROR_FILE_EXISTS);
    // The copy is not listed by searches already open: their names were
    // taken when they opened, as the real snapshot search does.
    fs.entries[target] = src->second;
    fs.last_copied = source;
    // ERROR_NOT_BETTER comes back with the target already created, so the caller has a copy to
    // remove.
    return fs.copy_not_better.count(source) != 0 ? ERROR_NOT_BETTER : NO_ERROR;
}

// False leaves both outputs untouched.
bool last_copy_extents(unsigned long long *original, unsigned long long *copy) {
    const auto &fs = fake();
    auto it = fs.copy_extents.find(fs.last_copied);
    if (it == fs.copy_extents.end()) return false;
    *original = it->second.first;
    *copy = it->second.second;
    return true;
}

APIRET query_layout(const char *path, file_layout *layout) {
    auto &fs = fake();
    fs.calls.push_back(std::string("layout ") + path);
    *layout = file_layout{};
    auto it = fs.entries.find(path);
    if (fs.fail_layout.count(path) != 0 || it == fs.entries.end() ||
        it->second.directory)
        return failing(ERROR_ACCESS_DENIED);
    auto given = fs.layouts.find(path);
    *layout = given != fs.layouts.end() ? given->second
                                        : file_layout{true, false, 1, 1, 0};
    // The size is taken from the file's data even when the test supplied a layout, so the two
    // cannot disagree.
    layout->bytes = it->second.data.size();
    return NO_ERROR;
}

APIRET DosDelete(const char *path) {
    auto &fs = fake();
    fs.calls.push_back(std::string("delete ") + path);
    if (fs.fail_delete.count(path) != 0) return failing(ERROR_ACCESS_DENIED);
    auto it = fs.entries.find(path);
    if (it == fs.entries.end() || it->second.directory)
        return failing(ERROR_FILE_NOT_FOUND);
    fs.entries.erase(it);
    return NO_ERROR;
}

// NOLINTBEGIN(readability-identifier-naming): the platform's own names
APIRET DosMove(const char *oldPath, const char *newPath) {
    auto &fs = fake();
    fs.calls.push_back(std::string("move ") + oldPath + " -> " + newPath);
    if (fs.fail_move.count(oldPath) != 0) return failing(ERROR_ACCESS_DENIED);
    auto it = fs.entries.find(oldPath);
    // An existing target is refused, not replaced, so a swap has to delete the old file before
    // moving the new one in.
    if (it == fs.entries.end() || fs.entries.count(newPath) != 0)
        return failing(ERROR_ACCESS_DENIED);
    fs.entries[newPath] = it->second;
    fs.entries.erase(oldPath);
    // The move has already been done when ERROR_NOT_FLUSHED is returned.
    return fs.move_not_flushed.count(oldPath) != 0 ? ERROR_NOT_FLUSHED
                                                   : NO_ERROR;
}
// NOLINTEND(readability-identifier-naming)

APIRET DosSetVerify(ULONG flag) {
    auto &fs = fake();
    fs.calls.push_back("verify " + std::to_string(flag));
    fs.verify = static_cast<int>(flag);
    return NO_ERROR;
}

// Does not wait: with no key queued it returns NO_ERROR and a zeroed key, so the caller must look
// at the key's status.
APIRET KbdCharIn(KBDKEYINFO *key, USHORT, HKBD) {
    auto &fs = fake();
    fs.calls.push_back("poll");
    *key = KBDKEYINFO{};
    if (!fs.keys.empty()) {
        *key = fs.keys.front();
        fs.keys.pop_front();
    }
    return NO_ERROR;
}

void set_dot_names_hidden(bool hidden) {
    fake().calls.push_back(hidden ? "dot names hidden" : "dot names shown");
    // Searches already open report the new attributes from their next name on, but their list of
    // names stays as it was.
    fake().dot_names_hidden = hidden;
}

// Holding does nothing but mark the trace, which is what swap_outside_hold() reads.
void hold_fatal_signals() { fake().calls.push_back("hold"); }
void release_fatal_signals() { fake().calls.push_back("release"); }

void console_text(const char *text) { fake().output += text; }
void console_path(const char *path) { fake().output += path; }
APIRET console_flush() {
    const FakePlatform &fs = fake();
    // Compares all output so far with the room, so once it is exceeded later flushes fail too,
    // though the text is still kept.
    return fs.output.size() > fs.output_room ? ERROR_WRITE_FAULT : NO_ERROR;
}
void console_error_text(const char *text) { fake().errors += text; }
void console_error_path(const char *path) { fake().errors += path; }
bool console_errors_to_terminal() { return fake().errors_to_terminal; }
// Writes nothing if no failure was recorded. The output length is noted so a test can tell how
// much normal output came before each cause. The failure is not cleared, so a second call repeats
// it.
void console_cause(const char *prefix) {
    if (fake().failed.empty()) return;
    fake().errors += std::string(prefix) + "cause of " + fake().failed + "\n";
    fake().output_at_cause.push_back(fake().output.size());
}

unsigned long long clock_milliseconds() { return fake().clock_ms; }

int run_on_stack(unsigned long, int (*body)(int, char **), int argc,
                 char **argv) {
    // The requested stack size is ignored and the body runs on the caller's stack.
    return body(argc, argv);
}

APIRET open_named_directory(const char *pattern) {
    const std::string dir = parent_of(pattern);
    if (dir == "." || dir.empty()) return NO_ERROR;
    auto it = fake().entries.find(dir);
    if (it != fake().entries.end() && it->second.directory) return NO_ERROR;
    // Set directly because this call is not logged; failing() would name whichever call came
    // before.
    fake().failed = "opening " + dir;
    return ERROR_PATH_NOT_FOUND;
}

APIRET resume_file_read(const char *path, char *buffer, ULONG size,
                        ULONG *length) {
    auto &fs = fake();
    fs.calls.push_back(std::string("resume read ") + path);
    *length = 0;
    if (fs.resume_read_fails != NO_ERROR) return failing(fs.resume_read_fails);
    // A missing file is an ordinary answer, so it is not kept as a failure for console_cause().
    if (!fs.resume_exists) return ERROR_FILE_NOT_FOUND;
    // Data of exactly `size` bytes fits. No terminator is added, so the caller must go by the
    // length.
    if (fs.resume_data.size() > size) return ERROR_BUFFER_OVERFLOW;
    std::copy(fs.resume_data.begin(), fs.resume_data.end(), buffer);
    *length = static_cast<ULONG>(fs.resume_data.size());
    return NO_ERROR;
}

APIRET resume_file_write(const char *text, ULONG length) {
    auto &fs = fake();
    fs.calls.push_back("resume write");
    // A planned failure returns before anything changes, so the earlier contents survive; a
    // successful write replaces them whole.
    if (fs.resume_write_fails != NO_ERROR)
        return failing(fs.resume_write_fails);
    fs.resume_exists = true;
    fs.resume_data.assign(text, length);
    return NO_ERROR;
}

APIRET resume_file_remove() {
    auto &fs = fake();
    fs.calls.push_back("resume remove");
    if (fs.resume_remove_fails != NO_ERROR)
        return failing(fs.resume_remove_fails);
    // Removing a file that does not exist succeeds as well.
    fs.resume_exists = false;
    fs.resume_data.clear();
    return NO_ERROR;
}
