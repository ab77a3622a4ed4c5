// Placeholder until the copy lands: refuses every copy.
#include "platform.h"

APIRET DosCopy(const char *, const char *, ULONG) {
    return ERROR_NOT_SUPPORTED;
}
