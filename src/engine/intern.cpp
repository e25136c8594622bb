/*
 * Hands out one shared, zero-terminated copy for each distinct byte sequence. The first request
 * copies the bytes into a heap block owned by copies and records it in map, and later requests
 * with equal bytes get that same pointer. Every access goes through the mutex, and intern_shutdown
 * frees all copies, invalidating any pointer handed out before it.
 */
#include "engine/intern.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/logger.h"

namespace {
// Jenkins one-at-a-time over the bytes.
struct JenkinsHash {
    // Hashes the length-delimited bytes, so embedded zero bytes take part in the hash.
    size_t operator()(std::string_view s) const noexcept {
        uint32_t h = 0;
        for (unsigned char c : s) {
            h += c;
            h += h << 10;
            h ^= h >> 6;
        }
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
        return h;
    }
};

struct InternArena {
    std::mutex mutex;
    bool ready = false;
    // Keys view the owned copies, so they stay valid as the map grows.
    std::unordered_map<std::string_view, const char *, JenkinsHash> map;
    // Each copy is its own heap block, so growing this vector moves only the owning pointers,
    // never the text the map keys view.
    std::vector<std::unique_ptr<char[]>> copies;
};
} // namespace

static InternArena g_intern;

bool intern_init() {
    std::lock_guard<std::mutex> lock(g_intern.mutex);
    g_intern.ready = true;
    return true;
}

void intern_shutdown() {
    std::lock_guard<std::mutex> lock(g_intern.mutex);
    g_intern.ready = false;
    g_intern.map.clear();
    g_intern.copies.clear();
}

const char *intern_get_n(const char *bytes, size_t length) {
    if (!bytes) return nullptr;
    std::lock_guard<std::mutex> lock(g_intern.mutex);
    if (!g_intern.ready) {
        logger_log(LOG_ERROR, "Intern", "intern_get called before intern_init");
        return nullptr;
    }
    std::string_view key(bytes, length);
    auto it = g_intern.map.find(key);
    if (it != g_intern.map.end()) return it->second;
    // A failed allocation in new, push_back or emplace returns null instead of throwing to the
    // caller.
    try {
        std::unique_ptr<char[]> copy(new char[length + 1]);
        std::memcpy(copy.get(), bytes, length);
        copy[length] = '\0';
        const char *p = copy.get();
        g_intern.copies.push_back(std::move(copy));
        g_intern.map.emplace(std::string_view(p, length), p);
        return p;
    } catch (...) {
        return nullptr;
    }
}

const char *intern_get(const char *text) { return text ? intern_get_n(text, std::strlen(text)) : nullptr; }
