// Chunk cells, palette, dynamics, gases and block entities. The invariants
// kept here:
//   - palette entries are never removed or reordered; every index stored in
//     the cells array is below the palette count;
//   - dynamics entries, gas records and block entity slots are sorted by cell
//     index with at most one per cell; tier_counts[k] is the number of
//     dynamics entries carrying tier bit k;
//   - a shared buffer is written only while its reference count is 1 (every
//     mutator makes it private first, and only when it really changes it).
#include "world/chunk.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <type_traits>

#include "world/chunk_internal.h"

using namespace chunk_internal;

// Standard layout makes offsetof on Chunk well defined, and the offset check stops the build if
// any field is ever placed before head.
static_assert(std::is_standard_layout_v<Chunk> && offsetof(Chunk, head) == 0,
              "chunk.h reads the cells head through a Chunk pointer");

namespace {

// Null until chunk_block_entity_types_set publishes a table; the release store and acquire load
// let a reader that sees the pointer also see the table's contents.
std::atomic<const ChunkBlockEntityTypes *> g_types{nullptr};
// Called by chunk_destroy on a snapshot still attached to the chunk; while it is null, destroy
// detaches the snapshot without calling anything.
std::atomic<void (*)(ChunkSnapshot *)> g_snapshot_release{nullptr};

// Palettes up to this size are searched by a linear scan; larger ones through
// the hash index.
constexpr uint32_t PALETTE_SCAN_MAX = 8;
// The capacity is kept a power of two so a slot is picked with a mask rather than a division.
constexpr uint32_t PALETTE_HASH_MIN_CAPACITY = 64;
constexpr uint32_t ARRAY_MIN_CAPACITY = 8;    // dynamics and gas records
constexpr uint32_t ENTITY_MIN_CAPACITY = 4;

// Casting to unsigned turns a negative coordinate into a huge value, so one comparison per axis
// checks both bounds: x = -1 becomes 4294967295 and fails.
bool coords_ok(int x, int y, int z) { return (uint32_t)x < 64 && (uint32_t)y < 64 && (uint32_t)z < 64; }

// Palette entry a cell reads (entry 0 without a cells buffer).
inline uint32_t cell_entry(const Chunk *c, uint32_t index) {
    // A uniform chunk has no cells buffer, and every one of its cells reads palette entry 0.
    if (!c->head.cells) return 0;
    uint32_t entry = c->head.cells[index];
    // An entry at or past the palette count reads as entry 0 instead of indexing past the palette.
    return entry < c->head.palette_count ? entry : 0;
}

// Picks the slot of the first tier present, in the order TIER_1, TIER_2, TIER_4, so TIER_2 |
// TIER_4 gives slot 1; -1 when none of the three is set.
int tier_slot(uint8_t tiers) {
    if (tiers & CHUNK_TIER_1) return 0;
    if (tiers & CHUNK_TIER_2) return 1;
    if (tiers & CHUNK_TIER_4) return 2;
    return -1;
}

// Bit k of `bits` selects counter k; bits above the third are ignored, and delta is +1 or -1 at
// the call sites.
void tier_counts_add(Chunk *c, uint8_t bits, int32_t delta) {
    for (int k = 0; k < 3; k++)
        if (bits & (1u << k)) c->tier_counts[k] += delta;
}

// index >> 6 picks the 64-bit word and index & 63 the bit within it, so cell 130 is bit 2 of word
// 2.
inline bool bitset_has(const uint64_t *bitset, uint32_t index) { return (bitset[index >> 6] >> (index & 63)) & 1; }

// -- Sorted shared arrays (dynamics, gas records) --------------------------------

// Position of the first element whose cell index is >= `index`.
template <typename T>
uint32_t lower_bound(const T *items, uint32_t count, uint32_t index) {
    // Binary search over items sorted by cell index; with count 0 it returns 0. For indices 3, 8,
    // 12 and a search for 9 it returns 2.
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (items[mid].index < index) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// When the index is missing, *pos still holds the insertion point that keeps the array sorted,
// which callers pass to array_insert.
template <typename T>
bool find(const T *items, uint32_t count, uint32_t index, uint32_t *pos) {
    *pos = lower_bound(items, count, index);
    return *pos < count && items[*pos].index == index;
}

// Doubles from the current capacity, or from 8 when there is none: capacity 0 with need 20 goes 8,
// 16, 32.
uint32_t grown_capacity(uint32_t capacity, uint32_t need) {
    uint32_t cap = capacity ? capacity : ARRAY_MIN_CAPACITY;
    while (cap < need) cap *= 2;
    return cap;
}

// Makes the array private with room for `need` elements (capacity doubling
// from 8). False, array untouched, when memory fails.
template <typename T>
bool array_private(T *&items, uint32_t count, uint32_t &capacity, uint32_t need) {
    // A buffer this chunk alone holds may be grown in place; a buffer that is shared, or absent,
    // must be copied instead.
    if (items && shared_is_private(items)) {
        if (need <= capacity) return true;
        uint32_t cap = grown_capacity(capacity, need);
        // On failure the old buffer and capacity are left as they were, so the chunk is unchanged.
        void *bigger = shared_resize(items, (size_t)cap * sizeof(T));
        if (!bigger) return false;
        items = (T *)bigger;
        capacity = cap;
        return true;
    }
    // A shared copy records its capacity as its count, so growth starts from the larger of the two
    // to keep room for every element present.
    uint32_t cap = grown_capacity(std::max(capacity, count), need);
    // Left unzeroed: only the first count elements are copied, and slots past them are written
    // before they are read.
    T *copy = (T *)shared_alloc((size_t)cap * sizeof(T), false);
    if (!copy) return false;
    if (count) std::memcpy(copy, items, (size_t)count * sizeof(T));
    // Drops only this chunk's reference; any other holder keeps reading the old buffer unchanged.
    shared_release(items);
    items = copy;
    capacity = cap;
    return true;
}

template <typename T>
void array_erase(T *items, uint32_t &count, uint32_t pos) {
    // Closes the gap by shifting the tail down one place; pos must be below count and the array
    // private.
    std::memmove(items + pos, items + pos + 1, (size_t)(count - pos - 1) * sizeof(T));
    count--;
}

// Inserts at `pos`; the array must be private with room for one more.
template <typename T>
void array_insert(T *items, uint32_t &count, uint32_t pos, const T &item) {
    // Shifts the tail up one place to open pos; with pos == count nothing moves and the item is
    // appended.
    std::memmove(items + pos + 1, items + pos, (size_t)(count - pos) * sizeof(T));
    items[pos] = item;
    count++;
}

} // namespace

// -- Block entity types seam ----------------------------------------------------

bool chunk_block_entity_types_set(const ChunkBlockEntityTypes *types) {
    // Null clears the registry; a non-null table missing any callback is refused and the current
    // registry stays in place.
    if (types && (!types->index_of || !types->save || !types->load || !types->destroy || !types->has_tick))
        return false;
    g_types.store(types, std::memory_order_release);
    return true;
}

const ChunkBlockEntityTypes *chunk_block_entity_types_get() { return g_types.load(std::memory_order_acquire); }

// Entities with type 0 hold plain memory freed with mem_free; typed ones go to the type's destroy
// callback when a registry is set, and to mem_free otherwise.
void chunk_internal::block_entity_instance_free(uint16_t type_id, void *instance) {
    if (!instance) return;
    const ChunkBlockEntityTypes *types = chunk_block_entity_types_get();
    if (type_id != 0 && types) types->destroy(type_id, instance);
    else mem_free(instance);
}

// -- Palette ----------------------------------------------------------------------

namespace {

// Only the first strata_count strata are compared, and only their block_id, top and phase, so
// anything left in unused strata slots does not affect equality.
bool desc_equal(const CellDesc &a, const CellDesc &b) {
    if (a.word != b.word || a.strata_count != b.strata_count) return false;
    for (uint32_t i = 0; i < a.strata_count; i++) {
        const Stratum &s = a.strata[i], &t = b.strata[i];
        if (s.block_id != t.block_id || s.top != t.top || s.phase != t.phase) return false;
    }
    return true;
}

// Void means block id 0 with no strata; other bits of the word are not looked at, so several
// palette entries can be void at once.
bool desc_is_void(const CellDesc &d) { return block_word_block_id(d.word) == 0 && d.strata_count == 0; }

// Alternating xor-shifts and multiplications by odd constants, so a change in any input bit
// spreads across the whole output.
uint64_t mix64(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// strata_count + 1 is folded in so a descriptor with no strata still differs from one with strata,
// then each stratum's 4 raw bytes are mixed in turn.
uint64_t desc_hash(const CellDesc &d) {
    uint64_t h = mix64(d.word + 0x9E3779B97F4A7C15ull * (uint64_t)(d.strata_count + 1));
    for (uint32_t i = 0; i < d.strata_count; i++) {
        uint32_t packed;
        std::memcpy(&packed, &d.strata[i], sizeof packed);
        h = mix64(h ^ packed);
    }
    return h;
}

// Returns the lowest matching index, the same entry the hash index keeps for equal descriptors.
int32_t palette_find_linear(const Chunk *c, const CellDesc &d) {
    for (uint32_t i = 0; i < c->head.palette_count; i++)
        if (desc_equal(c->head.palette[i], d)) return (int32_t)i;
    return -1;
}

// Linear probing: a slot holds entry index + 1, and 0 marks an empty slot that ends the search.
// The loop always meets an empty slot because palette_hash_ensure keeps the table at most half
// full.
int32_t palette_hash_probe(const Chunk *c, const CellDesc &d, uint64_t h) {
    uint32_t mask = c->palette_hash_capacity - 1;
    for (uint32_t slot = (uint32_t)h & mask;; slot = (slot + 1) & mask) {
        uint32_t value = c->palette_hash[slot];
        if (value == 0) return -1;
        if (desc_equal(c->head.palette[value - 1], d)) return (int32_t)(value - 1);
    }
}

// Adds entry `index` to the index; the descriptor must not be in it yet.
void palette_hash_insert(Chunk *c, uint32_t index, uint64_t h) {
    uint32_t mask = c->palette_hash_capacity - 1;
    uint32_t slot = (uint32_t)h & mask;
    while (c->palette_hash[slot]) slot = (slot + 1) & mask;
    c->palette_hash[slot] = (uint16_t)(index + 1);
}

// palette_indexed set to 0 makes the next palette_hash_ensure rebuild the index from the first
// entry.
void palette_hash_reset(Chunk *c) {
    mem_free_q(c->palette_hash);
    c->palette_hash = nullptr;
    c->palette_hash_capacity = 0;
    c->palette_indexed = 0;
}

// Brings the hash index up to the palette (at most half full, the first of
// equal descriptors only). False when it cannot be allocated: callers scan.
bool palette_hash_ensure(Chunk *c) {
    // Grows the table when the palette would fill more than half of it: 40 entries need 80 slots,
    // bit_ceil gives 128, above the 64 minimum.
    if (c->palette_hash_capacity < 2 * c->head.palette_count) {
        uint32_t cap = std::max(PALETTE_HASH_MIN_CAPACITY, std::bit_ceil(2 * c->head.palette_count));
        auto *table = (uint16_t *)mem_calloc_q(cap, sizeof(uint16_t));
        if (!table) return false;
        // The old table is freed only after the new one is allocated, so a failed allocation
        // leaves the old index usable; reset also zeroes palette_indexed, so every entry is
        // re-added below.
        palette_hash_reset(c);
        c->palette_hash = table;
        c->palette_hash_capacity = cap;
    }
    for (uint32_t i = c->palette_indexed; i < c->head.palette_count; i++) {
        uint64_t h = desc_hash(c->head.palette[i]);
        // An entry equal to one already indexed is skipped, so a probe returns the lowest index,
        // matching palette_find_linear.
        if (palette_hash_probe(c, c->head.palette[i], h) < 0) palette_hash_insert(c, i, h);
    }
    c->palette_indexed = c->head.palette_count;
    return true;
}

int32_t palette_find(Chunk *c, const CellDesc &d, uint64_t h) {
    // Small palettes, and any palette whose index cannot be allocated, are scanned linearly, so
    // the result does not depend on the hash index existing.
    if (c->head.palette_count <= PALETTE_SCAN_MAX || !palette_hash_ensure(c)) return palette_find_linear(c, d);
    return palette_hash_probe(c, d, h);
}

// Makes the palette private with room for `need` entries (growth: twice the
// count, 4 when empty, at most 65535).
bool palette_reserve(Chunk *c, uint32_t need) {
    // Growth goes to twice the count, at least 4 and at least need, capped at CHUNK_PALETTE_MAX:
    // count 5, capacity 5, need 6 gives 10.
    uint32_t cap = std::max(c->head.palette_count, c->palette_capacity);
    if (need > cap) cap = std::min(std::max({2 * c->head.palette_count, 4u, need}), CHUNK_PALETTE_MAX);
    // A shared palette is copied even when no growth is needed, because writing into it would
    // change it for every other holder.
    if (!shared_is_private(c->head.palette)) {
        auto *copy = (CellDesc *)shared_alloc((size_t)cap * sizeof(CellDesc), false);
        if (!copy) return false;
        // Only the live entries are copied; slots past the count are filled by palette_intern
        // before they are read.
        std::memcpy(copy, c->head.palette, (size_t)c->head.palette_count * sizeof(CellDesc));
        shared_release(c->head.palette);
        c->head.palette = copy;
        c->palette_capacity = cap;
    } else if (cap > c->palette_capacity) {
        void *bigger = shared_resize(c->head.palette, (size_t)cap * sizeof(CellDesc));
        if (!bigger) return false;
        c->head.palette = (CellDesc *)bigger;
        c->palette_capacity = cap;
    }
    return true;
}

// Index of the first entry equal to `d`, appended when missing; -1 when the
// palette is full or memory fails.
int32_t palette_intern(Chunk *c, const CellDesc &d) {
    // The hash is computed once and used both for the lookup and for adding a new entry to the
    // index.
    uint64_t h = desc_hash(d);
    int32_t found = palette_find(c, d, h);
    if (found >= 0) return found;
    uint32_t k = c->head.palette_count;
    // A full palette or a failed reservation returns -1 with the palette unchanged.
    if (k >= CHUNK_PALETTE_MAX || !palette_reserve(c, k + 1)) return -1;
    CellDesc &slot = c->head.palette[k];
    // Zeroing the whole slot first leaves the strata past strata_count and any padding zero
    // instead of stale bytes.
    std::memset(&slot, 0, sizeof slot);
    slot.word = d.word;
    slot.strata_count = d.strata_count;
    std::memcpy(slot.strata, d.strata, d.strata_count * sizeof(Stratum));
    c->head.palette_count = k + 1;
    // The new entry is indexed right away only when the index already covers every earlier entry
    // and still has room at half load; otherwise the next palette_hash_ensure adds it.
    if (c->palette_hash && c->palette_indexed == k && c->palette_hash_capacity >= 2 * (k + 1)) {
        palette_hash_insert(c, k, h);
        c->palette_indexed = k + 1;
    }
    return (int32_t)k;
}

// Takes back entries appended since the palette had `count` entries (used
// when a write fails after interning).
void palette_rollback(Chunk *c, uint32_t count) {
    // Only the count shrinks; entries past it stay in the buffer and are overwritten by the next
    // intern.
    if (c->head.palette_count <= count) return;
    c->head.palette_count = count;
    // Linear probing cannot delete a single entry, so an index that already holds a removed entry
    // is dropped entirely and rebuilt when next needed.
    if (c->palette_indexed > count) palette_hash_reset(c);
}

// The strata are left unset; with strata_count 0, equality, hashing and intern never read them.
CellDesc desc_of_word(BlockWord word) {
    CellDesc d;
    d.word = word;
    d.strata_count = 0;
    return d;
}

} // namespace

// -- Cells buffer -------------------------------------------------------------------

namespace {

// Makes the cells array private, allocating a zeroed one (every cell entry
// 0) for a uniform chunk.
bool cells_private(Chunk *c) {
    // The new buffer is zeroed, so every cell reads entry 0, exactly as the uniform chunk did.
    if (!c->head.cells) {
        c->head.cells = (uint16_t *)shared_alloc(CHUNK_CELLS * sizeof(uint16_t), true);
        return c->head.cells != nullptr;
    }
    if (shared_is_private(c->head.cells)) return true;
    auto *copy = (uint16_t *)shared_alloc(CHUNK_CELLS * sizeof(uint16_t), false);
    if (!copy) return false;
    std::memcpy(copy, c->head.cells, CHUNK_CELLS * sizeof(uint16_t));
    shared_release(c->head.cells);
    c->head.cells = copy;
    return true;
}

// Gives cell `index` the descriptor `d`; the chunk unchanged on failure.
bool desc_store(Chunk *c, uint32_t index, const CellDesc &d) {
    // Remembers the palette size so an entry appended by the intern can be taken back if the cells
    // write fails.
    uint32_t old_count = c->head.palette_count;
    int32_t entry = palette_intern(c, d);
    if (entry < 0) return false;
    // A cell that already reads the entry needs no write, and then neither the cells buffer is
    // unshared nor the change counter bumped; a uniform chunk reads entry 0 everywhere.
    if (c->head.cells ? c->head.cells[index] == entry : entry == 0) return true;
    if (!cells_private(c)) {
        // Without this rollback a failed write would still leave a new, unused palette entry
        // behind.
        palette_rollback(c, old_count);
        return false;
    }
    c->head.cells[index] = (uint16_t)entry;
    c->change_counter++;
    return true;
}

// True when some cell of the box reads another entry than `entry`.
bool box_differs(const Chunk *c, int x0, int y0, int z0, int x1, int y1, int z1, uint32_t entry) {
    // In a uniform chunk every cell reads entry 0, so the box differs exactly when the entry is
    // not 0.
    if (!c->head.cells) return entry != 0;
    for (int y = y0; y < y1; y++)
        for (int z = z0; z < z1; z++) {
            // Cells adjacent in x are consecutive in the buffer, so each row of the box is scanned
            // from its x = 0 base.
            const uint16_t *row = c->head.cells + chunk_cell_index(0, y, z);
            for (int x = x0; x < x1; x++)
                if (row[x] != entry) return true;
        }
    return false;
}

} // namespace

// -- Whole chunk ---------------------------------------------------------------------

Chunk *chunk_internal::chunk_alloc(ChunkPos pos, uint32_t palette_capacity) {
    // nothrow new returns null on failure rather than throwing, and this function reports that as
    // null.
    Chunk *c = new (std::nothrow) Chunk;
    if (!c) return nullptr;
    c->pos = pos;
    // The requested capacity is clamped to 1..CHUNK_PALETTE_MAX, so at least entry 0 always has
    // room.
    palette_capacity = std::clamp(palette_capacity, 1u, CHUNK_PALETTE_MAX);
    // The palette is zeroed, so entry 0 starts as the all-zero descriptor, and with no cells
    // buffer every cell reads it.
    c->head.palette = (CellDesc *)shared_alloc((size_t)palette_capacity * sizeof(CellDesc), true);
    if (!c->head.palette) {
        delete c;
        return nullptr;
    }
    c->head.palette_count = 1;
    c->palette_capacity = palette_capacity;
    return c;
}

// Starts uniform, with room for 4 palette entries before the first growth.
Chunk *chunk_create(ChunkPos pos) { return chunk_alloc(pos, 4); }

void chunk_destroy(Chunk *chunk) {
    if (!chunk) return;
    // The snapshot is detached under the snapshot lock before anything is freed, then handed to
    // the registered release function.
    if (ChunkSnapshot *snapshot = chunk_snapshot_exchange(chunk, nullptr)) {
        if (auto release = g_snapshot_release.load(std::memory_order_acquire)) release(snapshot);
    }
    // Shared buffers are released by reference count, while the entities array and hash index
    // belong to this chunk alone and are freed directly.
    shared_release(chunk->head.palette);
    shared_release(chunk->head.cells);
    shared_release(chunk->dynamics);
    shared_release(chunk->gases);
    shared_release(chunk->blob);
    // Each instance goes through block_entity_instance_free so typed instances reach their type's
    // destroy callback.
    for (uint32_t i = 0; i < chunk->entity_count; i++)
        block_entity_instance_free(chunk->entities[i].type_id, chunk->entities[i].instance);
    mem_free_q(chunk->entities);
    mem_free_q(chunk->palette_hash);
    delete chunk;
}

// A null chunk yields position 0, 0, 0.
ChunkPos chunk_pos_get(const Chunk *chunk) { return chunk ? chunk->pos : ChunkPos{0, 0, 0}; }

uint32_t chunk_palette_count(const Chunk *chunk) { return chunk ? chunk->head.palette_count : 0; }

// Copies the descriptor out, so the caller holds no pointer into a palette that may be
// reallocated.
bool chunk_palette_at(const Chunk *chunk, uint32_t index, CellDesc *out) {
    if (!chunk || !out || index >= chunk->head.palette_count) return false;
    *out = chunk->head.palette[index];
    return true;
}

// Returns the raw stored entry, not clamped the way cell_entry does; a uniform chunk or an
// out-of-range index gives 0.
uint16_t chunk_cell_palette_index(const Chunk *chunk, uint32_t index) {
    if (!chunk || !chunk->head.cells || index > CHUNK_CELL_INDEX_MAX) return 0;
    return chunk->head.cells[index];
}

// Uniform means no cells buffer; the palette may still hold more than one entry.
bool chunk_is_uniform(const Chunk *chunk) { return chunk && !chunk->head.cells; }

// -- Cells -----------------------------------------------------------------------------

bool chunk_cell_desc_get(const Chunk *chunk, uint32_t index, CellDesc *out) {
    // Reads through cell_entry, so a uniform chunk gives palette entry 0 for every cell.
    if (!chunk || !out || index > CHUNK_CELL_INDEX_MAX) return false;
    *out = chunk->head.palette[cell_entry(chunk, index)];
    return true;
}

// Changes only the block word; strata survive where that makes sense.
bool chunk_block_set_index(Chunk *chunk, uint32_t index, BlockWord word) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return false;
    // The reference points into the palette, which desc_store may reallocate, so it is used only
    // before desc_store is called.
    const CellDesc &current = chunk->head.palette[cell_entry(chunk, index)];
    // A cell without strata, or a word with block id 0, gets a bare descriptor; otherwise the
    // current strata are kept and only the word is replaced, so setting stone on a cell with two
    // strata keeps both.
    if (current.strata_count == 0 || block_word_block_id(word) == 0) return desc_store(chunk, index, desc_of_word(word));
    CellDesc d = current;
    d.word = word;
    return desc_store(chunk, index, d);
}

bool chunk_block_set(Chunk *chunk, int x, int y, int z, BlockWord word) {
    if (!coords_ok(x, y, z)) return false;
    return chunk_block_set_index(chunk, chunk_cell_index(x, y, z), word);
}

// A strata count above CHUNK_STRATA_MAX is clamped rather than refused, so the surplus strata are
// dropped.
bool chunk_cell_desc_set(Chunk *chunk, uint32_t index, const CellDesc *desc) {
    if (!chunk || !desc || index > CHUNK_CELL_INDEX_MAX) return false;
    CellDesc d = *desc;
    if (d.strata_count > CHUNK_STRATA_MAX) d.strata_count = CHUNK_STRATA_MAX;
    return desc_store(chunk, index, d);
}

// Replaces every void cell, meaning block 0 with no strata, by the given word.
bool chunk_void_fill(Chunk *chunk, BlockWord word) {
    if (!chunk) return false;
    // A word with block id 0 would make cells void again, so there is nothing to do.
    if (block_word_block_id(word) == 0) return true;
    if (!chunk->head.cells) {
        // Entry 0 not void means no cell of this uniform chunk is void.
        if (!desc_is_void(chunk->head.palette[0])) return true;
        // Reserving the current count adds no room; it only makes the palette private before entry
        // 0 is written in place.
        if (!palette_reserve(chunk, chunk->head.palette_count)) return false;
        std::memset(&chunk->head.palette[0], 0, sizeof(CellDesc));
        chunk->head.palette[0].word = word;
        // Entry 0's descriptor changed, so its place in the hash index is stale and the whole
        // index is dropped.
        palette_hash_reset(chunk);
        chunk->change_counter++;
        return true;
    }
    uint32_t old_count = chunk->head.palette_count;
    // One zeroed flag per palette entry, so each cell's test is a single table lookup.
    auto *is_void = (uint8_t *)mem_calloc_q(old_count + 1, 1);
    if (!is_void) return false;
    bool any = false;
    for (uint32_t i = 0; i < old_count; i++) any |= (is_void[i] = desc_is_void(chunk->head.palette[i]));
    // An entry is interned only when some palette entry is void; the word has a non-zero block id,
    // so the interned entry is never void itself.
    int32_t entry = any ? palette_intern(chunk, desc_of_word(word)) : -1;
    bool ok = !any || entry >= 0;
    bool changed = false;
    for (uint32_t i = 0; ok && any && i < CHUNK_CELLS; i++) {
        if (!is_void[chunk->head.cells[i]]) continue;
        // The cells buffer is made private on the first void cell; if that fails no cell has been
        // written yet, so the rollback below leaves the chunk unchanged.
        if (!changed && !(changed = cells_private(chunk))) ok = false;
        else chunk->head.cells[i] = (uint16_t)entry;
    }
    mem_free_q(is_void);
    if (!ok) {
        palette_rollback(chunk, old_count);
        return false;
    }
    // The counter moves only when a cell was written; if no cell read a void entry, the interned
    // entry still stays in the palette.
    if (changed) chunk->change_counter++;
    return true;
}

bool chunk_strata_get(const Chunk *chunk, uint32_t index, ChunkStrata *out) {
    if (!chunk || !out || index > CHUNK_CELL_INDEX_MAX) return false;
    const CellDesc &d = chunk->head.palette[cell_entry(chunk, index)];
    // A cell without strata reports false and leaves *out untouched.
    if (d.strata_count == 0) return false;
    out->index = index;
    out->count = d.strata_count;
    std::memcpy(out->strata, d.strata, d.strata_count * sizeof(Stratum));
    return true;
}

bool chunk_strata_set(Chunk *chunk, uint32_t index, const Stratum *strata, uint32_t count) {
    // Null strata are accepted only with count 0, which clears the cell's strata while keeping its
    // word.
    if (!chunk || index > CHUNK_CELL_INDEX_MAX || (!strata && count > 0)) return false;
    CellDesc d = chunk->head.palette[cell_entry(chunk, index)];
    // A count above CHUNK_STRATA_MAX is clamped, so only the first strata are stored.
    d.strata_count = (uint8_t)std::min(count, CHUNK_STRATA_MAX);
    if (d.strata_count) std::memcpy(d.strata, strata, d.strata_count * sizeof(Stratum));
    return desc_store(chunk, index, d);
}

// -- Bulk cell writes ----------------------------------------------------------------------

int32_t chunk_palette_intern(Chunk *chunk, const CellDesc *desc) {
    if (!chunk || !desc) return -1;
    CellDesc d = *desc;
    if (d.strata_count > CHUNK_STRATA_MAX) d.strata_count = CHUNK_STRATA_MAX;
    return palette_intern(chunk, d);
}

int32_t chunk_palette_intern_word(Chunk *chunk, BlockWord word) {
    if (!chunk) return -1;
    return palette_intern(chunk, desc_of_word(word));
}

bool chunk_box_fill(Chunk *chunk, int x0, int y0, int z0, int x1, int y1, int z1, uint16_t palette_index) {
    if (!chunk || palette_index >= chunk->head.palette_count) return false;
    // Boxes are half-open: x0 <= x < x1 on each axis, with bounds in 0..CHUNK_SIZE.
    auto range_ok = [](int lo, int hi) { return lo >= 0 && lo <= hi && hi <= CHUNK_SIZE; };
    if (!range_ok(x0, x1) || !range_ok(y0, y1) || !range_ok(z0, z1)) return false;
    // An empty box is a successful no-op.
    if (x0 == x1 || y0 == y1 || z0 == z1) return true;
    // Filling a box that already holds the entry would unshare the cells and bump the counter for
    // nothing, so it returns early.
    if (!box_differs(chunk, x0, y0, z0, x1, y1, z1, palette_index)) return true;
    if (!cells_private(chunk)) return false;
    for (int y = y0; y < y1; y++)
        for (int z = z0; z < z1; z++) {
            uint16_t *row = chunk->head.cells + chunk_cell_index(0, y, z);
            std::fill(row + x0, row + x1, palette_index);
        }
    chunk->change_counter++;
    return true;
}

bool chunk_column_fill(Chunk *chunk, int x, int z, int y_begin, int y_end, uint16_t palette_index) {
    // The coordinates are checked here, before x + 1 and z + 1 are formed, so those sums cannot
    // overflow.
    if ((uint32_t)x >= 64 || (uint32_t)z >= 64) return false;
    return chunk_box_fill(chunk, x, y_begin, z, x + 1, y_end, z + 1, palette_index);
}

bool chunk_column_write(Chunk *chunk, int x, int z, const uint16_t indices[CHUNK_SIZE]) {
    if (!chunk || !indices || (uint32_t)x >= 64 || (uint32_t)z >= 64) return false;
    uint32_t base = chunk_cell_index(x, 0, z);
    bool differs = false;
    for (int y = 0; y < CHUNK_SIZE; y++) {
        // Every index is checked before any write, so a bad index returns false with the column
        // unchanged.
        if (indices[y] >= chunk->head.palette_count) return false;
        // Shifting y by 12 steps one layer up, so a column's cells are 4096 apart in the buffer.
        differs |= cell_entry(chunk, base + ((uint32_t)y << 12)) != indices[y];
    }
    if (!differs) return true;
    if (!cells_private(chunk)) return false;
    for (int y = 0; y < CHUNK_SIZE; y++) chunk->head.cells[base + ((uint32_t)y << 12)] = indices[y];
    chunk->change_counter++;
    return true;
}

// Drops the cells buffer when every cell reads entry 0; the result reads the same, so the change
// counter is not bumped.
bool chunk_cells_compact(Chunk *chunk) {
    if (!chunk) return false;
    if (!chunk->head.cells) return true;
    for (uint32_t i = 0; i < CHUNK_CELLS; i++)
        if (cell_entry(chunk, i) != 0) return false;
    shared_release(chunk->head.cells);
    chunk->head.cells = nullptr;
    return true;
}

// Raw pointers that stay valid only until the next write to the chunk, which may copy or
// reallocate the buffer.
const CellDesc *chunk_palette_data(const Chunk *chunk) { return chunk ? chunk->head.palette : nullptr; }
const uint16_t *chunk_cells_data(const Chunk *chunk) { return chunk ? chunk->head.cells : nullptr; }

// -- Dynamics ---------------------------------------------------------------------------------

namespace {

bool dyn_private(Chunk *c, uint32_t need) {
    return array_private(c->dynamics, c->dynamics_count, c->dynamics_capacity, need);
}

// The entry at `index`, made private, or null (no entry, or memory failed).
DynamicsEntry *dyn_entry_private(Chunk *c, uint32_t index) {
    uint32_t pos;
    if (!c || index > CHUNK_CELL_INDEX_MAX || !find(c->dynamics, c->dynamics_count, index, &pos)) return nullptr;
    if (!dyn_private(c, c->dynamics_count)) return nullptr;
    return &c->dynamics[pos];
}

void dyn_remove(Chunk *c, uint32_t pos) {
    // The counts drop before the erase; callers have already made the array private.
    tier_counts_add(c, c->dynamics[pos].tiers, -1);
    array_erase(c->dynamics, c->dynamics_count, pos);
}

uint8_t tiers_or_default(uint8_t tiers) {
    // Bits outside CHUNK_TIERS_ALL are dropped, and no tier at all defaults to TIER_1 | TIER_2.
    tiers &= CHUNK_TIERS_ALL;
    return tiers ? tiers : CHUNK_TIER_1 | CHUNK_TIER_2;
}

} // namespace

bool chunk_dynamics_wake(Chunk *chunk, uint32_t index, float temperature, float second, uint8_t tiers) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return false;
    tiers = tiers_or_default(tiers);
    uint32_t pos;
    bool found = find(chunk->dynamics, chunk->dynamics_count, index, &pos);
    // Room for one more is reserved only when a new entry will be inserted.
    if (!dyn_private(chunk, chunk->dynamics_count + (found ? 0 : 1))) return false;
    if (found) {
        DynamicsEntry &e = chunk->dynamics[pos];
        // Only tiers the entry lacked are counted: an entry with TIER_1 woken with TIER_1 | TIER_2
        // bumps only the TIER_2 count.
        tier_counts_add(chunk, tiers & ~e.tiers, 1);
        e.temperature = temperature;
        e.second = second;
        // Tiers are only ever added here; latent, burn, wet and fall keep their values.
        e.tiers |= tiers;
    } else {
        // A new entry starts zeroed apart from the fields set below.
        DynamicsEntry e{};
        e.index = index;
        e.temperature = temperature;
        e.second = second;
        e.tiers = tiers;
        // pos is the insertion point from find, so the array stays sorted by cell index.
        array_insert(chunk->dynamics, chunk->dynamics_count, pos, e);
        tier_counts_add(chunk, tiers, 1);
    }
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_set(Chunk *chunk, uint32_t index, float temperature, float second) {
    return chunk_dynamics_wake(chunk, index, temperature, second, CHUNK_TIER_1 | CHUNK_TIER_2);
}

bool chunk_dynamics_set_latent(Chunk *chunk, uint32_t index, float latent) {
    // Works only on an existing entry; a cell without one returns false and no entry is created.
    DynamicsEntry *e = dyn_entry_private(chunk, index);
    if (!e) return false;
    e->latent = latent;
    chunk->change_counter++;
    return true;
}

// Writing glow_sent does not bump the change counter.
bool chunk_dynamics_glow_sent_set(Chunk *chunk, uint32_t index, uint8_t glow) {
    DynamicsEntry *e = dyn_entry_private(chunk, index);
    if (!e) return false;
    e->glow_sent = glow;
    return true;
}

// Like glow_sent, the fall bytes change without bumping the change counter.
bool chunk_dynamics_fall_set(Chunk *chunk, uint32_t index, uint8_t a, uint8_t b) {
    DynamicsEntry *e = dyn_entry_private(chunk, index);
    if (!e) return false;
    e->fall[0] = a;
    e->fall[1] = b;
    return true;
}

bool chunk_dynamics_set_burn(Chunk *chunk, uint32_t index, uint16_t burn_id, float burn_time) {
    DynamicsEntry *e = dyn_entry_private(chunk, index);
    if (!e) return false;
    e->burn_id = burn_id;
    // burn_id 0 forces burn_time to 0.
    e->burn_time = burn_id ? burn_time : 0.0f;
    chunk->change_counter++;
    return true;
}

// An entry stays while it has either tier bits or a non-zero wet value.
bool chunk_dynamics_set_wet(Chunk *chunk, uint32_t index, uint16_t wet) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return false;
    uint32_t pos;
    if (find(chunk->dynamics, chunk->dynamics_count, index, &pos)) {
        // An unchanged value returns without unsharing the array or bumping the counter.
        if (chunk->dynamics[pos].wet == wet) return true;
        if (!dyn_private(chunk, chunk->dynamics_count)) return false;
        chunk->dynamics[pos].wet = wet;
        // The entry's tiers are 0, so removing it changes no tier count.
        if (wet == 0 && chunk->dynamics[pos].tiers == 0) dyn_remove(chunk, pos);
    } else {
        // Setting wet 0 on a cell with no entry changes nothing.
        if (wet == 0) return true;
        if (!dyn_private(chunk, chunk->dynamics_count + 1)) return false;
        DynamicsEntry e{};
        e.index = index;
        e.wet = wet;
        // The new entry has no tier bits, so the tier counts are unaffected.
        array_insert(chunk->dynamics, chunk->dynamics_count, pos, e);
    }
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_clear(Chunk *chunk, uint32_t index) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return false;
    uint32_t pos;
    // A cell without an entry is already clear and counts as success.
    if (!find(chunk->dynamics, chunk->dynamics_count, index, &pos)) return true;
    if (!dyn_private(chunk, chunk->dynamics_count)) return false;
    dyn_remove(chunk, pos);
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_tier_clear(Chunk *chunk, uint32_t index, uint8_t tiers) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return false;
    uint32_t pos;
    if (!find(chunk->dynamics, chunk->dynamics_count, index, &pos)) return true;
    // Only bits the entry really carries are cleared and counted: an entry with TIER_1, asked to
    // clear TIER_1 | TIER_4, lowers only the TIER_1 count.
    uint8_t cleared = chunk->dynamics[pos].tiers & tiers & CHUNK_TIERS_ALL;
    if (!cleared) return true;
    if (!dyn_private(chunk, chunk->dynamics_count)) return false;
    DynamicsEntry &e = chunk->dynamics[pos];
    tier_counts_add(chunk, cleared, -1);
    e.tiers &= (uint8_t)~cleared;
    // The entry goes when neither tiers nor wet keep it alive.
    if (e.tiers == 0 && e.wet == 0) array_erase(chunk->dynamics, chunk->dynamics_count, pos);
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_tier_clear_mask(Chunk *chunk, const uint64_t *bitset, uint8_t tiers) {
    if (!chunk || !bitset) return false;
    tiers &= CHUNK_TIERS_ALL;
    if (!tiers) return true;
    bool any = false;
    // This first pass only reads, so a mask that matches no entry never unshares the array.
    for (uint32_t i = 0; i < chunk->dynamics_count && !any; i++)
        any = (chunk->dynamics[i].tiers & tiers) && bitset_has(bitset, chunk->dynamics[i].index);
    if (!any) return true;
    if (!dyn_private(chunk, chunk->dynamics_count)) return false;
    uint32_t kept = 0;
    // Compacts in place: kept never passes i, so each entry is read before its slot can be
    // overwritten, and the order is preserved.
    for (uint32_t i = 0; i < chunk->dynamics_count; i++) {
        DynamicsEntry e = chunk->dynamics[i];
        uint8_t cleared = e.tiers & tiers;
        if (cleared && bitset_has(bitset, e.index)) {
            tier_counts_add(chunk, cleared, -1);
            e.tiers &= (uint8_t)~cleared;
            if (e.tiers == 0 && e.wet == 0) continue;
        }
        chunk->dynamics[kept++] = e;
    }
    chunk->dynamics_count = kept;
    chunk->change_counter++;
    return true;
}

// Wakes every cell set in the bitset, creating entries where none exist, in one pass over the
// array.
bool chunk_dynamics_wake_mask(Chunk *chunk, const uint64_t *bitset, uint8_t tiers) {
    if (!chunk || !bitset) return false;
    tiers = tiers_or_default(tiers);
    uint32_t set_bits = 0;
    for (uint32_t w = 0; w < CHUNK_BITSET_WORDS; w++) set_bits += (uint32_t)std::popcount(bitset[w]);
    if (set_bits == 0) return true;
    uint32_t inside = 0;
    for (uint32_t i = 0; i < chunk->dynamics_count; i++) inside += bitset_has(bitset, chunk->dynamics[i].index);
    // Set bits plus existing entries, minus the existing entries inside the mask that are merged
    // rather than added: entries at 5, 10, 20 and bits 10, 30 give 2 + 3 - 1 = 4.
    uint32_t new_count = set_bits + chunk->dynamics_count - inside;
    if (!dyn_private(chunk, new_count)) return false;

    // Backward merge: walk the set bits from the highest down, moving larger
    // existing entries up to their final place.
    DynamicsEntry *items = chunk->dynamics;
    // Signed 64-bit positions let -1 mean the existing entries are used up.
    int64_t read = (int64_t)chunk->dynamics_count - 1, write = (int64_t)new_count - 1;
    for (int32_t w = CHUNK_BITSET_WORDS - 1; w >= 0; w--) {
        uint64_t bits = bitset[w];
        while (bits) {
            // Bits are taken from the highest down, so cell indices come in descending order to
            // match the backward merge.
            int bit = 63 - std::countl_zero(bits);
            bits &= ~(1ull << bit);
            uint32_t index = ((uint32_t)w << 6) | (uint32_t)bit;
            while (read >= 0 && items[read].index > index) items[write--] = items[read--];
            DynamicsEntry e{};
            if (read >= 0 && items[read].index == index) e = items[read--];
            else e.index = index;
            // Only newly set tiers are counted, as in chunk_dynamics_wake.
            tier_counts_add(chunk, tiers & ~e.tiers, 1);
            e.tiers |= tiers;
            items[write--] = e;
        }
    }
    // After the last bit write equals read, so entries below the lowest set bit are already in
    // their final slots and need no move.
    chunk->dynamics_count = new_count;
    chunk->change_counter++;
    return true;
}

bool chunk_dynamics_get(const Chunk *chunk, uint32_t index, DynamicsEntry *out) {
    uint32_t pos;
    // The entry is copied out, so no pointer into the shared array escapes.
    if (!chunk || !out || !find(chunk->dynamics, chunk->dynamics_count, index, &pos)) return false;
    *out = chunk->dynamics[pos];
    return true;
}

uint32_t chunk_dynamics_count(const Chunk *chunk) { return chunk ? chunk->dynamics_count : 0; }

bool chunk_dynamics_at(const Chunk *chunk, uint32_t i, DynamicsEntry *out) {
    if (!chunk || !out || i >= chunk->dynamics_count) return false;
    *out = chunk->dynamics[i];
    return true;
}

// Sums the counter of each requested tier, so an entry carrying two requested tiers counts twice.
uint32_t chunk_dynamics_tier_count(const Chunk *chunk, uint8_t tiers) {
    if (!chunk) return 0;
    uint32_t sum = 0;
    for (int k = 0; k < 3; k++)
        if (tiers & (1u << k)) sum += (uint32_t)chunk->tier_counts[k];
    return sum;
}

uint32_t chunk_dynamics_tier_cursor_get(const Chunk *chunk, uint8_t tiers) {
    // With several tiers given, the first in tier_slot order decides which cursor is read.
    int k = tier_slot(tiers);
    return chunk && k >= 0 ? chunk->tier_cursors[k] : 0;
}

// Writes every requested tier's cursor, unlike the getter, which reads one.
void chunk_dynamics_tier_cursor_set(Chunk *chunk, uint8_t tiers, uint32_t cursor) {
    if (!chunk) return;
    for (int k = 0; k < 3; k++)
        if (tiers & (1u << k)) chunk->tier_cursors[k] = cursor;
}

// Same slot choice as the cursor getter.
uint64_t chunk_dynamics_tier_stamp_get(const Chunk *chunk, uint8_t tiers) {
    int k = tier_slot(tiers);
    return chunk && k >= 0 ? chunk->tier_stamps[k] : 0;
}

void chunk_dynamics_tier_stamp_set(Chunk *chunk, uint8_t tiers, uint64_t stamp) {
    if (!chunk) return;
    for (int k = 0; k < 3; k++)
        if (tiers & (1u << k)) chunk->tier_stamps[k] = stamp;
}

// -- Gases --------------------------------------------------------------------------------------

namespace {

// Orders by gas id, then by phase, giving at most one entry per id and phase pair.
bool gas_less(const GasEntry &a, const GasEntry &b) {
    return a.gas_id != b.gas_id ? a.gas_id < b.gas_id : a.phase < b.phase;
}

} // namespace

// Builds a sorted, merged list from arbitrary input by insertion sort: empty entries are dropped,
// phases above BLOCK_PHASE_GAS are clamped, equal pairs are summed and the tail is zeroed.
bool chunk_internal::gas_list_build(const GasEntry *in, uint32_t n, GasEntry out[CHUNK_GASES_MAX], uint8_t *count) {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; i++) {
        GasEntry g = in[i];
        if (g.gas_id == 0 || g.quantity == 0) continue;
        if (g.phase > BLOCK_PHASE_GAS) g.phase = BLOCK_PHASE_GAS;
        uint32_t pos = 0;
        while (pos < k && gas_less(out[pos], g)) pos++;
        if (pos < k && out[pos].gas_id == g.gas_id && out[pos].phase == g.phase) {
            // Merged quantities saturate: 60000 plus 10000 gives 65535.
            out[pos].quantity = (uint16_t)std::min<uint32_t>(65535u, (uint32_t)out[pos].quantity + g.quantity);
            continue;
        }
        // More distinct pairs than CHUNK_GASES_MAX fail the whole build, and *count is left unset.
        if (k == CHUNK_GASES_MAX) return false;
        std::memmove(out + pos + 1, out + pos, (k - pos) * sizeof(GasEntry));
        out[pos] = GasEntry{g.gas_id, g.quantity, g.phase};
        k++;
    }
    for (uint32_t i = k; i < CHUNK_GASES_MAX; i++) out[i] = GasEntry{0, 0, 0};
    *count = (uint8_t)k;
    return true;
}

