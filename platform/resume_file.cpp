// The resume file: read once before the run, replaced or removed once at
// its end, by descriptor in its own directory, which stays open between.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "directories.h"
#include "errors.h"
#include "platform.h"
#include "unique_fd.h"

namespace {

struct ResumeFile {
    int dirfd = -1;
    std::string path;     ///< as the user gave it, for the causes
    std::string name;     ///< its last name, in dirfd
    bool read = false;    ///< a plain file was read under the name
    std::string content;  ///< what it held
};
ResumeFile resume;

Status open_directory(const std::string &text) {
    const int fd = open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? found(Cause::no_directory)
                               : system_failure("open", errno);
    resume.dirfd = fd;
    return {};
}

// What the path descriptor `fd` holds must be a plain file of the running
// user: the file is replaced and removed at the end, and what it says
// decides what the run passes over.
Status check_kind(int fd, struct stat &st) {
    if (fstat(fd, &st) != 0) return system_failure("fstat", errno);
    if (S_ISDIR(st.st_mode)) return found(Cause::directory);
    if (!S_ISREG(st.st_mode)) return found(Cause::not_plain);
    if (st.st_uid != geteuid()) return found(Cause::foreign);
    return {};
}

// Reads all of `fd` into `buffer`, or says that it holds more.
Status read_all(int fd, char *buffer, ULONG size, ULONG *length,
                bool *overflow) {
    ULONG got = 0;
    for (;;) {
        char extra;
        char *into = got < size ? buffer + got : &extra;
        const std::size_t room = got < size ? size - got : 1;
        const ssize_t n = read(fd, into, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_failure("read", errno);
        if (n == 0) break;
        if (got == size) {
            *overflow = true;
            break;
        }
        got += static_cast<ULONG>(n);
    }
    *length = got;
    return {};
}

// Opens nothing but the plain file looked at: a path descriptor runs
// nothing of a FIFO's or a device's, and the file is then opened again
// through it, so that no name is looked up a second time.
Status read_file(char *buffer, ULONG size, ULONG *length, bool *missing,
                 bool *overflow) {
    const UniqueFd look(openat(resume.dirfd, resume.name.c_str(),
                               O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!look.valid()) {
        *missing = errno == ENOENT;
        return system_failure("openat", errno);
    }
    struct stat st {};
    const Status s = check_kind(look.get(), st);
    if (!s.ok()) return s;
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", look.get());
    const UniqueFd fd(open(proc, O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return system_failure("open", errno);
    return read_all(fd.get(), buffer, size, length, overflow);
}

Status flush_directory() {
    return fsync(resume.dirfd) == 0 ? Status{} : system_failure("fsync", errno);
}

Status write_all(int fd, const char *text, ULONG length) {
    ULONG done = 0;
    while (done < length) {
        const ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return system_failure("write", errno);
        done += static_cast<ULONG>(n);
    }
    if (fsync(fd) != 0) return system_failure("fsync", errno);
    return {};
}

// A name of its own in the file's directory, made with O_EXCL so that it
// never opens what is there already.
Status create_new(std::string &name, UniqueFd &out) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char bytes[6];
        if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
            return system_failure("getrandom", errno);
        char text[32];
        std::snprintf(text, sizeof text, ".packwalk-%02x%02x%02x%02x%02x%02x",
                      bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                      bytes[5]);
        name = text;
        out.reset(openat(resume.dirfd, text,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
        if (out.valid()) return {};
        if (errno != EEXIST) return system_failure("openat", errno);
    }
    return system_failure("openat", EEXIST);
}

Status write_file(const char *text, ULONG length) {
    if (resume.dirfd < 0) return system_failure("openat", EBADF);
    std::string temp;
    UniqueFd fd;
    Status s = create_new(temp, fd);
    if (!s.ok()) return s;
    s = write_all(fd.get(), text, length);
    if (close(fd.release()) != 0 && s.ok()) s = system_failure("close", errno);
    if (s.ok() && renameat(resume.dirfd, temp.c_str(), resume.dirfd,
                           resume.name.c_str()) != 0)
        s = system_failure("renameat", errno);
    if (!s.ok()) {
        unlinkat(resume.dirfd, temp.c_str(), 0);
        return s;
    }
    return flush_directory();
}

// The file is known by what it holds, not by its inode: where it lies in
// the tree the run worked on, the run may have rewritten it.
Status remove_file() {
    if (!resume.read) return {};
    std::string now(resume.content.size() + 1, '\0');
    ULONG length = 0;
    bool missing = false, overflow = false;
    const Status s = read_file(now.data(), static_cast<ULONG>(now.size()),
                               &length, &missing, &overflow);
    // What is there now, if anything, is not the file that was read: it is
    // left alone.
    if (missing || s.cause == Cause::directory || s.cause == Cause::not_plain ||
        s.cause == Cause::foreign)
        return {};
    if (!s.ok()) return s;
    if (overflow || now.compare(0, length, resume.content) != 0 ||
        length != resume.content.size())
        return {};
    if (unlinkat(resume.dirfd, resume.name.c_str(), 0) != 0 && errno != ENOENT)
        return system_failure("unlinkat", errno);
    resume.read = false;
    return flush_directory();
}

}  // namespace

APIRET resume_file_read(const char *path, char *buffer, ULONG size,
                        ULONG *length) {
    *length = 0;
    if (resume.dirfd >= 0) close(resume.dirfd);
    resume = ResumeFile{};
    resume.path = path;
    PathParts parts = split_path(path);
    resume.name = parts.last;
    if (resume.name.empty())
        return finish(found(Cause::directory), "reading", path);
    Status s = open_directory(parts.directory);
    bool missing = false, overflow = false;
    if (s.ok()) s = read_file(buffer, size, length, &missing, &overflow);
    if (s.ok() && !overflow) {
        resume.read = true;
        resume.content.assign(buffer, *length);
    }
    // A first run finds no file, and one too long for a resume file is for
    // the tool to judge: neither is a failure of the layer.
    if (missing) return ERROR_FILE_NOT_FOUND;
    if (s.ok() && overflow) return ERROR_BUFFER_OVERFLOW;
    return finish(s, "reading", path);
}

APIRET resume_file_write(const char *text, ULONG length) {
    // A signal would leave the new file under its temporary name.
    hold_fatal_signals();
    const Status s = write_file(text, length);
    release_fatal_signals();
    return finish(s, "writing", resume.path.c_str());
}

APIRET resume_file_remove() {
    return finish(remove_file(), "removal", resume.path.c_str());
}
