// Placeholder until the console module lands.
#include <cstdio>

#include "platform.h"

void console_text(const char *text) { std::fputs(text, stdout); }
void console_path(const char *path) { std::fputs(path, stdout); }
void console_flush() { std::fflush(stdout); }
