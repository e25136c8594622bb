// reclog: the record log (".qxr"), an append-only file of variable-sized
// records keyed by three signed 32-bit integers, with an in-memory index from
// each key to its newest record. The chunk service keeps one serialized chunk
// per chunk position in it, the climate store one climate region per key. The
// log knows nothing about payloads: callers hand it bytes plus a 64-bit check
// value and a 32-bit aux value that it stores beside them.
//
// Ownership: a RecLog owns its file handle and index; payloads returned by
// reclog_load_alloc belong to the caller (free with mem_free).
// Threads: every function may be called from any thread at once (except
// reclog_destroy, which must be the last call). One mutex guards the index,
// counters and flags; payload reads and writes run outside it as positional
// I/O on disjoint file ranges, and compaction waits for them to finish.
//
// File layout (all integers little-endian):
//
//   File header, 32 bytes at offset 0
//     0   4  magic           "QXRL"
//     4   2  format version  1
//     6   2  tag length      0..24
//     8  24  format tag      the caller's tag bytes, zero-padded
//
//   Records from offset 32, packed back to back
//     0   4  magic           "QXRR"
//     4   4  x               key, signed 32-bit
//     8   4  y               key, signed 32-bit
//    12   4  z               key, signed 32-bit
//    16   8  check value     the caller's 64-bit value
//    24   4  aux value       the caller's 32-bit value
//    28   4  payload length  1..16777216
//    32   n  payload         the caller's bytes
//
// Invariants the code keeps:
// - A key may appear many times; the record at the highest offset is live.
// - A record's payload is written before its header, and the header front to
//   back, so an interrupted save leaves a header slot whose length field is
//   zero (an "unwritten" gap, skipped without a copy aside); a complete
//   header always has its whole payload behind it (short of device damage).
// - The open scan accepts a record only when what follows it looks like a
//   record boundary (end of file, another header, a header fragment at the
//   tail); damage is skipped by resynchronising at the next record header, so
//   a damaged or unwritten record loses only itself.
// - A file with an unknown header or damaged records is copied aside
//   ("<name>.corrupt-<timestamp>") before it is reset or compacted.
// - Compaction writes "<name>.tmp", syncs it, rename(2)s it over the log and
//   syncs the folder: at every moment the log path holds every live record.
#pragma once

#include <cstddef>
#include <cstdint>

struct RecLog;

// Record key: a chunk position, a climate region (x, 0, z), ...
struct RecLogKey {
    int32_t x;
    int32_t y;
    int32_t z;
};

// Sizes fixed by the file format.
constexpr uint32_t RECLOG_FILE_HEADER_SIZE = 32;
constexpr uint32_t RECLOG_RECORD_HEADER_SIZE = 32;
constexpr uint32_t RECLOG_TAG_MAX = 24;
constexpr uint32_t RECLOG_PAYLOAD_MAX = 16777216; // 16 MiB

struct RecLogConfig {
    const void *tag;         // format tag bytes; may be null when tag_length is 0
    uint32_t tag_length;     // 0..24
    uint64_t size_limit;     // file size cap applied by compaction, bytes; 0 = none
    uint32_t sync_interval;  // saves between automatic flushes; 0 = never automatically
    bool reset_on_unknown;   // a file with another header is copied aside and replaced
};

// Outcome of a load: a read error is never "absent".
enum RecLogRead : int {
    RECLOG_READ_OK = 0,     // payload returned
    RECLOG_READ_ABSENT = 1, // the key has no live record
    RECLOG_READ_ERROR = 2,  // the record exists but could not be read (I/O or
                            // memory); retry later, never regenerate over it
};

// A snapshot of the log's counters (for the console and tests).
struct RecLogStats {
    uint64_t end_offset;      // where the next record goes
    uint64_t live_bytes;      // sum of 32 + payload length over live records
    uint32_t live_count;      // keys with a live record
    uint32_t index_capacity;  // slots in the index (a power of two)
    bool read_only;           // saves are refused until a successful compaction
};

// Opens or creates the log at `path`: checks the header, scans the records
// into the index, skips damaged or unwritten regions, and compacts when damage
// was found, when the size limit is exceeded or when dead space passes half of
// the live bytes. Returns null (with a logged reason) for a missing path or
// config, a tag over 24 bytes or a tag length without tag bytes, a file that
// cannot be opened or read, an unknown header without reset-on-unknown, or a
// failed reset. A damaged file whose compaction fails opens read-only.
RecLog *reclog_create(const char *path, const RecLogConfig *config);

// Waits for running reads and writes, flushes the file to disk, closes it and
// frees the log. Null is ignored.
void reclog_destroy(RecLog *log);

// Appends a record for `key` holding `length` bytes (1..16777216) and makes it
// the live one. True once the bytes are written to the file (not yet synced:
// see reclog_flush). False for bad arguments, a read-only log, an index that
// cannot grow, or a failed write (which makes the log read-only).
bool reclog_save(RecLog *log, RecLogKey key, const void *bytes, uint32_t length, uint64_t check_value,
                 uint32_t aux_value);

// A newly allocated copy of the key's live payload (free with mem_free), its
// length and aux value through the optional out-pointers. Null when absent or
// on error; `out_status` (optional, but callers that might regenerate data
// must pass it) tells the two apart. A failed read keeps the key indexed.
void *reclog_load_alloc(RecLog *log, RecLogKey key, uint32_t *out_length, uint32_t *out_aux_value,
                        RecLogRead *out_status);

// True when the key has a live record; its check and aux values go to the
// optional out-pointers.
bool reclog_entry_get(RecLog *log, RecLogKey key, uint64_t *out_check_value, uint32_t *out_aux_value);

// Forgets the key (the file is not written; a reopen finds the record again).
void reclog_entry_remove(RecLog *log, RecLogKey key);

// Forces written records to the device and restarts the sync-interval count.
// False for a null log, a log without file, or a failed sync (which makes the
// log read-only: the kernel may have dropped the unwritten pages).
bool reclog_flush(RecLog *log);

// Rewrites the live records (oldest first, dropping the oldest while the size
// limit is exceeded) into a fresh file that replaces the log atomically.
// Waits for running reads and writes; other calls block meanwhile. True on
// success, which also makes a read-only log writable again. On failure the
// old file stays in use unchanged and the result is false.
bool reclog_compact(RecLog *log);

// Current counters; all zero for a null log.
RecLogStats reclog_stats_get(RecLog *log);

// 64-bit FNV-1a (basis 0xCBF29CE484222325, prime 0x100000001B3) over `length`
// bytes; callers use it as the check value.
uint64_t reclog_hash(const void *bytes, size_t length);
