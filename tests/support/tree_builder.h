// Builds small trees of files for a test and tells what became of them.
// Everything by descriptor works on trees whose paths pass PATH_MAX.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

/// Creates each entry below `root` with its missing parents: a name ending
/// in "/" is a directory, any other a file holding "<name>\n".
void make_tree(const std::string &root,
               const std::vector<std::string> &entries);

/// Every entry below `root` (not following symlinks) by its path relative
/// to `root`, directories with a trailing "/", with its inode.
std::map<std::string, ino_t> inodes_below(const std::string &root);

/// The inode of `path` (not following a symlink); throws when it is missing.
ino_t inode_of(const std::string &path);

/// Opens (with `create`: makes first) each directory of `chain` below
/// `dirfd` in turn and returns a descriptor of the last; throws on failure.
int open_chain_at(int dirfd, const std::vector<std::string> &chain,
                  bool create);
/// The same below the directory at `root`.
int open_chain(const std::string &root, const std::vector<std::string> &chain,
               bool create);

/// Creates the file `name` in `dirfd` holding `contents`.
void write_file_at(int dirfd, const std::string &name,
                   const std::string &contents);
