// print: small console printing helpers; each writes, then flushes the stream.
#pragma once

#include <cstdio>
#include <string>

// The text and a newline.
void print_line(FILE *stream, const char *text);
// The text alone; nothing for a null stream or text.
void print_text(FILE *stream, const char *text);
// Formatted text and a newline; nothing for a null stream or format.
void print_fline(FILE *stream, const char *format, ...) __attribute__((format(printf, 2, 3)));
// "* Quarnix Engine v<version string>".
std::string print_header_create();
// Line-buffered standard output and standard error.
void print_set_line_buffered();
