// Record log: file format, open scan with resynchronisation, positional saves
// and loads, and compaction by rename. The byte layout is described in
// reclog.h.
#include "world/reclog.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/file.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/string.h"

namespace {

constexpr const char *CATEGORY = "RecLog";
constexpr uint8_t FILE_MAGIC[4] = {'Q', 'X', 'R', 'L'};
constexpr uint8_t RECORD_MAGIC[4] = {'Q', 'X', 'R', 'R'};
constexpr uint16_t FORMAT_VERSION = 1;
constexpr uint32_t INDEX_INITIAL_CAPACITY = 256;
constexpr size_t SCAN_WINDOW = 256 * 1024;
constexpr size_t COPY_STAGE = 4 * 1024 * 1024;
constexpr uint64_t NONE = UINT64_MAX;

// -- Byte helpers ------------------------------------------------------------------

uint32_t load_u32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint64_t load_u64(const uint8_t *p) { return (uint64_t)load_u32(p) | (uint64_t)load_u32(p + 4) << 32; }

void store_u16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

void store_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

void store_u64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}

struct RecordHeader {
    RecLogKey key;
    uint64_t check;
    uint32_t aux;
    uint32_t length;
};

// True when the 32 bytes at `p` carry the record magic and a payload length in
// range; the fields go to `out`.
bool header_parse(const uint8_t *p, RecordHeader *out) {
    if (std::memcmp(p, RECORD_MAGIC, 4) != 0) return false;
    out->key.x = (int32_t)load_u32(p + 4);
    out->key.y = (int32_t)load_u32(p + 8);
    out->key.z = (int32_t)load_u32(p + 12);
    out->check = load_u64(p + 16);
    out->aux = load_u32(p + 24);
    out->length = load_u32(p + 28);
    return out->length >= 1 && out->length <= RECLOG_PAYLOAD_MAX;
}

void header_build(uint8_t *p, const RecordHeader &h) {
    std::memcpy(p, RECORD_MAGIC, 4);
    store_u32(p + 4, (uint32_t)h.key.x);
    store_u32(p + 8, (uint32_t)h.key.y);
    store_u32(p + 12, (uint32_t)h.key.z);
    store_u64(p + 16, h.check);
    store_u32(p + 24, h.aux);
    store_u32(p + 28, h.length);
}

