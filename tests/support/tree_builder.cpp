/*
 * Creates files and directories from lists of names and records inodes, so that a test can compare
 * a tree before and after a run. make_tree uses ordinary paths, while the walk and the chain
 * functions go down one name at a time from an open directory, so no path handed to the kernel
 * grows with the depth. Failures throw, and descriptors opened on the way are closed first. A
 * descriptor returned by open_chain or open_chain_at belongs to the caller.
 */
#include "tree_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Makes a directory for the part before each slash: "a/b/c" gives "a" and "a/b", and "a/b/" gives
// the same two. Existing ones are accepted, so entries may share parents.
void make_parents(const std::string &root, const std::string &relative) {
    for (size_t slash = relative.find('/'); slash != std::string::npos;
         slash = relative.find('/', slash + 1)) {
        std::string dir = root + "/" + relative.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + dir);
    }
}

// A walk holds one descriptor per level.
void allow_deep_walks() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

void collect(int dirfd, const std::string &prefix,
             std::map<std::string, ino_t> &out) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and `dirfd`
    // stays usable for the lookups below.
    int fd = dup(dirfd);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("cannot list " + prefix);
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const auto &n : names) {
        struct stat st;
        // An entry that vanished since the listing is left out rather than reported.
        if (fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            out[prefix + n] = st.st_ino;
            continue;
        }
        out[prefix + n + "/"] = st.st_ino;
        int child = openat(dirfd, n.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) throw std::runtime_error("cannot open " + prefix + n);
        // `child` stays open during the recursion, which is why the walk needs a descriptor per
        // level.
        collect(child, prefix + n + "/", out);
        close(child);
    }
}

}  // namespace

void make_tree(const std::string &root,
               const std::vector<std::string> &entries) {
    for (const auto &e : entries) {
        make_parents(root, e);
        // make_parents has already made a directory entry in full, because its last slash counts
        // too. Entries must not be empty, as back() needs a character.
        if (e.back() == '/') continue;
        int dirfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirfd < 0) throw std::runtime_error("cannot open " + root);
        write_file_at(dirfd, e, e + "\n");
        close(dirfd);
    }
}

std::map<std::string, ino_t> inodes_below(const std::string &root) {
    allow_deep_walks();
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + root);
    std::map<std::string, ino_t> out;
    try {
        collect(fd, "", out);
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    return out;
}

ino_t inode_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("nothing at " + path);
    return st.st_ino;
}

int open_chain_at(int dirfd, const std::vector<std::string> &chain,
                  bool create) {
    allow_deep_walks();
    // The loop closes each directory as it moves on, so it starts from a duplicate and leaves the
    // caller's `dirfd` open. An empty chain returns that duplicate.
    int fd = dup(dirfd);
    for (const auto &name : chain) {
        if (fd < 0) break;
        // A directory that already exists is fine, so a chain can be extended by a second call.
        if (create && mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            close(fd);
            fd = -1;
            break;
        }
        int next = openat(fd, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    if (fd < 0) throw std::runtime_error("cannot open a chain of directories");
    return fd;
}

int open_chain(const std::string &root, const std::vector<std::string> &chain,
               bool create) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + root);
    try {
        int last = open_chain_at(fd, chain, create);
        close(fd);
        return last;
    } catch (...) {
        close(fd);
        throw;
    }
}

void write_file_at(int dirfd, const std::string &name,
                   const std::string &contents) {
    // O_EXCL makes an existing name fail, so a file listed twice in make_tree throws instead of
    // being overwritten.
    int fd = openat(dirfd, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + name);
    // The contents must go out in a single write; a short count is treated as a failure.
    bool ok = write(fd, contents.data(), contents.size()) ==
              static_cast<ssize_t>(contents.size());
    if (close(fd) != 0 || !ok) throw std::runtime_error("cannot write " + name);
}
