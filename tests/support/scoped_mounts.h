// File systems made afresh for one test: sparse images formatted by a mkfs
// and mounted through a loop device or fuse2fs, or any other mount, each
// on a new directory. Every step is undone in reverse when the
// ScopedMounts goes, also after a failed assertion: nothing stays mounted,
// attached or running. Where this machine cannot have a file system (no
// root, a tool, the kernel's type or loop devices missing) the call says
// why instead, for the test's skip.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "scoped_temp_dir.h"

/// The program `name` as root finds it ($PATH, then the sbin and bin
/// directories), or "".
std::string find_tool(const std::string &name);

/// A file system to make afresh on a loop image: its name (of the case in
/// a test, and of its mount), its type, the size of the image and the
/// mkfs that formats it.
struct LoopImage {
    const char *name;
    const char *type;
    off_t bytes;
    std::vector<std::string> mkfs;
};

inline void PrintTo(const LoopImage &image, std::ostream *os) {
    *os << image.name;
}

class ScopedMounts {
  public:
    ScopedMounts();
    ~ScopedMounts();
    ScopedMounts(const ScopedMounts &) = delete;
    ScopedMounts &operator=(const ScopedMounts &) = delete;

    /// Why the last call that gave "" or false cannot have its file system
    /// here.
    const std::string &why_not() const { return why_not_; }

    /// A new, empty directory `name` below the mounts' one.
    std::string new_dir(const std::string &name);
    /// Mounts, or throws; false with why_not() when that cannot be had
    /// here (not root, or the kernel lacks the type).
    bool mount_at(const std::string &source, const std::string &target,
                  const char *type, unsigned long flags,
                  const std::string &options);
    /// A sparse image of `bytes` formatted by `mkfs` (the program's name,
    /// then its arguments; the image's path is added last), attached to a
    /// loop device and mounted as `type` with `flags` and the file system's
    /// `fs_options` ("data=journal") at a new directory `name`, which is
    /// returned. Throws when a step fails that should not.
    std::string on_loop(const std::string &name, const char *type, off_t bytes,
                        std::vector<std::string> mkfs, unsigned long flags = 0,
                        const std::string &fs_options = "");
    /// on_loop with the plain mkfs of `type` ("ext4", "xfs" or "btrfs", each
    /// as its mkfs makes it by default), at a new directory named `type`.
    std::string on_new(const std::string &type, off_t bytes);
    std::string on_loop(const LoopImage &image) {
        return on_loop(image.name, image.type, image.bytes, image.mkfs);
    }
    /// The same image mounted by fuse2fs, running in the foreground until
    /// the undo unmounts it and waits for its end.
    std::string on_fuse2fs(const std::string &name, off_t bytes,
                           std::vector<std::string> mkfs);

    /// Where the images of later calls are made instead of a directory of
    /// their own (in /dev/shm where it can be had): in a file system
    /// mounted here before them, for one, that can clone an image in use.
    void make_images_in(const std::string &dir) { image_dir_ = dir; }
    /// The image of the file system that on_loop mounted at `dir`.
    std::string image_of(const std::string &dir) const;
    /// Unmounts the file system that on_loop mounted at `dir` and mounts it
    /// there again, as a machine that starts again finds it: from its own
    /// image, or from `image` in its place (a copy of the device as it was
    /// at some moment). Throws when a step fails, a busy unmount included.
    void remount(const std::string &dir, const std::string &image = "");

  private:
    struct LoopMount {
        std::string dir, image, device, type;
        unsigned long flags;
        std::string options;
    };
    bool may_mount();
    std::string make_image(const std::string &name, off_t bytes,
                           std::vector<std::string> mkfs);
    LoopMount &loop_at(const std::string &dir) const;
    std::string attach(const std::string &image);

    std::string why_not_;
    ScopedTempDir images_;
    ScopedTempDir mounts_;
    std::string image_dir_;
    std::vector<std::shared_ptr<LoopMount>> loops_;
    std::vector<std::function<void()>> undo_;
};
