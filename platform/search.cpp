// Placeholder until the snapshot search lands: finds nothing.
#include "platform.h"

APIRET DosFindFirst(const char *, HDIR *, ULONG, FILEFINDBUF3 *, ULONG,
                    ULONG *, ULONG) {
    return ERROR_NO_MORE_FILES;
}
APIRET DosFindNext(HDIR, FILEFINDBUF3 *, ULONG, ULONG *) {
    return ERROR_NO_MORE_FILES;
}
APIRET DosFindClose(HDIR) { return ERROR_INVALID_HANDLE; }
