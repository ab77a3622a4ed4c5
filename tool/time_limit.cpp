#include <climits>

#include "packwalk.h"
#include "resume.h"

int time_limit_flag = 0;
unsigned long long time_limit_deadline = NO_DEADLINE;

int parse_duration(const char *text, unsigned long long *ms) {
    // The largest count that, in hours, still fits in milliseconds.
    constexpr unsigned long long most = ULLONG_MAX / (3600ull * 1000);
    unsigned long long count = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const auto digit = static_cast<unsigned long long>(*p - '0');
        if (count > (most - digit) / 10) return 1;
        count = count * 10 + digit;
    }
    if (p == text) return 1;
    unsigned long long unit = 1000;
    if (*p == 'm') {
        unit = 60ull * 1000;
    } else if (*p == 'h') {
        unit = 3600ull * 1000;
    } else if (*p != 's' && *p != '\0') {
        return 1;
    }
    if (*p != '\0' && p[1] != '\0') return 1;
    *ms = count * unit;
    return 0;
}

// Only once the run has finished an entry: a run that its time limit
// stopped before it got past the cursor would leave every later run where
// it began.
int time_limit_reached() {
    if (time_limit_deadline == NO_DEADLINE || !moved_on ||
        clock_milliseconds() < time_limit_deadline)
        return 0;
    time_limit_flag = 1;
    return 1;
}
