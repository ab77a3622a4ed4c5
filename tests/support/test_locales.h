// The two locales that show names differently, both present on every
// Debian system: UTF-8, which prints most of what names hold, and C, which
// prints only ASCII.
#pragma once

struct TestLocale {
    const char *name;    ///< for the name of a test case
    const char *locale;  ///< for LC_ALL
    bool utf8;
};

inline constexpr TestLocale TEST_LOCALES[] = {{"UTF8", "C.UTF-8", true},
                                              {"C", "C", false}};