std::string parent_folder(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// -- Index -----------------------------------------------------------------------------

enum : uint8_t { SLOT_EMPTY = 0, SLOT_LIVE = 1, SLOT_TOMBSTONE = 2 };

struct IndexEntry {
    int32_t x, y, z;   // key
    uint8_t state;     // SLOT_*
    int64_t offset;    // record start in the file
    uint64_t check;    // caller's check value
    uint32_t aux;      // caller's aux value
    uint32_t length;   // payload length
};

struct Index {
    IndexEntry *slots = nullptr;
    uint32_t capacity = 0;    // power of two
    uint32_t live = 0;
    uint32_t tombstones = 0;
    uint64_t live_bytes = 0;  // sum of 32 + length over live entries
};

uint64_t key_hash(RecLogKey key) {
    uint64_t h = ((uint64_t)(uint32_t)key.x << 40) ^ ((uint64_t)(uint32_t)key.y << 20) ^ (uint64_t)(uint32_t)key.z;
    h += 0x9E3779B97F4A7C15ull;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 31;
    return h;
}

bool key_equals(const IndexEntry &e, RecLogKey key) { return e.x == key.x && e.y == key.y && e.z == key.z; }

// The slot holding the key (`*hit` true), else the first tombstone passed,
// else the empty slot that ended the probe; NONE when the table is full.
uint64_t index_find(const Index &index, RecLogKey key, bool *hit) {
    uint32_t mask = index.capacity - 1;
    uint64_t tombstone = NONE;
    uint32_t slot = (uint32_t)key_hash(key) & mask;
    *hit = false;
    for (uint32_t probes = 0; probes < index.capacity; probes++, slot = (slot + 1) & mask) {
        const IndexEntry &e = index.slots[slot];
        if (e.state == SLOT_EMPTY) return tombstone != NONE ? tombstone : slot;
        if (e.state == SLOT_TOMBSTONE) {
            if (tombstone == NONE) tombstone = slot;
        } else if (key_equals(e, key)) {
            *hit = true;
            return slot;
        }
    }
    return tombstone;
}

bool index_init(Index *index, uint32_t capacity) {
    index->slots = (IndexEntry *)mem_calloc(capacity, sizeof(IndexEntry));
    index->capacity = index->slots ? capacity : 0;
    return index->slots != nullptr;
}

// Reinserts every live entry into a table of `capacity` slots, dropping the
// tombstones. False (and the index unchanged) when memory fails.
bool index_rebuild(Index *index, uint32_t capacity) {
    IndexEntry *slots = (IndexEntry *)mem_calloc(capacity, sizeof(IndexEntry));
    if (!slots) return false;
    uint32_t mask = capacity - 1;
    for (uint32_t i = 0; i < index->capacity; i++) {
        const IndexEntry &e = index->slots[i];
        if (e.state != SLOT_LIVE) continue;
        uint32_t slot = (uint32_t)key_hash({e.x, e.y, e.z}) & mask;
        while (slots[slot].state != SLOT_EMPTY) slot = (slot + 1) & mask;
        slots[slot] = e;
    }
    mem_free(index->slots);
    index->slots = slots;
    index->capacity = capacity;
    index->tombstones = 0;
    return true;
}

// Makes room for `extra` new keys while keeping live + tombstones at most
// three quarters of the capacity. False when the table cannot grow.
bool index_reserve(Index *index, uint32_t extra) {
    while ((uint64_t)(index->live + index->tombstones + extra) * 4 > (uint64_t)index->capacity * 3) {
        uint64_t need = (uint64_t)index->live + extra;
        uint64_t capacity = index->capacity < 4 * need ? (uint64_t)index->capacity * 2 : index->capacity;
        if (capacity > (1ull << 31) || !index_rebuild(index, (uint32_t)capacity)) return false;
    }
    return true;
}

// Records `h` at `offset` as the key's live record unless the index already
// holds a newer one (concurrent saves of one key finish in any order). The
// caller has reserved room.
void index_put(Index *index, const RecordHeader &h, uint64_t offset) {
    bool hit;
    uint64_t slot = index_find(*index, h.key, &hit);
    if (slot == NONE) return; // unreachable while room is reserved
    IndexEntry &e = index->slots[slot];
    if (hit) {
        if (e.offset > (int64_t)offset) return;
        index->live_bytes -= RECLOG_RECORD_HEADER_SIZE + e.length;
    } else {
        if (e.state == SLOT_TOMBSTONE) index->tombstones--;
        index->live++;
    }
    e = {h.key.x, h.key.y, h.key.z, SLOT_LIVE, (int64_t)offset, h.check, h.aux, h.length};
    index->live_bytes += RECLOG_RECORD_HEADER_SIZE + h.length;
}

void index_drop_slot(Index *index, uint64_t slot) {
    IndexEntry &e = index->slots[slot];
    index->live_bytes -= RECLOG_RECORD_HEADER_SIZE + e.length;
    e = {};
    e.state = SLOT_TOMBSTONE;
    index->live--;
    index->tombstones++;
}

} // namespace

struct RecLog {
    std::mutex mutex;
    std::condition_variable idle;   // signalled when in_flight drops to 0 or a compaction ends
    FileHandle *file = nullptr;
    std::string path;
    uint32_t in_flight = 0;         // reads, writes and syncs running outside the mutex
    uint32_t pending_inserts = 0;   // saves between reservation and index insert
    uint32_t compact_waiting = 0;   // compactions waiting for in_flight to drain
    uint64_t size_limit = 0;
    uint32_t sync_interval = 0;
    uint32_t saves_since_flush = 0;
    Index index;
    uint64_t end_offset = RECLOG_FILE_HEADER_SIZE;
    uint8_t tag[RECLOG_TAG_MAX] = {};
    uint32_t tag_length = 0;
    bool read_only = false;
};

