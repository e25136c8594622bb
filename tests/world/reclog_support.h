// Helpers shared by the record log tests: deterministic payloads, whole-file
// reads and writes, and a log capture.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/rand.h"
#include "temp_dir.h"
#include "world/reclog.h"

namespace reclog_test {

inline RecLogConfig config(uint64_t size_limit = 0, bool reset_on_unknown = true, const char *tag = "test-tag") {
    RecLogConfig c{};
    c.tag = tag;
    c.tag_length = tag ? (uint32_t)std::char_traits<char>::length(tag) : 0;
    c.size_limit = size_limit;
    c.sync_interval = 0;
    c.reset_on_unknown = reset_on_unknown;
    return c;
}

// Lower-case letters only: never the record magic, never a zero byte.
inline std::string payload(uint64_t seed, uint32_t length) {
    std::string s(length, 'a');
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    uint64_t bits = 0;
    for (uint32_t i = 0; i < length; i++) {
        if (i % 8 == 0) bits = rand_next_u64(&state);
        s[i] = (char)('a' + (bits & 0xFF) % 26);
        bits >>= 8;
    }
    return s;
}

inline bool save(RecLog *log, RecLogKey key, const std::string &bytes, uint32_t aux = 0) {
    return reclog_save(log, key, bytes.data(), (uint32_t)bytes.size(), reclog_hash(bytes.data(), bytes.size()), aux);
}

// The live payload, or "" with the status telling why.
inline std::string load(RecLog *log, RecLogKey key, RecLogRead *status = nullptr, uint32_t *aux = nullptr) {
    uint32_t length = 0;
    RecLogRead st;
    void *bytes = reclog_load_alloc(log, key, &length, aux, &st);
    if (status) *status = st;
    if (!bytes) return "";
    std::string out((const char *)bytes, length);
    mem_free(bytes);
    return out;
}

inline std::string file_bytes(const std::string &path) {
    std::string out;
    file_read_string(path.c_str(), out);
    return out;
}

inline void file_put(const std::string &path, const std::string &bytes) {
    file_write(path.c_str(), bytes.data(), bytes.size());
}

// Names in `dir` that start with `prefix`.
inline size_t files_with_prefix(const std::string &dir, const std::string &prefix) {
    char names[64][FILE_NAME_SLOT];
    size_t n = file_dir_files_list(dir.c_str(), nullptr, names, 64);
    size_t count = 0;
    for (size_t i = 0; i < n; i++)
        if (std::string(names[i]).rfind(prefix, 0) == 0) count++;
    return count;
}

// Sends log lines to a file for the lifetime of the object.
struct LogCapture {
    TempDir dir;
    LogCapture() { logger_init(dir.path.c_str(), LOG_DEBUG, false, "test"); }
    ~LogCapture() { logger_shutdown(); }
    std::string text() const { return file_bytes(logger_file_path_get()); }
    bool has(const std::string &line) const { return text().find(line) != std::string::npos; }
};

} // namespace reclog_test
