/*
 * Formats log lines and routes them, under one process-wide mutex, to standard output, a per-run
 * file or an in-memory early buffer. logger_log and logger_vlog filter by level with a relaxed
 * atomic load. line_create builds "[time][letter][category] message" with control bytes escaped,
 * and write_line_locked picks the destination from the initialized and verbose flags. Until
 * logger_init sets initialized, and again after logger_shutdown clears it, lines collect in the
 * early buffer; logger_init opens the file, writes a session marker and then drains that buffer.
 */
#include "engine/logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/file.h"
#include "engine/time.h"

// -- State ------------------------------------------------------------------------

namespace {
// The three atomics are read without the mutex, by the level filter and by logger_get. early is
// also touched only under the mutex.
struct LoggerState {
    std::atomic<int> level{LOG_INFO};
    std::atomic<bool> verbose{false};
    std::atomic<bool> initialized{false};
    bool have_instance = false; // guarded by the mutex
    FILE *file = nullptr;       // guarded by the mutex
    std::string directory;      // guarded by the mutex
    std::string file_path;      // guarded by the mutex
    std::string early;          // early buffer: lines joined by "\n"
};
} // namespace

static LoggerState _logger;

// The mutex is created on first use and never destroyed, so a thread that
// logs during or after shutdown never touches a dead lock.
static std::mutex &logger_mutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}

static void api_log(int level, const char *category, const char *format, ...) __attribute__((format(printf, 3, 4)));
static int api_get_level() { return logger_level_get(); }
static void api_set_level(int level) { logger_level_set(level); }
static bool api_is_verbose() { return logger_verbose_get(); }
static void api_set_verbose(bool v) { logger_verbose_set(v); }

static const LoggerApi _logger_api = {api_log, api_get_level, api_set_level, api_is_verbose, api_set_verbose};

// -- Levels -----------------------------------------------------------------------

const char *logger_level_letter(int level) {
    static const char *letters[] = {"D", "I", "W", "E", "F"};
    return (level >= 0 && level <= 4) ? letters[level] : "?";
}

const char *logger_level_name(int level) {
    static const char *names[] = {"debug", "info", "warn", "error", "fatal"};
    return (level >= 0 && level <= 4) ? names[level] : nullptr;
}

int logger_level_parse(const char *name) {
    for (int i = 0; i <= 4; i++)
        if (name && std::strcmp(name, logger_level_name(i)) == 0) return i;
    return -1;
}

// -- Line building ------------------------------------------------------------------