namespace {

void file_header_build(const RecLog *log, uint8_t *out) {
    std::memset(out, 0, RECLOG_FILE_HEADER_SIZE);
    std::memcpy(out, FILE_MAGIC, 4);
    store_u16(out + 4, FORMAT_VERSION);
    store_u16(out + 6, (uint16_t)log->tag_length);
    std::memcpy(out + 8, log->tag, log->tag_length);
}

// -- Waiting for I/O ---------------------------------------------------------------------

// New reads and writes hold back while a compaction waits for the file.
void io_wait_allowed(RecLog *log, std::unique_lock<std::mutex> &lock) {
    log->idle.wait(lock, [log] { return log->compact_waiting == 0; });
}

void io_wait_drained(RecLog *log, std::unique_lock<std::mutex> &lock) {
    log->idle.wait(lock, [log] { return log->in_flight == 0; });
}

// Ends one unit of I/O; the caller holds the mutex.
void io_end_locked(RecLog *log) {
    if (--log->in_flight == 0) log->idle.notify_all();
}

// Syncs `file` outside the mutex; a failure makes the log read-only, since
// the kernel may already have dropped the pages it could not write.
bool file_sync_checked(RecLog *log, FileHandle *file) {
    if (file_handle_sync(file)) return true;
    std::lock_guard<std::mutex> guard(log->mutex);
    if (!log->read_only) {
        log->read_only = true;
        logger_log(LOG_WARN, CATEGORY, "Flush of '%s' failed; log is read-only for the session", log->path.c_str());
    }
    return false;
}

// -- Open scan ---------------------------------------------------------------------------

// A sliding window over the file for the open scan.
struct ScanReader {
    FileHandle *file = nullptr;
    uint64_t size = 0;
    uint8_t *buffer = nullptr;
    uint64_t base = 0;
    size_t filled = 0;
    bool failed = false;

    // `len` bytes at `offset` (offset + len <= size, len <= SCAN_WINDOW), or
    // null after a read error.
    const uint8_t *at(uint64_t offset, size_t len) {
        if (offset >= base && offset - base + len <= filled) return buffer + (offset - base);
        return reload(offset, len);
    }

    // Whatever the window holds from `offset` (at least `len` bytes).
    const uint8_t *view(uint64_t offset, size_t len, size_t *avail) {
        if (offset >= base && offset - base + len <= filled) {
            *avail = filled - (size_t)(offset - base);
            return buffer + (offset - base);
        }
        const uint8_t *p = reload(offset, len);
        *avail = p ? filled : 0;
        return p;
    }

