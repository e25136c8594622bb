/*
 * Wraps the C allocator and reads process memory figures from /proc/self/status. The logging
 * variants report a null result only when a nonzero size was asked, since malloc(0) may
 * legitimately return null. The _q variants carry no log call, so the logger itself can use them.
 * mem_usage_mb_get and mem_process_stats_get share read_proc_status, which succeeds only when both
 * the VmRSS and VmHWM lines were found.
 */
#include "engine/mem.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/logger.h"

void *mem_alloc_q(size_t size) { return std::malloc(size); }
void *mem_calloc_q(size_t count, size_t size) { return std::calloc(count, size); }
void *mem_realloc_q(void *block, size_t size) { return std::realloc(block, size); }
void mem_free_q(void *block) { std::free(block); }

void *mem_alloc(size_t size) {
    void *p = std::malloc(size);
    if (!p && size) logger_log(LOG_ERROR, "Core", "Memory allocation failed for size %zu", size);
    return p;
}

void *mem_calloc(size_t count, size_t size) {
    void *p = std::calloc(count, size);
    if (!p && count && size)
        logger_log(LOG_ERROR, "Core", "Memory allocation failed for size %zu", count * size);
    return p;
}

void *mem_realloc(void *block, size_t size) {
    void *p = std::realloc(block, size);
    if (!p && size) logger_log(LOG_ERROR, "Core", "Memory reallocation failed for new size %zu", size);
    return p;
}

void mem_free(void *block) { std::free(block); }

void mem_copy(void *dst, const void *src, size_t len) {
    if (dst && src && len) std::memcpy(dst, src, len);
}

void mem_move(void *dst, const void *src, size_t len) {
    if (dst && src && len) std::memmove(dst, src, len);
}

// Reads VmRSS and VmHWM (in kB) from /proc/self/status.
static bool read_proc_status(uint64_t *rss, uint64_t *hwm) {
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    bool got_rss = false, got_hwm = false;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb = 0;
        // Values arrive in kB and are stored as bytes. Lines matching neither pattern are ignored.
        if (std::sscanf(line, "VmRSS: %llu kB", &kb) == 1) {
            *rss = kb * 1024;
            got_rss = true;
        } else if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
            *hwm = kb * 1024;
            got_hwm = true;
        }
    }
    std::fclose(f);
    return got_rss && got_hwm;
}

double mem_usage_mb_get() {
    uint64_t rss = 0, hwm = 0;
    if (!read_proc_status(&rss, &hwm)) return 0.0;
    // Converts bytes to MiB: VmRSS 204800 kB is 209715200 bytes, which gives 200.0.
    return (double)rss / 1024.0 / 1024.0;
}

MemProcessStats mem_process_stats_get() {
    MemProcessStats s{};
    uint64_t rss = 0, hwm = 0;
    if (read_proc_status(&rss, &hwm)) {
        s.working_set = rss;
        s.peak_working_set = hwm;
    }
    return s;
}

MemStats mem_stats_get() { return MemStats{}; }

void mem_leaks_dump() {}
