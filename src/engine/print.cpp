/*
 * Thin stdio wrappers that write text, a newline or a formatted line and then flush, plus the
 * banner text and the switch to line buffering.
 */
#include "engine/print.h"

#include <cstdarg>

#include "engine/version.h"

void print_line(FILE *stream, const char *text) {
    if (!stream) return;
    std::fputs(text ? text : "", stream);
    std::fputc('\n', stream);
    // Flushing after each call shows the line at once, even on a fully buffered stream.
    std::fflush(stream);
}

void print_text(FILE *stream, const char *text) {
    if (!stream || !text) return;
    std::fputs(text, stream);
    std::fflush(stream);
}

void print_fline(FILE *stream, const char *format, ...) {
    if (!stream || !format) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stream, format, ap);
    va_end(ap);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::string print_header_create() {
    char buf[128];
    std::snprintf(buf, sizeof buf, "* Quarnix Engine v%s", version_string_get());
    return buf;
}

void print_set_line_buffered() {
    // A null buffer with size 0 lets the C library choose the buffer.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::setvbuf(stderr, nullptr, _IOLBF, 0);
}