    const uint8_t *reload(uint64_t offset, size_t len) {
        size_t want = (size_t)std::min<uint64_t>(SCAN_WINDOW, size - offset);
        if (failed || want < len || !file_handle_read_at(file, offset, buffer, want)) {
            failed = true;
            filled = 0;
            return nullptr;
        }
        base = offset;
        filled = want;
        return buffer;
    }
};

enum class Verdict { INVALID, STRONG, WEAK };

// First offset in [from, limit) where the record magic starts, or NONE.
uint64_t magic_find(ScanReader &r, uint64_t from, uint64_t limit) {
    uint64_t stop = std::min(limit + 3, r.size);
    for (uint64_t pos = from; pos < limit && stop - pos >= 4;) {
        size_t avail;
        const uint8_t *w = r.view(pos, 4, &avail);
        if (!w) return NONE;
        size_t len = (size_t)std::min<uint64_t>(avail, stop - pos);
        const void *hit = memmem(w, len, RECORD_MAGIC, 4);
        if (hit) {
            uint64_t at = pos + (uint64_t)((const uint8_t *)hit - w);
            return at < limit ? at : NONE;
        }
        pos += len - 3;
    }
    return NONE;
}

// Whether `q` (the end of a record) looks like a record boundary: the end of
// the file, a record header, or a header fragment at the tail.
bool boundary_strong(ScanReader &r, uint64_t q) {
    uint64_t remaining = r.size - q;
    if (remaining == 0) return true;
    size_t n = (size_t)std::min<uint64_t>(remaining, RECLOG_RECORD_HEADER_SIZE);
    const uint8_t *w = r.at(q, n);
    if (!w) return false;
    if (n < RECLOG_RECORD_HEADER_SIZE) return std::memcmp(w, RECORD_MAGIC, std::min<size_t>(n, 4)) == 0;
    RecordHeader h;
    return header_parse(w, &h);
}

// A candidate record at `p`: INVALID (bad header or past the end), STRONG
// (a boundary follows it) or WEAK (something else follows: a gap, or its
// length is damaged). The header goes to `h`.
Verdict record_evaluate(ScanReader &r, uint64_t p, RecordHeader *h) {
    if (r.size - p < RECLOG_RECORD_HEADER_SIZE) return Verdict::INVALID;
    const uint8_t *w = r.at(p, RECLOG_RECORD_HEADER_SIZE);
    if (!w || !header_parse(w, h)) return Verdict::INVALID;
    uint64_t q = p + RECLOG_RECORD_HEADER_SIZE + h->length;
    if (q > r.size) return Verdict::INVALID;
    return boundary_strong(r, q) ? Verdict::STRONG : Verdict::WEAK;
}

// First STRONG record starting in [from, limit), or NONE.
uint64_t confirmed_find(ScanReader &r, uint64_t from, uint64_t limit) {
    for (;;) {
        uint64_t c = magic_find(r, from, limit);
        if (c == NONE) return NONE;
        RecordHeader h;
        if (record_evaluate(r, c, &h) == Verdict::STRONG) return c;
        from = c + 1;
    }
}

// Next plausible record at or after `from`, or NONE.
uint64_t resync(ScanReader &r, uint64_t from) {
    for (;;) {
        uint64_t c = magic_find(r, from, r.size);
        if (c == NONE) return NONE;
        RecordHeader h;
        if (record_evaluate(r, c, &h) != Verdict::INVALID) return c;
        from = c + 1;
    }
}

struct ScanResult {
    uint64_t end = RECLOG_FILE_HEADER_SIZE;  // where appends may go when nothing is damaged
    uint64_t first_damage = NONE;
    uint64_t damaged_bytes = 0;    // skipped bytes that held something
    uint64_t unwritten_bytes = 0;  // skipped bytes of interrupted saves (zero length field)
};

// A skipped region [from, to). A save writes its header last and front to
// back, so a header slot whose length field is still zero belongs to a save
// that never finished (nothing was acknowledged there); anything else is
// damage. The main loop only starts gaps where 32 bytes remain.
void gap_note(ScanReader &r, uint64_t from, uint64_t to, ScanResult *out) {
    const uint8_t *w = r.at(from, RECLOG_RECORD_HEADER_SIZE);
    if (w && load_u32(w + 28) == 0) {
        out->unwritten_bytes += to - from;
        return;
    }
    out->damaged_bytes += to - from;
    out->first_damage = std::min(out->first_damage, from);
}

// Indexes every record of the file. False on a read error or when the index
// cannot grow.
bool records_scan(RecLog *log, ScanReader &r, ScanResult *out) {
    uint64_t p = RECLOG_FILE_HEADER_SIZE;
    for (;;) {
        if (r.size - p < RECLOG_RECORD_HEADER_SIZE) {
            out->end = p; // a fragment too short to be a record is overwritten
            break;
        }
        RecordHeader h{};
        Verdict v = record_evaluate(r, p, &h);
        uint64_t next = p + RECLOG_RECORD_HEADER_SIZE + h.length;
        if (v == Verdict::WEAK) {
            // A record inside the claimed payload that is followed by a
            // boundary means this length is damaged, not the file after it.
            uint64_t c = confirmed_find(r, p + RECLOG_RECORD_HEADER_SIZE, next);
            if (c != NONE) {
                gap_note(r, p, c, out);
                p = c;
                continue;
            }
        }
        if (v != Verdict::INVALID) {
            if (!index_reserve(&log->index, 1)) return false;
            index_put(&log->index, h, p);
            p = next;
            continue;
        }
        if (r.failed) return false;
        uint64_t c = resync(r, p + 1);
        gap_note(r, p, c == NONE ? r.size : c, out);
        if (c == NONE) {
            out->end = r.size;
            break;
        }
        p = c;
    }
    return !r.failed;
}

// -- Compaction ----------------------------------------------------------------------------

// Output buffer of the compaction: records are gathered and written in
// large positional writes.
struct CopyStage {
    FileHandle *out = nullptr;
    uint8_t *buffer = nullptr;
    size_t capacity = 0;
    size_t used = 0;
    uint64_t offset = 0; // file offset of buffer[0]

    bool flush() {
        if (used && !file_handle_write_at(out, offset, buffer, used)) return false;
        offset += used;
        used = 0;
        return true;
    }

