// Internal to platform/: reading a finished copy back from the device and
// comparing it with what was read from the source, or making sure that a
// kernel that compares it reads it from the device.
#pragma once

#include <cstddef>

#include "platform.h"
#include "swap/copy_data.h"
#include "swap/source_guard.h"

/// Flushes `dst` to stable storage (unless `flushed`: the caller has just
/// done so), drops its cached pages and reads every
/// piece of the plan back (its size is the caller's to check) from the
/// device, checking the source's lease between pieces where `src` is given.
/// `status` holds the flags of `dst` that F_SETFL changes (O_NONBLOCK,
/// O_NOATIME, ...), as it was opened; they stay. Succeeds when each piece
/// hashes as the source's did; Cause::differs when one differs.
Status verify_copy(int dst, int status, const CopyPlan &plan, SourceGuard *src,
                   bool flushed = false);

/// Flushes `dst` to stable storage and drops its cached pages, for a
/// kernel that compares it with another file to read it from the device.
/// `uncached` tells whether none of its pages stayed in the cache (pages
/// that are mapped, locked or being written back stay), so that whatever
/// reads it next reads it as the device holds it.
Status flush_out_of_cache(int dst, bool &uncached);
