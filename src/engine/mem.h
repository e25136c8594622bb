// mem: the allocator every module goes through, and the process memory
// counters. The logging variants write one error line (category "Core") when
// memory fails; the quiet `_q` variants only return null. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Process memory record: plugins read it through their context, so its layout
// is fixed (six u64 fields).
struct MemProcessStats {
    uint64_t working_set;      // current resident memory, bytes
    uint64_t peak_working_set; // peak resident memory, bytes
    uint64_t reserved[4];      // always 0
};
static_assert(sizeof(MemProcessStats) == 48);

// Allocator statistics record: five u64 counters, always 0 (no accounting).
struct MemStats {
    uint64_t counters[5];
};
static_assert(sizeof(MemStats) == 40);

// malloc/calloc/realloc semantics; null on failure after logging an error.
// A failed reallocation leaves the old block valid.
void *mem_alloc(size_t size);
void *mem_calloc(size_t count, size_t size);
void *mem_realloc(void *block, size_t size);
void mem_free(void *block);

// Quiet variants: the same without a log line (used by the logger itself).
void *mem_alloc_q(size_t size);
void *mem_calloc_q(size_t count, size_t size);
void *mem_realloc_q(void *block, size_t size);
void mem_free_q(void *block);

// Copy (no overlap) or move (overlap allowed); nothing for null or len 0.
void mem_copy(void *dst, const void *src, size_t len);
void mem_move(void *dst, const void *src, size_t len);

// Current resident memory in MiB; 0 when it cannot be read.
double mem_usage_mb_get();
// Current and peak resident memory; all zero when unreadable.
MemProcessStats mem_process_stats_get();
// Always zero: the allocator keeps no accounting.
MemStats mem_stats_get();
// Last step of shutdown; does nothing (there is no accounting to report).
void mem_leaks_dump();