    // Room for `n` more bytes at buffer + used.
    bool reserve(size_t n) {
        if (used + n > capacity && !flush()) return false;
        if (n <= capacity) return true;
        uint8_t *grown = (uint8_t *)mem_realloc_q(buffer, n);
        if (!grown) return false;
        buffer = grown;
        capacity = n;
        return true;
    }
};

// Live slots ordered by file offset (oldest first); null when memory fails.
uint32_t *live_slots_sorted(const Index &index) {
    uint32_t *order = (uint32_t *)mem_alloc_q(sizeof(uint32_t) * (size_t)std::max<uint32_t>(index.live, 1));
    if (!order) return nullptr;
    uint32_t n = 0;
    for (uint32_t i = 0; i < index.capacity; i++)
        if (index.slots[i].state == SLOT_LIVE) order[n++] = i;
    std::sort(order, order + n, [&index](uint32_t a, uint32_t b) {
        return index.slots[a].offset < index.slots[b].offset;
    });
    return order;
}

// Writes the header and the records order[first..count) into `out`; the
// new file's size goes to `*end`.
bool records_copy(RecLog *log, FileHandle *out, const uint32_t *order, uint32_t first, uint32_t count,
                  uint64_t *end) {
    CopyStage stage;
    stage.out = out;
    stage.buffer = (uint8_t *)mem_alloc_q(COPY_STAGE);
    stage.capacity = stage.buffer ? COPY_STAGE : 0;
    bool ok = stage.buffer != nullptr;
    if (ok) {
        file_header_build(log, stage.buffer);
        stage.used = RECLOG_FILE_HEADER_SIZE;
    }
    for (uint32_t i = first; ok && i < count; i++) {
        const IndexEntry &e = log->index.slots[order[i]];
        size_t size = RECLOG_RECORD_HEADER_SIZE + (size_t)e.length;
        ok = stage.reserve(size);
        if (!ok) break;
        uint8_t *dst = stage.buffer + stage.used;
        header_build(dst, {{e.x, e.y, e.z}, e.check, e.aux, e.length});
        ok = file_handle_read_at(log->file, (uint64_t)e.offset + RECLOG_RECORD_HEADER_SIZE,
                                 dst + RECLOG_RECORD_HEADER_SIZE, e.length);
        stage.used += size;
    }
    ok = ok && stage.flush();
    *end = stage.offset;
    mem_free_q(stage.buffer);
    return ok;
}

// Points the kept records at their new offsets and forgets the evicted ones.
void index_after_compaction(RecLog *log, const uint32_t *order, uint32_t first, uint32_t count, uint64_t end) {
    for (uint32_t i = 0; i < first; i++) index_drop_slot(&log->index, order[i]);
    uint64_t offset = RECLOG_FILE_HEADER_SIZE;
    for (uint32_t i = first; i < count; i++) {
        IndexEntry &e = log->index.slots[order[i]];
        e.offset = (int64_t)offset;
        offset += RECLOG_RECORD_HEADER_SIZE + e.length;
    }
    log->end_offset = end;
}

// Rewrites the live records into "<path>.tmp" and renames it over the log.
// Caller holds the mutex with no I/O in flight. False when the old file
// stays in use (nothing changed).
bool compact_locked(RecLog *log) {
    Index &index = log->index;
    uint32_t count = index.live;
    uint32_t *order = live_slots_sorted(index);
    if (!order) {
        logger_log(LOG_WARN, CATEGORY, "Compaction of '%s' failed; keeping the old log", log->path.c_str());
        return false;
    }
    uint32_t first = 0;
    uint64_t kept_bytes = index.live_bytes;
    while (log->size_limit && first < count && kept_bytes + RECLOG_FILE_HEADER_SIZE > log->size_limit)
        kept_bytes -= RECLOG_RECORD_HEADER_SIZE + index.slots[order[first++]].length;

    std::string temp = log->path + ".tmp";
    FileHandle *out = file_handle_open(temp.c_str(), FILE_MODE_RW_TRUNCATE);
    if (!out) {
        logger_log(LOG_WARN, CATEGORY, "Could not create '%s'; '%s' is not compacted", temp.c_str(),
                   log->path.c_str());
        mem_free_q(order);
        return false;
    }
    uint64_t end = 0;
    bool ok = records_copy(log, out, order, first, count, &end) && file_handle_sync(out);
    ok = ok && file_rename(temp.c_str(), log->path.c_str());
    if (!ok) {
        file_handle_close(out);
        file_remove(temp.c_str());
        mem_free_q(order);
        logger_log(LOG_WARN, CATEGORY, "Compaction of '%s' failed; keeping the old log", log->path.c_str());
        return false;
    }
    if (!file_dir_sync(parent_folder(log->path).c_str()))
        logger_log(LOG_WARN, CATEGORY, "Could not sync the folder of '%s'", log->path.c_str());
    file_handle_close(log->file);
    log->file = out; // the renamed file is still open read/write
    index_after_compaction(log, order, first, count, end);
    log->saves_since_flush = 0;
    mem_free_q(order);
    return true;
}

bool compaction_due(const RecLog *log) {
    uint64_t live = log->index.live_bytes;
    if (log->size_limit && log->size_limit < live + RECLOG_FILE_HEADER_SIZE) return true;
    return log->end_offset - RECLOG_FILE_HEADER_SIZE > (live / 2) * 3;
}

// -- Opening ---------------------------------------------------------------------------------

// Truncates the file to a lone header and makes it durable.
bool file_reset(RecLog *log) {
    uint8_t header[RECLOG_FILE_HEADER_SIZE];
    file_header_build(log, header);
    bool ok = file_handle_truncate(log->file, 0) &&
              file_handle_write_at(log->file, 0, header, sizeof header) && file_handle_sync(log->file);
    if (!ok) {
        logger_log(LOG_ERROR, CATEGORY, "Could not initialise '%s'", log->path.c_str());
        return false;
    }
    file_dir_sync(parent_folder(log->path).c_str());
    log->end_offset = RECLOG_FILE_HEADER_SIZE;
    return true;
}

enum class HeaderCheck { MATCH, UNKNOWN, READ_ERROR };

HeaderCheck file_header_check(RecLog *log, uint64_t size) {
    if (size < RECLOG_FILE_HEADER_SIZE) return HeaderCheck::UNKNOWN;
    uint8_t expected[RECLOG_FILE_HEADER_SIZE], found[RECLOG_FILE_HEADER_SIZE];
    file_header_build(log, expected);
    if (!file_handle_read_at(log->file, 0, found, sizeof found)) return HeaderCheck::READ_ERROR;
    return std::memcmp(expected, found, sizeof found) == 0 ? HeaderCheck::MATCH : HeaderCheck::UNKNOWN;
}

// Keeps a copy of the file as it is before anything destroys part of it.
bool copy_aside(RecLog *log) {
    std::string aside = file_copy_aside(log->path.c_str(), "corrupt");
    if (aside.empty()) return false;
    logger_log(LOG_WARN, CATEGORY, "Copied '%s' aside as '%s'", log->path.c_str(), aside.c_str());
    return true;
}

bool open_unknown(RecLog *log, bool reset_on_unknown) {
    const char *path = log->path.c_str();
    if (!reset_on_unknown) {
        logger_log(LOG_ERROR, CATEGORY, "'%s' has an unknown format; refusing to touch it", path);
        return false;
    }
    logger_log(LOG_INFO, CATEGORY, "'%s' has an unknown format; starting fresh", path);
    if (!copy_aside(log)) {
        logger_log(LOG_ERROR, CATEGORY, "Could not copy '%s' aside; refusing to reset it", path);
        return false;
    }
    return file_reset(log);
}

// Damaged records were skipped: keep a copy, then compact them away. Until
// that succeeds the log stays read-only, so nothing is appended over the
// damage.
void open_damaged(RecLog *log, const ScanResult &scan, uint64_t size) {
    const char *path = log->path.c_str();
    logger_log(LOG_WARN, CATEGORY, "'%s' is corrupt past %llu bytes; compacting", path,
               (unsigned long long)scan.first_damage);
    log->end_offset = size;
    if (!copy_aside(log)) {
        logger_log(LOG_ERROR, CATEGORY, "Could not copy '%s' aside; it stays read-only", path);
        log->read_only = true;
    } else if (!compact_locked(log)) {
        logger_log(LOG_WARN, CATEGORY, "'%s' stays read-only until it is compacted", path);
        log->read_only = true;
    }
}

bool open_existing(RecLog *log, bool reset_on_unknown) {
    uint64_t size = file_handle_size_get(log->file);
    if (size == FILE_SIZE_INVALID) {
        logger_log(LOG_ERROR, CATEGORY, "Could not read '%s'", log->path.c_str());
        return false;
    }
    if (size == 0) return file_reset(log);
    HeaderCheck header = file_header_check(log, size);
    if (header == HeaderCheck::UNKNOWN) return open_unknown(log, reset_on_unknown);
    ScanReader reader;
    reader.file = log->file;
    reader.size = size;
    reader.buffer = (uint8_t *)mem_alloc(SCAN_WINDOW);
    ScanResult scan;
    bool ok = header == HeaderCheck::MATCH && reader.buffer && records_scan(log, reader, &scan);
    mem_free(reader.buffer);
    if (!ok) {
        logger_log(LOG_ERROR, CATEGORY, "Could not read '%s'", log->path.c_str());
        return false;
    }
    if (scan.damaged_bytes) {
        open_damaged(log, scan, size);
        return true;
    }
    if (scan.unwritten_bytes)
        logger_log(LOG_WARN, CATEGORY, "'%s' holds %llu bytes of interrupted saves; skipping them",
                   log->path.c_str(), (unsigned long long)scan.unwritten_bytes);
    log->end_offset = scan.end;
    if (compaction_due(log)) compact_locked(log); // on failure the old file serves on
    return true;
}

void log_free(RecLog *log) {
    if (log->file) {
        file_handle_sync(log->file);
        file_handle_close(log->file);
    }
    mem_free(log->index.slots);
    delete log;
}

} // namespace

