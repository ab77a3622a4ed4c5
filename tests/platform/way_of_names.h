// A test of the way of names (the copy takes the file's name, the original
// goes) holds one of these while it runs: an ext4 that lets extents be
// moved would otherwise give the file the copy's blocks in place, keeping
// its inode, and the test would see the other way. Where moves are refused
// (as on some hosts' /tmp) the test takes the way of names all the same.
#pragma once

#include "test_hooks.h"

struct WayOfNames {
    WayOfNames() { inode_swap_off = true; }
    ~WayOfNames() { inode_swap_off = false; }
    WayOfNames(const WayOfNames &) = delete;
    WayOfNames &operator=(const WayOfNames &) = delete;
};
