#include "resume.h"

#include <cstring>

#include "packwalk.h"
#include "texts.h"

char resume_cursor[PLACE_SIZE] = "";
char last_done[PLACE_SIZE] = "";
bool moved_on = false;

namespace {

// The first line of every resume file: a file without it was not written
// by packwalk, and is neither used nor replaced.
const char RESUME_HEADER[] = "packwalk resume 1\n";
constexpr std::size_t HEADER_LENGTH = sizeof RESUME_HEADER - 1;

// The header, the path of a place and its line feed.
char resume_content[HEADER_LENGTH + PLACE_SIZE];

constexpr int FILE_KIND = 0;
constexpr int DIRECTORY_KIND = 1;

// One step of a place: the name of one level and whether it is a file or a
// directory.
struct step {
    int kind;
    const char *name;
    std::size_t length;
};

// Files before directories, then the names' bytes; a name that is the
// start of another comes first. Returns <0, 0 or >0.
int compare_steps(const step &a, const step &b) {
    if (a.kind != b.kind) return a.kind - b.kind;
    const std::size_t shorter = a.length < b.length ? a.length : b.length;
    const int bytes = std::memcmp(a.name, b.name, shorter);
    if (bytes != 0) return bytes;
    return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
}

// Takes the next step of `*path`: up to a "/" (a directory, the "/" passed)
// or to the end (a file).
step take_step(const char **path) {
    const char *slash = std::strchr(*path, '/');
    if (slash == nullptr) {
        const step s{FILE_KIND, *path, std::strlen(*path)};
        *path += s.length;
        return s;
    }
    const step s{DIRECTORY_KIND, *path,
                 static_cast<std::size_t>(slash - *path)};
    *path = slash + 1;
    return s;
}

// Holds the entry's step `a` against the cursor's next step at `*cursor`:
// BEFORE_CURSOR, AFTER_CURSOR, or HOLDS_CURSOR where they are the same,
// with `*cursor` moved past it (to its end after a file).
int against_cursor(const step &a, const char **cursor) {
    // The cursor ended at a directory above: the entry lies below one done
    // whole.
    if (**cursor == '\0') return BEFORE_CURSOR;
    const int order = compare_steps(a, take_step(cursor));
    if (order < 0) return BEFORE_CURSOR;
    return order > 0 ? AFTER_CURSOR : HOLDS_CURSOR;
}

// Whether `rest`, what follows the named directory in a cursor, names an
// entry below it: one name or more, none of them empty, "." or "..".
bool names_an_entry(const char *rest) {
    if (*rest == '\0') return false;
    while (*rest != '\0') {
        const step s = take_step(&rest);
        if (s.length == 0 || (s.length == 1 && s.name[0] == '.') ||
            (s.length == 2 && s.name[0] == '.' && s.name[1] == '.'))
            return false;
    }
    return true;
}

void refuse_start(const char *file) {
    console_error_text(TEXT_CANNOT_RESUME);
    console_error_path(file);
}

// Takes the cursor out of the `length` bytes read: the header, then the
// path up to the line feed that ends the file. Returns 0, or 1 when they
// are not such.
int take_cursor(std::size_t length) {
    const char *content = resume_content;
    if (length < HEADER_LENGTH + 2 || content[length - 1] != '\n' ||
        std::memcmp(content, RESUME_HEADER, HEADER_LENGTH) != 0)
        return 1;
    const std::size_t path_length = length - HEADER_LENGTH - 1;
    // A name holds any byte but "/" and NUL.
    if (path_length >= PLACE_SIZE ||
        std::memchr(content + HEADER_LENGTH, '\0', path_length) != nullptr)
        return 1;
    std::memcpy(resume_cursor, content + HEADER_LENGTH, path_length);
    resume_cursor[path_length] = '\0';
    return 0;
}

}  // namespace

int place_of(const char *directory, const char *name, bool is_directory,
             const char *cursor) {
    // Every level of the directory is a directory; then the entry itself.
    while (*directory != '\0') {
        const int place = against_cursor(take_step(&directory), &cursor);
        if (place != HOLDS_CURSOR) return place;
    }
    const step entry{is_directory ? DIRECTORY_KIND : FILE_KIND, name,
                     std::strlen(name)};
    const int place = against_cursor(entry, &cursor);
    // The cursor is this very file, or this very directory done whole.
    if (place == HOLDS_CURSOR && *cursor == '\0') return BEFORE_CURSOR;
    return place;
}

bool done_before(const char *directory, const char *name, bool is_directory) {
    return resume_cursor[0] != '\0' && place_of(directory, name, is_directory,
                                                resume_cursor) == BEFORE_CURSOR;
}

void note_done(const char *directory, const char *name, bool is_directory) {
    // Always fits: the directory's path fits a path buffer, and a name is
    // no longer than a search record holds.
    std::strcpy(last_done, directory);
    std::strcat(last_done, name);
    if (is_directory) std::strcat(last_done, "/");
    moved_on = true;
}

int read_resume_file(const char *file, const char *directory) {
    ULONG length = 0;
    const APIRET rc =
        resume_file_read(file, resume_content, sizeof resume_content, &length);
    // No file yet, or one made empty for the first run: the run begins at
    // the start.
    if (rc == ERROR_FILE_NOT_FOUND || (rc == NO_ERROR && length == 0)) return 0;
    if (rc != NO_ERROR && rc != ERROR_BUFFER_OVERFLOW) {
        refuse_start(file);
        console_error_text("\n");
        console_cause(TEXT_CAUSE_PREFIX);
        return 1;
    }
    if (rc == ERROR_BUFFER_OVERFLOW || take_cursor(length) != 0) {
        refuse_start(file);
        console_error_text(TEXT_RESUME_NOT_OURS);
        console_error_text("\n");
        return 1;
    }
    // Compared as bytes: the cursor must begin with the directory as it was
    // written, and go on below it.
    const std::size_t prefix = std::strlen(directory);
    if (std::strncmp(resume_cursor, directory, prefix) != 0 ||
        !names_an_entry(resume_cursor + prefix)) {
        refuse_start(file);
        console_error_text(TEXT_RESUME_NAMES);
        console_error_path(resume_cursor);
        console_error_text(TEXT_RESUME_NOT_BELOW);
        console_error_path(directory);
        console_error_text("\n");
        resume_cursor[0] = '\0';
        return 1;
    }
    std::strcpy(last_done, resume_cursor);
    return 0;
}

int update_resume_file(int result) {
    APIRET rc;
    if (result == 0) {
        rc = resume_file_remove();
    } else if (last_done[0] == '\0') {
        return 0;
    } else {
        const std::size_t path_length = std::strlen(last_done);
        std::memcpy(resume_content, RESUME_HEADER, HEADER_LENGTH);
        // The path with its terminator, which the line feed then takes the
        // place of.
        std::memcpy(resume_content + HEADER_LENGTH, last_done, path_length + 1);
        resume_content[HEADER_LENGTH + path_length] = '\n';
        rc = resume_file_write(
            resume_content,
            static_cast<ULONG>(HEADER_LENGTH + path_length + 1));
    }
    if (rc == NO_ERROR) return 0;
    console_error_text(TEXT_RESUME_NOT_UPDATED);
    console_error_path(options.resume);
    console_error_text("\n");
    console_cause(TEXT_CAUSE_PREFIX);
    return 1;
}