// -- Public interface ----------------------------------------------------------------------

RecLog *reclog_create(const char *path, const RecLogConfig *config) {
    if (!path || !*path || !config) {
        logger_log(LOG_WARN, CATEGORY, "A record log needs a path and a configuration");
        return nullptr;
    }
    if (config->tag_length > RECLOG_TAG_MAX || (config->tag_length && !config->tag)) {
        logger_log(LOG_WARN, CATEGORY, "Invalid format tag for '%s'", path);
        return nullptr;
    }
    RecLog *log = new (std::nothrow) RecLog;
    if (!log) return nullptr;
    log->path = path;
    log->size_limit = config->size_limit;
    log->sync_interval = config->sync_interval;
    log->tag_length = config->tag_length;
    if (config->tag_length) std::memcpy(log->tag, config->tag, config->tag_length);
    if (!index_init(&log->index, INDEX_INITIAL_CAPACITY)) {
        log_free(log);
        return nullptr;
    }
    std::string temp = log->path + ".tmp"; // left by an interrupted compaction
    if (file_exists(temp.c_str())) file_remove(temp.c_str());
    log->file = file_handle_open(path, FILE_MODE_RW_CREATE);
    if (!log->file) logger_log(LOG_ERROR, CATEGORY, "Could not open '%s'", path);
    if (!log->file || !open_existing(log, config->reset_on_unknown)) {
        log_free(log);
        return nullptr;
    }
    return log;
}

