// Placeholder until delete, move and verification land.
#include "platform.h"
#include "verify_flag.h"

namespace {
bool verify_on = false;
}

bool verify_enabled() { return verify_on; }
APIRET DosDelete(const char *) { return ERROR_NOT_SUPPORTED; }
APIRET DosMove(const char *, const char *) { return ERROR_NOT_SUPPORTED; }
APIRET DosSetVerify(ULONG flag) {
    verify_on = flag != 0;
    return NO_ERROR;
}