namespace {

bool gas_private(Chunk *c, uint32_t need) { return array_private(c->gases, c->gas_count, c->gas_capacity, need); }

// Compares only the first count entries; stored lists are zero-filled past them.
bool gas_list_same(const GasRecord &r, const GasEntry *list, uint8_t count) {
    if (r.gas_count != count) return false;
    for (uint32_t i = 0; i < count; i++) {
        const GasEntry &a = r.gases[i], &b = list[i];
        if (a.gas_id != b.gas_id || a.quantity != b.quantity || a.phase != b.phase) return false;
    }
    return true;
}

} // namespace

bool chunk_gas_set(Chunk *chunk, uint32_t index, const GasEntry *entries, uint32_t n) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX || (!entries && n > 0)) return false;
    GasEntry list[CHUNK_GASES_MAX];
    uint8_t count = 0;
    if (!gas_list_build(entries, n, list, &count)) return false;
    uint32_t pos;
    bool found = find(chunk->gases, chunk->gas_count, index, &pos);
    // An empty list removes the cell's record; a missing record, or one holding no gases, is left
    // as it is.
    if (count == 0) {
        if (!found || chunk->gases[pos].gas_count == 0) return true;
        if (!gas_private(chunk, chunk->gas_count)) return false;
        array_erase(chunk->gases, chunk->gas_count, pos);
    } else if (found) {
        // An identical list returns early, so the array is not unshared and the counter is not
        // bumped.
        if (gas_list_same(chunk->gases[pos], list, count)) return true;
        if (!gas_private(chunk, chunk->gas_count)) return false;
        chunk->gases[pos].gas_count = count;
        // Copying the full list, including its zeroed tail, keeps unused slots zero for later
        // comparisons.
        std::memcpy(chunk->gases[pos].gases, list, sizeof list);
    } else {
        if (!gas_private(chunk, chunk->gas_count + 1)) return false;
        GasRecord r{};
        r.index = index;
        r.gas_count = count;
        std::memcpy(r.gases, list, sizeof list);
        array_insert(chunk->gases, chunk->gas_count, pos, r);
    }
    chunk->change_counter++;
    return true;
}