void reclog_destroy(RecLog *log) {
    if (!log) return;
    {
        std::unique_lock<std::mutex> lock(log->mutex);
        io_wait_drained(log, lock);
    }
    log_free(log);
}

bool reclog_save(RecLog *log, RecLogKey key, const void *bytes, uint32_t length, uint64_t check_value,
                 uint32_t aux_value) {
    if (!log || !bytes || length == 0 || length > RECLOG_PAYLOAD_MAX) return false;
    RecordHeader h{key, check_value, aux_value, length};
    uint8_t header[RECLOG_RECORD_HEADER_SIZE];
    header_build(header, h);
    uint64_t offset;
    FileHandle *file;
    {
        std::unique_lock<std::mutex> lock(log->mutex);
        io_wait_allowed(log, lock);
        if (log->read_only || !log->file) return false;
        if (!index_reserve(&log->index, log->pending_inserts + 1)) return false;
        log->pending_inserts++;
        offset = log->end_offset;
        log->end_offset += RECLOG_RECORD_HEADER_SIZE + length;
        log->in_flight++;
        file = log->file;
    }
    // Payload first, header last: an interrupted save leaves no header.
    bool ok = file_handle_write_at(file, offset + RECLOG_RECORD_HEADER_SIZE, bytes, length) &&
              file_handle_write_at(file, offset, header, sizeof header);
    bool flush_now = false;
    {
        std::lock_guard<std::mutex> guard(log->mutex);
        log->pending_inserts--;
        if (ok) {
            index_put(&log->index, h, offset);
            if (log->sync_interval && ++log->saves_since_flush >= log->sync_interval) {
                log->saves_since_flush = 0;
                flush_now = true;
            }
        } else if (!log->read_only) {
            log->read_only = true;
            logger_log(LOG_WARN, CATEGORY, "Write to '%s' failed; log is read-only for the session",
                       log->path.c_str());
        }
        if (!flush_now) io_end_locked(log);
    }
    if (flush_now) {
        file_sync_checked(log, file);
        std::lock_guard<std::mutex> guard(log->mutex);
        io_end_locked(log);
    }
    return ok;
}