// Appends `text` with control characters escaped, so that text from clients
// or files can neither forge log lines nor drive the terminal.
static void append_escaped(std::string &out, const char *text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        // Bytes 0x80 and above pass through, so UTF-8 stays readable. Only C0 controls and DEL are
        // rewritten; for example ESC (0x1b) becomes the four characters \x1b.
        if (c >= 0x20 && c != 0x7f) {
            out.push_back((char)c);
        } else if (c == '\t') {
            out.push_back('\t');
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

// "[%H:%M:%S]" for this second, cached per thread.
static bool clock_text(char out[16]) {
    // cached_second is set only after a successful strftime. A failure is therefore retried on the
    // next call, and the line goes out without a time.
    thread_local time_t cached_second = (time_t)-1;
    thread_local char cached[16];
    time_t now = time(nullptr);
    if (now != cached_second) {
        struct tm tm_local;
        if (!localtime_r(&now, &tm_local) || strftime(cached, sizeof cached, "%H:%M:%S", &tm_local) == 0)
            return false;
        cached_second = now;
    }
    std::memcpy(out, cached, sizeof cached);
    return true;
}

// Builds one line: prefix and formatted message, no trailing newline. False
// when the message cannot be formatted (the line is dropped).
static bool line_create(std::string &line, int level, const char *category, const char *format, va_list args) {
    if (!format) return false;
    char stack[512];
    va_list copy;
    // vsnprintf consumes its va_list, so each pass works on a copy and args stays usable for the
    // second pass.
    va_copy(copy, args);
    int n = std::vsnprintf(stack, sizeof stack, format, copy);
    va_end(copy);
    if (n < 0) return false;
    std::string heap;
    const char *msg = stack;
    // Longer messages are formatted again into an exact heap buffer. Example: n = 600 is too long
    // for the stack buffer, so heap gets 601 bytes and msg points there.
    if ((size_t)n >= sizeof stack) {
        heap.resize((size_t)n + 1);
        va_copy(copy, args);
        std::vsnprintf(heap.data(), heap.size(), format, copy);
        va_end(copy);
        msg = heap.data();
    }
    char clock[16];
    bool have_time = clock_text(clock);
    line.reserve((size_t)n + 48);
    // The result is "[12:34:56][W][Locale] text". Without a clock it is "[W][Locale] text", and
    // without a category "[W] text".
    line.push_back('[');
    if (have_time) {
        line += clock;
        line += "][";
    }
    line += logger_level_letter(level);
    if (category && *category) {
        line += "][";
        append_escaped(line, category, std::strlen(category));
    }
    line += "] ";
    // Embedded newlines become \n, so each entry stays on one line.
    append_escaped(line, msg, (size_t)n);
    return true;
}

static bool line_format(std::string &line, int level, const char *category, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static bool line_format(std::string &line, int level, const char *category, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    bool ok = line_create(line, level, category, format, ap);
    va_end(ap);
    return ok;
}

// -- Writer ---------------------------------------------------------------------

static void write_line_locked(const std::string &line, bool force_stdout) {
    // When initialized, a line goes to stdout in verbose mode and to the file when one is open;
    // with neither, it is not kept. Otherwise it is buffered, unless force_stdout (set by the
    // early flush) sends it to stdout.
    if (_logger.initialized.load()) {
        if (_logger.verbose.load()) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
        }
        if (_logger.file) {
            std::fwrite(line.data(), 1, line.size(), _logger.file);
            std::fputc('\n', _logger.file);
            std::fflush(_logger.file);
        }
    } else if (force_stdout) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } else {
        try {
            _logger.early += line;
            _logger.early += '\n';
        } catch (...) {
            // Out of memory: the line is dropped.
        }
    }
}

static void logger_raw(const std::string &line, bool force_stdout) {
    std::lock_guard<std::mutex> lock(logger_mutex());
    write_line_locked(line, force_stdout);
}

// Writes the early buffer as one block through the writer and empties it.
static void early_flush_locked() {
    // The caller holds the mutex. The buffer is swapped out before writing, and its final newline
    // is dropped because the writer adds one.
    if (_logger.early.empty()) return;
    std::string text;
    text.swap(_logger.early);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    write_line_locked(text, true);
}

// -- Public API ---------------------------------------------------------------

void logger_vlog(int level, const char *category, const char *format, va_list args) {
    // The level is checked before formatting. A formatting exception drops the line instead of
    // reaching the caller.
    if (level < _logger.level.load(std::memory_order_relaxed)) return;
    std::string line;
    try {
        if (!line_create(line, level, category, format, args)) return;
    } catch (...) {
        return;
    }
    logger_raw(line, false);
}

void logger_log(int level, const char *category, const char *format, ...) {
    if (level < _logger.level.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, format);
    logger_vlog(level, category, format, ap);
    va_end(ap);
}

static void api_log(int level, const char *category, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    logger_vlog(level, category, format, ap);
    va_end(ap);
}

void logger_log_throttled(LogThrottle *state, uint32_t interval_ms, int level, const char *category,
                          const char *format, ...) {
    if (!state || level < _logger.level.load(std::memory_order_relaxed)) return;
    int64_t now = (int64_t)time_monotonic_ms_get();
    // Only one thread can claim a window through the compare-exchange; losers and early callers
    // count as suppressed. Example with interval 5000: a call at 1000 ms logs and sets next_ms to
    // 6000, a call at 3000 ms is suppressed, and a call at 7000 ms logs with "(+1 suppressed)".
    int64_t next = state->next_ms.load();
    if (now < next || !state->next_ms.compare_exchange_strong(next, now + (int64_t)interval_ms)) {
        state->suppressed.fetch_add(1);
        return;
    }
    uint32_t taken = state->suppressed.exchange(0);
    char msg[512];
    va_list ap;
    va_start(ap, format);
    // The message is cut to 511 bytes and passed as a %s argument, so it is never used as a format
    // again.
    int n = format ? std::vsnprintf(msg, sizeof msg, format, ap) : -1;
    va_end(ap);
    if (n < 0) return;
    if (taken) logger_log(level, category, "%s (+%u suppressed)", msg, taken);
    else logger_log(level, category, "%s", msg);
}

const LoggerApi *logger_init(const char *directory, int level, bool verbose, const char *host_name) {
    _logger.level.store(level);
    _logger.verbose.store(verbose);
    std::string dir = directory && *directory ? directory : "logs";
    std::string path;
    // On failure path stays empty and verbose is forced, so lines still reach stdout. The warning
    // is buffered because initialized is still false.
    bool dir_ok = file_dir_recursive_create(dir.c_str());
    if (!dir_ok) {
        logger_log(LOG_WARN, "Logger", "Failed to create logger directory: %s", dir.c_str());
        _logger.verbose.store(true);
    } else {
        std::string stamp = time_timestamp_create(true, true).value_or("");
        // Colons become dashes and spaces underscores for the file name.
        if (stamp.empty()) stamp = "emergency";
        for (char &c : stamp) {
            if (c == ':') c = '-';
            else if (c == ' ') c = '_';
        }
        char name[512];
        std::snprintf(name, sizeof name, "%s/%s-%s.log", dir.c_str(), host_name ? host_name : "server", stamp.c_str());
        path = name;
    }

    FILE *file = nullptr;
    if (dir_ok) {
        file = std::fopen(path.c_str(), "a");
        if (!file) {
            logger_log(LOG_WARN, "Logger", "Failed to open log file for writing: %s", path.c_str());
            _logger.verbose.store(true);
        }
    }
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        // A repeated init closes the previous file under the lock, so no writer is using it.
        if (_logger.file) std::fclose(_logger.file);
        _logger.file = file;
        _logger.file_path = file ? path : std::string();
        _logger.directory = dir;
        _logger.have_instance = true;
        if (file) {
            // Append mode: the blank line separates this session from earlier text.
            std::fputc('\n', file);
            std::fflush(file);
        }
    }
    if (file) {
        // The session marker goes straight to the file, ahead of the early buffer.
        std::string marker;
        // The marker is written straight to the file; the writer would buffer it, since
        // initialized is still false. It never goes to stdout and lands ahead of the early lines.
        if (line_format(marker, LOG_INFO, "Logger", "=== Session Started ===")) {
            std::lock_guard<std::mutex> lock(logger_mutex());
            std::fwrite(marker.data(), 1, marker.size(), file);
            std::fputc('\n', file);
            std::fflush(file);
        }
    }
    // This debug line, and any line other threads log before the flush below, is written ahead of
    // the buffered early lines.
    _logger.initialized.store(true);
    logger_log(LOG_DEBUG, "Logger", "Logger initialized with level %s", logger_level_letter(level));
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        early_flush_locked();
    }
    return &_logger_api;
}

