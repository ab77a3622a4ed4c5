// What this process has had read from block devices, as the kernel counts
// it where each read is sent to the device: reads that the cache answered
// are not in it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

/// Bytes read from block devices for this process so far; 0 without
/// /proc/self/io.
inline std::uint64_t bytes_read_from_devices() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "read_bytes:") return value;
    return 0;
}