// A record stays while it holds gases or non-zero flags, mirroring chunk_dynamics_set_wet.
bool chunk_gas_flags_set(Chunk *chunk, uint32_t index, uint8_t flags) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return false;
    uint32_t pos;
    if (find(chunk->gases, chunk->gas_count, index, &pos)) {
        if (chunk->gases[pos].flags == flags) return true;
        if (!gas_private(chunk, chunk->gas_count)) return false;
        chunk->gases[pos].flags = flags;
        if (flags == 0 && chunk->gases[pos].gas_count == 0) array_erase(chunk->gases, chunk->gas_count, pos);
    } else {
        if (flags == 0) return true;
        if (!gas_private(chunk, chunk->gas_count + 1)) return false;
        GasRecord r{};
        r.index = index;
        r.flags = flags;
        array_insert(chunk->gases, chunk->gas_count, pos, r);
    }
    chunk->change_counter++;
    return true;
}

bool chunk_gas_get(const Chunk *chunk, uint32_t index, GasRecord *out) {
    uint32_t pos;
    if (!chunk || !out || !find(chunk->gases, chunk->gas_count, index, &pos)) return false;
    *out = chunk->gases[pos];
    return true;
}

uint32_t chunk_gas_count(const Chunk *chunk) { return chunk ? chunk->gas_count : 0; }