const LoggerApi *logger_get() { return _logger.initialized.load() ? &_logger_api : nullptr; }

void logger_emergency_flush() {
    std::lock_guard<std::mutex> lock(logger_mutex());
    if (_logger.early.empty()) return;
    std::string text;
    text.swap(_logger.early);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void logger_shutdown() {
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        // When logger_init never ran, the early lines go to stdout.
        early_flush_locked();
    }
    bool had_instance;
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        had_instance = _logger.have_instance;
    }
    // Logged while still initialized, so it reaches the file before the file is closed.
    if (had_instance) logger_log(LOG_DEBUG, "Logger", "Logger shutting down");
    std::lock_guard<std::mutex> lock(logger_mutex());
    if (_logger.file) std::fclose(_logger.file);
    _logger.file = nullptr;
    _logger.file_path.clear();
    _logger.directory.clear();
    _logger.have_instance = false;
    _logger.initialized.store(false);
}

int logger_level_get() { return _logger.level.load(); }

void logger_level_set(int level) {
    // Logged before the change, so the old level filters it.
    logger_log(LOG_DEBUG, "Logger", "Setting log level to %s", logger_level_letter(level));
    _logger.level.store(level);
}

bool logger_verbose_get() { return _logger.verbose.load(); }

void logger_verbose_set(bool verbose) {
    logger_log(LOG_DEBUG, "Logger", "Setting verbose mode to %s", verbose ? "true" : "false");
    _logger.verbose.store(verbose);
}

std::string logger_file_path_get() {
    std::lock_guard<std::mutex> lock(logger_mutex());
    return _logger.file_path;
}
