/*
 * Writes console output in pieces and flushes after each print.
 */
#include "console_lines.h"

#include "platform.h"
#include "texts.h"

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