bool chunk_gas_at(const Chunk *chunk, uint32_t i, GasRecord *out) {
    if (!chunk || !out || i >= chunk->gas_count) return false;
    *out = chunk->gases[i];
    return true;
}

// -- Block entities ------------------------------------------------------------------------------

namespace {

// Text of 1..127 bytes (or, when `allow_empty`, null or empty).
bool entity_name_ok(const char *name, bool allow_empty) {
    // strnlen stops at CHUNK_BLOCK_ENTITY_NAME_MAX + 1, so an overlong name is rejected without
    // being read to its end.
    size_t length = name ? strnlen(name, CHUNK_BLOCK_ENTITY_NAME_MAX + 1) : 0;
    if (length == 0) return allow_empty;
    return length <= CHUNK_BLOCK_ENTITY_NAME_MAX;
}

// Both counters move together, so any entity change also counts as a chunk change.
void entity_changed(Chunk *c) {
    c->entity_revision++;
    c->change_counter++;
}

// Accepts only a pointer to a live slot of this chunk's array, on a slot boundary, so a pointer to
// another chunk's slot or into the middle of one is refused.
bool entity_slot_of(const Chunk *c, const BlockEntitySlot *slot) {
    auto p = (uintptr_t)slot, base = (uintptr_t)c->entities;
    return c->entities && p >= base && p < base + (uintptr_t)c->entity_count * sizeof(BlockEntitySlot) &&
           (p - base) % sizeof(BlockEntitySlot) == 0;
}

// The entities array is owned by the chunk alone, so it grows with a plain realloc, doubling from
// 4.
bool entities_reserve(Chunk *c, uint32_t need) {
    if (need <= c->entity_capacity) return true;
    uint32_t cap = c->entity_capacity ? c->entity_capacity : ENTITY_MIN_CAPACITY;
    while (cap < need) cap *= 2;
    void *bigger = mem_realloc_q(c->entities, (size_t)cap * sizeof(BlockEntitySlot));
    if (!bigger) return false;
    c->entities = (BlockEntitySlot *)bigger;
    c->entity_capacity = cap;
    return true;
}

} // namespace

