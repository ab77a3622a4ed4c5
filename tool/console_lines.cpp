#include "console_lines.h"

#include "packwalk.h"
#include "platform.h"
#include "texts.h"

int output_flag = 0;

// The prints go on whatever became of earlier ones; the run looks at the
// output where it looks at the keyboard.
int output_failed() {
    if (console_flush() == NO_ERROR) return 0;
    output_flag = 1;
    return 1;
}

void print_line(const char *text) {
    console_text(text);
    console_text("\n");
    console_flush();
}

void print_entry(const char *head, const char *tail, const char *tail2) {
    console_path(head);
    console_path(tail);
    console_path(tail2);
    console_text(TEXT_ENTRY_SEPARATOR);
    // The path must show before the copy starts; print_line later ends the line.
    console_flush();
}
