// The tool's two kinds of print, on top of the platform's console.
#pragma once

/// Line print: `text` and one line feed.
void print_line(const char *text);

/// The start of an entry's status line: the path, then " ... ". The path
/// is given in up to three pieces so that a path too long for a buffer can
/// still be named.
void print_entry(const char *head, const char *tail = "",
                 const char *tail2 = "");
