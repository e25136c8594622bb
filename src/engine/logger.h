// logger: the one process-wide diagnostic log. Lines go to a file per run and,
// when verbose, to standard output; lines logged before logger_init (or after
// logger_shutdown) wait in an early buffer. Any thread may log; lines never
// interleave. Every written line is flushed at once.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

enum LogLevel : int { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_FATAL = 4 };

// The logger's function table, in slot order.
struct LoggerApi {
    void (*log)(int level, const char *category, const char *format, ...) __attribute__((format(printf, 3, 4)));
    int (*get_level)();
    void (*set_level)(int level);
    bool (*is_verbose)();
    void (*set_verbose)(bool verbose);
};

// Per-call-site throttle state, shared by every thread using that call site.
// Zero-initialise it (usually a static next to the call).
struct LogThrottle {
    std::atomic<int64_t> next_ms{0};
    std::atomic<uint32_t> suppressed{0};
};

// Interval used by hot-path warnings throughout the server.
constexpr uint32_t LOG_THROTTLE_MS = 5000;

// Opens "<directory>/<host_name>-<date>_<time>.log" ("logs" when directory is
// null), writes the session marker and the early buffer. A directory or file
// that cannot be made turns verbose on. Returns the function table, or null
// when the instance cannot be allocated.
const LoggerApi *logger_init(const char *directory, int level, bool verbose, const char *host_name);
// The function table while initialised, else null.
const LoggerApi *logger_get();
// printf-style; below the current level it costs one atomic load.
void logger_log(int level, const char *category, const char *format, ...) __attribute__((format(printf, 3, 4)));
void logger_vlog(int level, const char *category, const char *format, va_list args);
// Logs at most once per `interval_ms` per state; the next logged line carries
// " (+N suppressed)". The message is cut at 512 bytes.
void logger_log_throttled(LogThrottle *state, uint32_t interval_ms, int level, const char *category,
                          const char *format, ...) __attribute__((format(printf, 5, 6)));
// Writes the early buffer to standard error and empties it.
void logger_emergency_flush();
// Writes what waits in the early buffer, closes the file. The logger stays
// usable: later lines collect in the early buffer again.
void logger_shutdown();

int logger_level_get();
void logger_level_set(int level);
bool logger_verbose_get();
void logger_verbose_set(bool verbose);
// Path of the open log file, or "" when none is open.
std::string logger_file_path_get();

// "D", "I", "W", "E", "F", "?" for anything else.
const char *logger_level_letter(int level);
// "debug", "info", "warn", "error", "fatal"; null for anything else.
const char *logger_level_name(int level);
// Level for a name ("debug".."fatal"); -1 when unknown.
int logger_level_parse(const char *name);
