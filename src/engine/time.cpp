/*
 * Reads CLOCK_MONOTONIC and CLOCK_REALTIME through clock_gettime in microseconds, and formats
 * local time with localtime_r and strftime.
 */
#include "engine/time.h"

#include <ctime>

static uint64_t clock_us(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    // Whole seconds and the remainder are converted separately.
    return (uint64_t)ts.tv_sec * 1000000ull + (uint64_t)ts.tv_nsec / 1000ull;
}

uint64_t time_monotonic_us_get() { return clock_us(CLOCK_MONOTONIC); }
uint64_t time_monotonic_ms_get() { return time_monotonic_us_get() / 1000ull; }
uint64_t time_unix_ms_get() { return clock_us(CLOCK_REALTIME) / 1000ull; }

std::optional<std::string> time_timestamp_create(bool with_date, bool with_time) {
    time_t now = time(nullptr);
    struct tm tm_local;
    if (!localtime_r(&now, &tm_local)) return std::nullopt;
    const char *format = with_date ? (with_time ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d")
                                   : (with_time ? "%H:%M:%S" : "");
    // 20 bytes fit the longest form, "YYYY-MM-DD HH:MM:SS" (19 characters), plus the terminator.
    char buf[20];
    // strftime is skipped for the empty format, so n is 0 and the string is empty.
    size_t n = format[0] ? strftime(buf, sizeof buf, format, &tm_local) : 0;
    return std::string(buf, n);
}
