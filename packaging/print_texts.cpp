// Prints every text that packwalk prints, one a line, for the package
// check, which finds each in the manual page: the texts come from the
// tool's own definitions, not from reading its sources.
#include <cstdio>

#include "texts.h"

int main() {
    for (const char *text : ALL_TEXTS) std::puts(text);
    return 0;
}