// Takes ownership of the instance: on every failure it is freed before returning false.
bool chunk_block_entity_put(Chunk *chunk, const BlockEntitySlot *slot) {
    if (!slot) return false;
    BlockEntitySlot s = *slot;
    // A type name is required and a pattern is optional; an untyped slot that declares raw bytes
    // must carry an instance.
    bool valid = chunk && s.index <= CHUNK_CELL_INDEX_MAX && entity_name_ok(s.type_name, false) &&
                 entity_name_ok(s.multiblock_pattern, true) && (s.type_id != 0 || s.raw_length == 0 || s.instance);
    uint32_t pos = 0;
    bool found = valid && find(chunk->entities, chunk->entity_count, s.index, &pos);
    if (!valid || (!found && !entities_reserve(chunk, chunk->entity_count + 1))) {
        block_entity_instance_free(s.type_id, s.instance);
        return false;
    }
    // Normalises the slot: an empty pattern becomes null, rotation is kept to 0..3 and typed
    // entities drop raw_length.
    if (s.multiblock_pattern && !s.multiblock_pattern[0]) s.multiblock_pattern = nullptr;
    s.multiblock_rotation &= 3;
    if (s.type_id != 0) s.raw_length = 0;
    if (found) {
        BlockEntitySlot old = chunk->entities[pos];
        // The old slot's awake flag is taken off the count before its instance is freed and the
        // new slot's flag is added below.
        chunk->entity_awake_count -= old.awake;
        chunk->entities[pos] = s;
        block_entity_instance_free(old.type_id, old.instance);
    } else {
        array_insert(chunk->entities, chunk->entity_count, pos, s);
    }
    chunk->entity_awake_count += s.awake;
    entity_changed(chunk);
    return true;
}