void *reclog_load_alloc(RecLog *log, RecLogKey key, uint32_t *out_length, uint32_t *out_aux_value,
                        RecLogRead *out_status) {
    RecLogRead status_local;
    RecLogRead &status = out_status ? *out_status : status_local;
    status = RECLOG_READ_ABSENT;
    if (!log) return nullptr;
    uint64_t offset;
    uint32_t length, aux;
    FileHandle *file;
    {
        std::unique_lock<std::mutex> lock(log->mutex);
        io_wait_allowed(log, lock);
        bool hit;
        uint64_t slot = index_find(log->index, key, &hit);
        if (!hit) return nullptr;
        status = RECLOG_READ_ERROR;
        if (!log->file) return nullptr;
        const IndexEntry &e = log->index.slots[slot];
        offset = (uint64_t)e.offset;
        length = e.length;
        aux = e.aux;
        file = log->file;
        log->in_flight++;
    }
    void *bytes = mem_alloc(length);
    bool ok = bytes && file_handle_read_at(file, offset + RECLOG_RECORD_HEADER_SIZE, bytes, length);
    {
        std::lock_guard<std::mutex> guard(log->mutex);
        io_end_locked(log);
    }
    if (!ok) {
        static LogThrottle throttle;
        if (bytes)
            logger_log_throttled(&throttle, LOG_THROTTLE_MS, LOG_WARN, CATEGORY, "Read of '%s' failed at %llu",
                                 log->path.c_str(), (unsigned long long)offset);
        mem_free(bytes);
        return nullptr;
    }
    status = RECLOG_READ_OK;
    if (out_length) *out_length = length;
    if (out_aux_value) *out_aux_value = aux;
    return bytes;
}

bool reclog_entry_get(RecLog *log, RecLogKey key, uint64_t *out_check_value, uint32_t *out_aux_value) {
    if (!log) return false;
    std::lock_guard<std::mutex> guard(log->mutex);
    bool hit;
    uint64_t slot = index_find(log->index, key, &hit);
    if (!hit) return false;
    if (out_check_value) *out_check_value = log->index.slots[slot].check;
    if (out_aux_value) *out_aux_value = log->index.slots[slot].aux;
    return true;
}

void reclog_entry_remove(RecLog *log, RecLogKey key) {
    if (!log) return;
    std::lock_guard<std::mutex> guard(log->mutex);
    bool hit;
    uint64_t slot = index_find(log->index, key, &hit);
    if (hit) index_drop_slot(&log->index, slot);
}

bool reclog_flush(RecLog *log) {
    if (!log) return false;
    FileHandle *file;
    {
        std::unique_lock<std::mutex> lock(log->mutex);
        io_wait_allowed(log, lock);
        if (!log->file) return false;
        log->saves_since_flush = 0;
        log->in_flight++;
        file = log->file;
    }
    bool ok = file_sync_checked(log, file);
    std::lock_guard<std::mutex> guard(log->mutex);
    io_end_locked(log);
    return ok;
}

bool reclog_compact(RecLog *log) {
    if (!log) return false;
    std::unique_lock<std::mutex> lock(log->mutex);
    log->compact_waiting++;
    io_wait_drained(log, lock);
    uint64_t old_end = log->end_offset;
    bool ok = log->file && compact_locked(log);
    if (ok) {
        if (log->read_only) {
            log->read_only = false;
            logger_log(LOG_INFO, CATEGORY, "'%s' is writable again after compaction", log->path.c_str());
        }
        logger_log(LOG_INFO, CATEGORY, "Compacted '%s': %llu -> %llu bytes (%u records)", log->path.c_str(),
                   (unsigned long long)old_end, (unsigned long long)log->end_offset, log->index.live);
    }
    log->compact_waiting--;
    log->idle.notify_all();
    return ok;
}

RecLogStats reclog_stats_get(RecLog *log) {
    RecLogStats stats{};
    if (!log) return stats;
    std::lock_guard<std::mutex> guard(log->mutex);
    stats.end_offset = log->end_offset;
    stats.live_bytes = log->index.live_bytes;
    stats.live_count = log->index.live;
    stats.index_capacity = log->index.capacity;
    stats.read_only = log->read_only;
    return stats;
}

uint64_t reclog_hash(const void *bytes, size_t length) {
    if (!bytes) length = 0;
    return string_hash_n((const char *)bytes, length);
}
