// time: monotonic and wall clocks and local timestamps. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Time since an arbitrary origin from the monotonic high-resolution clock.
uint64_t time_monotonic_ms_get();
uint64_t time_monotonic_us_get();
// Milliseconds since 1970-01-01 UTC.
uint64_t time_unix_ms_get();
// Local time as "%Y-%m-%d %H:%M:%S" (both), "%Y-%m-%d" (date), "%H:%M:%S"
// (time) or "" (neither); nullopt when the local time cannot be read.
std::optional<std::string> time_timestamp_create(bool with_date, bool with_time);