// Unlike chunk_dynamics_clear, a cell without an entity returns false.
bool chunk_block_entity_remove(Chunk *chunk, uint32_t index) {
    uint32_t pos;
    if (!chunk || !find(chunk->entities, chunk->entity_count, index, &pos)) return false;
    BlockEntitySlot old = chunk->entities[pos];
    // The slot is erased before its instance is freed, so the array never holds a freed instance.
    array_erase(chunk->entities, chunk->entity_count, pos);
    chunk->entity_awake_count -= old.awake;
    block_entity_instance_free(old.type_id, old.instance);
    entity_changed(chunk);
    return true;
}

// Marks an entity as changed when its instance was modified in place, with no slot change.
bool chunk_block_entity_touch(Chunk *chunk, uint32_t index) {
    uint32_t pos;
    if (!chunk || !find(chunk->entities, chunk->entity_count, index, &pos)) return false;
    entity_changed(chunk);
    return true;
}

// The slot must come from chunk_block_entity_get or chunk_block_entity_at; a put or remove can
// move or shift the slots and invalidate it.
bool chunk_block_entity_awake_set(Chunk *chunk, BlockEntitySlot *slot, bool awake) {
    if (!chunk || !entity_slot_of(chunk, slot)) return false;
    // An unchanged flag returns early without bumping the revision.
    if (slot->awake == awake) return true;
    slot->awake = awake;
    if (awake) chunk->entity_awake_count++;
    else chunk->entity_awake_count--;
    entity_changed(chunk);
    return true;
}

