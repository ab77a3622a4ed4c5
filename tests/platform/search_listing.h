// Runs a search to its end and returns what it handed out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.h"

struct ListedEntry {
    std::string name;
    ULONG attributes;
    std::uint64_t size;
};

// Any failure ends the loop as the normal end does, and only the checks after it tell them apart;
// entries gathered so far are still returned. A pattern that matches nothing gives an empty list.
inline std::vector<ListedEntry> list_search(const std::string &pattern,
                                            ULONG attribute) {
    std::vector<ListedEntry> out;
    FILEFINDBUF3 buf{};
    HDIR handle = HDIR_CREATE;
    // In and out: room for one entry going in, entries handed out coming back, so the failing last
    // call must leave 0.
    ULONG count = 1;
    APIRET rc = DosFindFirst(pattern.c_str(), &handle, attribute, &buf,
                             sizeof buf, &count, FIL_STANDARD);
    while (rc == NO_ERROR) {
        EXPECT_EQ(count, 1u);
        out.push_back({buf.achName, buf.attrFile, buf.cbFile});
        rc = DosFindNext(handle, &buf, sizeof buf, &count);
    }
    EXPECT_EQ(rc, ERROR_NO_MORE_FILES);
    EXPECT_EQ(count, 0u);
    // An entry in the list proves that the first call opened a search; otherwise there is no
    // handle to close.
    if (!out.empty()) {
        EXPECT_EQ(DosFindClose(handle), NO_ERROR);
    }
    return out;
}

inline std::vector<std::string> listed_names(const std::string &pattern,
                                             ULONG attribute) {
    std::vector<std::string> names;
    for (const ListedEntry &e : list_search(pattern, attribute))
        names.push_back(e.name);
    return names;
}
