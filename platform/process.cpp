// Placeholder until the process module lands.
#include "platform.h"

APIRET reserve_stack(unsigned long) { return NO_ERROR; }
APIRET check_search_directory(const char *) { return NO_ERROR; }