// The pointer stays valid only until the next put or remove on this chunk.
BlockEntitySlot *chunk_block_entity_get(Chunk *chunk, uint32_t index) {
    uint32_t pos;
    if (!chunk || !find(chunk->entities, chunk->entity_count, index, &pos)) return nullptr;
    return &chunk->entities[pos];
}

uint32_t chunk_block_entity_count(const Chunk *chunk) { return chunk ? chunk->entity_count : 0; }
uint32_t chunk_block_entity_awake_count(const Chunk *chunk) { return chunk ? chunk->entity_awake_count : 0; }

BlockEntitySlot *chunk_block_entity_at(Chunk *chunk, uint32_t i) {
    if (!chunk || i >= chunk->entity_count) return nullptr;
    return &chunk->entities[i];
}

// -- Change tracking and snapshots ----------------------------------------------------------------

uint32_t chunk_change_counter_get(const Chunk *chunk) { return chunk ? chunk->change_counter : 0; }

// Bumps the counter for a change made outside these functions.
void chunk_touch(Chunk *chunk) {
    if (chunk) chunk->change_counter++;
}

uint32_t chunk_published_counter_get(const Chunk *chunk) { return chunk ? chunk->published_counter : 0; }

void chunk_published_counter_set(Chunk *chunk, uint32_t counter) {
    if (chunk) chunk->published_counter = counter;
}

