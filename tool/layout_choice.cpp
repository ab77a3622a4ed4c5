#include <cstdio>

#include "console_lines.h"
#include "packwalk.h"
#include "texts.h"

namespace {

// "12 Extents, Best 1", ", Shared" after it where it is so.
void print_check_line(const file_layout &l) {
    char line[96];
    std::snprintf(line, sizeof line, "%llu%s%llu%s", l.extents,
                  l.extents == 1 ? CHECK_ONE_EXTENT : CHECK_EXTENTS, l.best,
                  l.shared ? CHECK_SHARED : "");
    print_line(line);
}

// --check: the file's line, and what the summary tells of it.
void tell(const file_layout &l) {
    if (!l.known) {
        print_line(STATUS_UNMAPPED);
        ++counts.unmapped;
        return;
    }
    print_check_line(l);
    ++counts.looked_at;
    counts.extents_now += l.extents;
    counts.extents_best += l.best;
    if (l.shared) ++counts.shared;
    if (l.extents > l.best) {
        ++counts.fragmented;
        if (!l.shared) counts.bytes_to_rewrite += l.bytes;
    }
}

// --only-fragmented: whether a rewrite can better the file without
// unsharing it; the line of one that it cannot better.
bool worth_rewriting(const file_layout &l) {
    const char *status = nullptr;
    if (!l.known) {
        // A file system without a map may have laid it out as well as
        // it can: nothing shows that a rewrite would help.
        status = STATUS_UNMAPPED_PASSED;
        ++counts.unmapped;
    } else if (l.extents <= l.best) {
        status = STATUS_CONTIGUOUS;
        ++counts.contiguous;
    } else if (l.shared) {
        // Its copy would take blocks of its own for what it now shares.
        status = STATUS_SHARED;
        ++counts.shared;
    }
    if (status == nullptr) return true;
    print_line(status);
    return false;
}

}  // namespace

bool layout_wants_rewrite(const char *entry) {
    if (!options.check && !options.only_fragmented) return true;
    file_layout layout{};
    if (query_layout(entry, &layout) != NO_ERROR) {
        print_line(STATUS_LAYOUT_FAILED);
        ++counts.passed_over;
        console_cause(TEXT_CAUSE_PREFIX);
        return false;
    }
    if (!options.check) return worth_rewriting(layout);
    tell(layout);
    return false;
}