uint32_t chunk_block_entity_revision_get(const Chunk *chunk) { return chunk ? chunk->entity_revision : 0; }
uint32_t chunk_block_entity_blob_revision_get(const Chunk *chunk) { return chunk ? chunk->blob_revision : 0; }
uint32_t chunk_block_entity_blob_length(const Chunk *chunk) { return chunk ? chunk->blob_length : 0; }

// Makes a copy that shares the palette, cells, dynamics, gases and blob by reference count; the
// first write through either chunk unshares the buffer it touches.
Chunk *chunk_share_copy(const Chunk *chunk) {
    if (!chunk) return nullptr;
    Chunk *copy = new (std::nothrow) Chunk;
    if (!copy) return nullptr;
    copy->pos = chunk->pos;
    shared_retain(chunk->head.palette);
    copy->head.palette = chunk->head.palette;
    // Capacity equal to count, so any growth of the copy also reallocates.
    copy->head.palette_count = copy->palette_capacity = chunk->head.palette_count;
    shared_retain(chunk->head.cells);
    copy->head.cells = chunk->head.cells;
    shared_retain(chunk->dynamics);
    copy->dynamics = chunk->dynamics;
    copy->dynamics_count = copy->dynamics_capacity = chunk->dynamics_count;
    std::memcpy(copy->tier_counts, chunk->tier_counts, sizeof copy->tier_counts);
    shared_retain(chunk->gases);
    copy->gases = chunk->gases;
    copy->gas_count = copy->gas_capacity = chunk->gas_count;
    // The published counter matches the change counter, so the copy starts with no unpublished
    // changes.
    copy->change_counter = copy->published_counter = chunk->change_counter;
    shared_retain(chunk->blob);
    copy->blob = chunk->blob;
    copy->blob_length = chunk->blob_length;
    // Entities are not copied, so the copy's entity revision starts at the blob revision.
    copy->entity_revision = copy->blob_revision = chunk->blob_revision;
    return copy;
}

void chunk_snapshot_release_fn_set(void (*release)(ChunkSnapshot *snapshot)) {
    g_snapshot_release.store(release, std::memory_order_release);
}

ChunkSnapshot *chunk_snapshot_lock(Chunk *chunk) {
    if (!chunk) return nullptr;
    // Spin lock: exchange takes it, and while it is held the inner loop only reads, so waiting
    // threads do not keep writing the flag.
    while (chunk->snapshot_lock.exchange(1, std::memory_order_acquire)) {
        while (chunk->snapshot_lock.load(std::memory_order_relaxed)) {
        }
    }
    // Returns with the lock held; every call must be paired with chunk_snapshot_unlock, and
    // locking again on the same thread first spins for ever.
    return chunk->snapshot;
}

void chunk_snapshot_unlock(Chunk *chunk) {
    if (chunk) chunk->snapshot_lock.store(0, std::memory_order_release);
}

// Swaps the snapshot under the lock and returns the previous one, which the caller must release.
ChunkSnapshot *chunk_snapshot_exchange(Chunk *chunk, ChunkSnapshot *next) {
    if (!chunk) return nullptr;
    ChunkSnapshot *previous = chunk_snapshot_lock(chunk);
    chunk->snapshot = next;
    chunk_snapshot_unlock(chunk);
    return previous;
}
