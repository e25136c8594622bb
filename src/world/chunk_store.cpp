/*
 * Keeps one dimension's loaded chunks in a mutex-guarded hash map whose entries are also linked in
 * insertion order, and publishes reference-counted copies of chunks for readers on other threads.
 * Lookups go through a per-thread 16-slot cache that trusts a slot only while the store's epoch is
 * unchanged; each insert, deletion, removal mark and replacement draws a fresh epoch from a
 * process-wide counter. Removing a pinned chunk only marks its entry; the last release then
 * deletes it, or keeps it when its change counter moved after the mark. The world-coordinate
 * functions split a world cell into chunk position and cell index and forward to the chunk.
 */
#include "world/chunk_store.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/logger.h"
#include "world/chunk_serialize.h"

// -- Snapshots ------------------------------------------------------------------------------

struct ChunkSnapshot {
    // One count for the chunk's own reference, set to 1 at publish and dropped when a newer
    // snapshot replaces it, plus one per acquire; the copy is destroyed when the count reaches
    // zero.
    std::atomic<int32_t> refs;
    Chunk *copy;
};

void chunk_snapshot_release(ChunkSnapshot *s) {
    // fetch_sub returns the old count, so only the caller that takes it from 1 to 0 frees; acq_rel
    // orders every holder's earlier reads before the destroy.
    if (!s || s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    chunk_destroy(s->copy);
    delete s;
}

// chunk_destroy hands a dying chunk's snapshot here.
static void snapshot_release_hook(ChunkSnapshot *s) { chunk_snapshot_release(s); }

// Installed once per process even when several stores or publishers race; both store creation and
// publish call it.
static std::once_flag g_release_hook_once;
static void release_hook_install() {
    std::call_once(g_release_hook_once, [] { chunk_snapshot_release_fn_set(snapshot_release_hook); });
}

bool chunk_snapshot_publish(Chunk *chunk) {
    if (!chunk) return false;
    release_hook_install();
    // The lock is held only to read the current pointer. With a snapshot present and counters
    // equal (say 7 and 7), nothing changed since the last publish, so no copy is made.
    ChunkSnapshot *current = chunk_snapshot_lock(chunk);
    chunk_snapshot_unlock(chunk);
    if (current && chunk_change_counter_get(chunk) == chunk_published_counter_get(chunk)) return true;
    // On a failed rebuild the old blob stays in the chunk and is what the copy shares.
    if (chunk_block_entity_revision_get(chunk) != chunk_block_entity_blob_revision_get(chunk) &&
        !chunk_block_entity_blob_refresh(chunk)) {
        ChunkPos p = chunk_pos_get(chunk);
        logger_log(LOG_WARN, "Chunk", "Chunk (%d,%d,%d): block entity blob rebuild failed; publishing the previous one",
                   p.x, p.y, p.z);
    }
    Chunk *copy = chunk_share_copy(chunk);
    ChunkSnapshot *s = copy ? new (std::nothrow) ChunkSnapshot{{1}, copy} : nullptr;
    // On failure the current snapshot and published counter stay as they were.
    if (!s) {
        chunk_destroy(copy);
        return false;
    }
    // Under the edit lock the counter cannot move between the copy and this read, so the recorded
    // value matches the copy's state.
    uint32_t counter = chunk_change_counter_get(chunk);
    // Installs the new snapshot and drops the chunk's reference to the old one; readers that
    // acquired the old one keep it alive until they release it.
    chunk_snapshot_release(chunk_snapshot_exchange(chunk, s));
    chunk_published_counter_set(chunk, counter);
    return true;
}

ChunkSnapshot *chunk_snapshot_acquire(Chunk *chunk) {
    if (!chunk) return nullptr;
    ChunkSnapshot *s = chunk_snapshot_lock(chunk);
    // The caller now owns one reference and must hand it to chunk_snapshot_release.
    if (s) s->refs.fetch_add(1, std::memory_order_relaxed);
    chunk_snapshot_unlock(chunk);
    return s;
}

const Chunk *chunk_snapshot_chunk_get(const ChunkSnapshot *s) { return s ? s->copy : nullptr; }

// -- Store ----------------------------------------------------------------------------------

namespace {
struct PosHash {
    size_t operator()(const ChunkPos &p) const noexcept {
        // Coordinates pass through uint32_t so negative values hash by bit pattern without sign
        // extension.
        uint64_t h = (uint64_t)(uint32_t)p.x * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t)(uint32_t)p.y * 0xC2B2AE3D27D4EB4Full + (h << 6);
        h ^= (uint64_t)(uint32_t)p.z * 0x165667B19E3779F9ull + (h >> 2);
        return (size_t)(h ^ (h >> 29));
    }
};

// One per stored position. `retired` holds the previous live chunk after a replacement while pins
// remain, so pointers handed out by chunk_store_acquire stay valid; `pins` counts acquires not yet
// released.
struct Entry {
    ChunkPos pos;
    Chunk *live = nullptr;
    Chunk *retired = nullptr;
    int32_t pins = 0;
    bool removed = false;
    uint32_t removed_changes = 0;           // the live chunk's change counter when it was removed
    Entry *prev = nullptr, *next = nullptr; // insertion order
};

// A slot matches only when store address, epoch and position all agree; `chunk` may be null, so
// misses are cached too.
struct CacheSlot {
    const ChunkStore *store;
    uint64_t epoch;
    int32_t x, y, z;
    Chunk *chunk;
};
} // namespace

struct ChunkStore {
    std::mutex mutex;
    std::unordered_map<ChunkPos, Entry *, PosHash> map;
    Entry *first = nullptr, *last = nullptr;
    std::atomic<uint64_t> epoch{0};
};

// Shared by all stores and starting at 1, so each renewal yields a value no store has had before.
static std::atomic<uint64_t> g_epoch_counter{1};
// Per thread, so hits need no lock; two positions landing in the same slot simply overwrite each
// other.
static thread_local CacheSlot t_store_cache[16];

// The release store pairs with the acquire load in chunk_store_get.
static void epoch_renew(ChunkStore *s) { s->epoch.store(g_epoch_counter.fetch_add(1), std::memory_order_release); }

static void entry_unlink(ChunkStore *s, Entry *e) {
    (e->prev ? e->prev->next : s->first) = e->next;
    (e->next ? e->next->prev : s->last) = e->prev;
    s->map.erase(e->pos);
}

// Deletes an entry and destroys its chunks (map lock held).
static void entry_delete(ChunkStore *s, Entry *e) {
    entry_unlink(s, e);
    chunk_destroy(e->retired);
    chunk_destroy(e->live);
    delete e;
}

// True when a chunk marked removed was edited afterwards (by a holder of a
// pin): its changes exist nowhere else, so it must stay (map lock held).
static bool edited_since_removal(const Entry *e) {
    return e->removed && chunk_change_counter_get(e->live) != e->removed_changes;
}

ChunkStore *chunk_store_create() {
    release_hook_install();
    ChunkStore *s = new (std::nothrow) ChunkStore;
    if (s) epoch_renew(s);
    return s;
}

void chunk_store_destroy(ChunkStore *s) {
    if (!s) return;
    // Walks the insertion list rather than the map, so the map is never changed during teardown.
    for (Entry *e = s->first; e;) {
        Entry *next = e->next;
        chunk_destroy(e->retired);
        chunk_destroy(e->live);
        delete e;
        e = next;
    }
    epoch_renew(s); // no thread's cache may match this address again
    delete s;
}

static uint32_t cache_slot(ChunkPos p) {
    uint32_t h = ((uint32_t)p.x * 0x466F45Du) ^ ((uint32_t)p.y * 0x127409Fu) ^ ((uint32_t)p.z * 0x4F9FFB7u);
    // Keeps the low four bits, giving a slot from 0 to 15.
    return h & 15u;
}

Chunk *chunk_store_get(ChunkStore *s, ChunkPos p) {
    if (!s) return nullptr;
    // The epoch is read before the map lookup, so a change that renews it meanwhile leaves this
    // slot tagged stale rather than wrongly current.
    uint64_t epoch = s->epoch.load(std::memory_order_acquire);
    CacheSlot &slot = t_store_cache[cache_slot(p)];
    if (slot.store == s && slot.epoch == epoch && slot.x == p.x && slot.y == p.y && slot.z == p.z) return slot.chunk;
    Chunk *found;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        auto it = s->map.find(p);
        found = it != s->map.end() ? it->second->live : nullptr;
    }
    slot = {s, epoch, p.x, p.y, p.z, found};
    return found;
}

bool chunk_store_contains(ChunkStore *s, ChunkPos p) { return chunk_store_get(s, p) != nullptr; }

Chunk *chunk_store_put(ChunkStore *s, Chunk *chunk) {
    if (!s || !chunk) {
        chunk_destroy(chunk);
        return nullptr;
    }
    // Published even if the chunk is destroyed below as a duplicate; chunk_destroy passes that
    // snapshot to the release hook.
    chunk_snapshot_publish(chunk);
    ChunkPos p = chunk_pos_get(chunk);
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->map.find(p);
    if (it == s->map.end()) {
        Entry *e = new (std::nothrow) Entry;
        if (!e) {
            chunk_destroy(chunk);
            return nullptr;
        }
        e->pos = p;
        e->live = chunk;
        try {
            // emplace may throw; the entry is not linked yet, so only it and the chunk need
            // freeing.
            s->map.emplace(p, e);
        } catch (...) {
            delete e;
            chunk_destroy(chunk);
            return nullptr;
        }
        e->prev = s->last;
        (s->last ? s->last->next : s->first) = e;
        s->last = e;
        epoch_renew(s);
        return chunk;
    }
    Entry *e = it->second;
    // The existing chunk stays when it was never removed (a duplicate load), when a retired chunk
    // already occupies the single retired slot, or when it was edited after removal. Example: a
    // pinned entry marked at counter 5, still at 5 and with no retired chunk, is replaced; at
    // counter 6 it is kept.
    if (!e->removed || e->retired || edited_since_removal(e)) {
        e->removed = false;
        chunk_destroy(chunk);
        return e->live;
    }
    e->removed = false;
    // Pin holders may still use the old chunk, so it waits in `retired` until the last release
    // destroys it.
    e->retired = e->live;
    e->live = chunk;
    // The live pointer changed, so cached slots holding the old chunk must miss.
    epoch_renew(s);
    return chunk;
}

bool chunk_store_remove(ChunkStore *s, ChunkPos p) {
    if (!s) return false;
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->map.find(p);
    if (it == s->map.end()) return false;
    Entry *e = it->second;
    // Unpinned entries go at once; pinned ones record the change counter so a later edit can be
    // detected.
    if (e->pins <= 0) {
        entry_delete(s, e);
    } else {
        e->removed = true;
        e->removed_changes = chunk_change_counter_get(e->live);
    }
    epoch_renew(s);
    return true;
}

Chunk *chunk_store_acquire(ChunkStore *s, ChunkPos p) {
    if (!s) return nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    auto it = s->map.find(p);
    if (it == s->map.end()) return nullptr;
    // Pins even an entry marked removed; each acquire needs one release.
    it->second->pins++;
    return it->second->live;
}

void chunk_store_release(ChunkStore *s, Chunk *chunk) {
    if (!s || !chunk) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    // The entry is found by the chunk's position, so a pin taken on a chunk since moved to
    // `retired` is released against the same entry.
    auto it = s->map.find(chunk_pos_get(chunk));
    if (it == s->map.end()) return;
    Entry *e = it->second;
    // Releases without a matching pin are ignored.
    if (e->pins <= 0) return;
    if (--e->pins > 0) return;
    chunk_destroy(e->retired);
    e->retired = nullptr;
    if (edited_since_removal(e)) {
        // The set of entries is unchanged, so the epoch is not renewed.
        e->removed = false; // kept: the next save pass writes its changes
    } else if (e->removed) {
        entry_delete(s, e);
        epoch_renew(s);
    }
}

std::vector<ChunkPos> chunk_store_loaded_positions(ChunkStore *s) {
    std::vector<ChunkPos> out;
    if (!s) return out;
    std::lock_guard<std::mutex> lock(s->mutex);
    out.reserve(s->map.size());
    for (Entry *e = s->first; e; e = e->next)
        out.push_back(e->pos);
    return out;
}

std::vector<ChunkPos> chunk_store_awake_positions(ChunkStore *s, uint8_t tiers) {
    std::vector<ChunkPos> out;
    if (!s) return out;
    std::lock_guard<std::mutex> lock(s->mutex);
    for (Entry *e = s->first; e; e = e->next)
        if (e->live && chunk_dynamics_tier_count(e->live, tiers) > 0) out.push_back(e->pos);
    return out;
}

size_t chunk_store_count(ChunkStore *s) {
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->map.size();
}

// -- World-coordinate cell operations ---------------------------------------------------------

namespace {
// The chunk holding a world cell and the cell's index in it.
struct CellRef {
    Chunk *chunk;
    uint32_t index;
};
} // namespace

static CellRef cell_ref(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    // The chunk may be missing (null); the index is computed regardless and callers check the
    // chunk first.
    ChunkPos p{chunk_coord_of(x), chunk_coord_of(y), chunk_coord_of(z)};
    return {chunk_store_get(s, p), chunk_cell_index(chunk_local_of(x), chunk_local_of(y), chunk_local_of(z))};
}

BlockWord chunk_store_block_get(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk ? chunk_block_get_index(c.chunk, c.index) : 0;
}

bool chunk_store_block_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, BlockWord word) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_block_set_index(c.chunk, c.index, word);
}

bool chunk_store_strata_get(ChunkStore *s, int32_t x, int32_t y, int32_t z, ChunkStrata *out) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_strata_get(c.chunk, c.index, out);
}

bool chunk_store_strata_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, const Stratum *strata, uint32_t count) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_strata_set(c.chunk, c.index, strata, count);
}

bool chunk_store_dynamics_get(ChunkStore *s, int32_t x, int32_t y, int32_t z, DynamicsEntry *out) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_get(c.chunk, c.index, out);
}

bool chunk_store_dynamics_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, float temperature, float second) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_set(c.chunk, c.index, temperature, second);
}

bool chunk_store_dynamics_wake(ChunkStore *s, int32_t x, int32_t y, int32_t z, float temperature, float second,
                               uint8_t tiers) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_wake(c.chunk, c.index, temperature, second, tiers);
}

bool chunk_store_dynamics_set_latent(ChunkStore *s, int32_t x, int32_t y, int32_t z, float latent) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_set_latent(c.chunk, c.index, latent);
}

bool chunk_store_dynamics_glow_sent_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, uint8_t glow) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_glow_sent_set(c.chunk, c.index, glow);
}

bool chunk_store_dynamics_set_burn(ChunkStore *s, int32_t x, int32_t y, int32_t z, uint16_t burn_id, float burn_time) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_set_burn(c.chunk, c.index, burn_id, burn_time);
}

bool chunk_store_dynamics_fall_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, uint8_t a, uint8_t b) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_fall_set(c.chunk, c.index, a, b);
}

bool chunk_store_dynamics_set_wet(ChunkStore *s, int32_t x, int32_t y, int32_t z, uint16_t wet) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_set_wet(c.chunk, c.index, wet);
}

bool chunk_store_dynamics_clear(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_clear(c.chunk, c.index);
}

bool chunk_store_dynamics_tier_clear(ChunkStore *s, int32_t x, int32_t y, int32_t z, uint8_t tiers) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_dynamics_tier_clear(c.chunk, c.index, tiers);
}

bool chunk_store_gas_get(ChunkStore *s, int32_t x, int32_t y, int32_t z, GasRecord *out) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_gas_get(c.chunk, c.index, out);
}

bool chunk_store_gas_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, const GasEntry *entries, uint32_t n) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_gas_set(c.chunk, c.index, entries, n);
}

bool chunk_store_gas_flags_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, uint8_t flags) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_gas_flags_set(c.chunk, c.index, flags);
}

BlockEntitySlot *chunk_store_block_entity_get(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk ? chunk_block_entity_get(c.chunk, c.index) : nullptr;
}

bool chunk_store_block_entity_put(ChunkStore *s, int32_t x, int32_t y, int32_t z, const BlockEntitySlot *slot) {
    CellRef c = cell_ref(s, x, y, z);
    if (!c.chunk || !slot) return chunk_block_entity_put(nullptr, slot); // frees the instance
    // The slot's index is rewritten to this cell's index in its chunk; the caller's index is
    // ignored.
    BlockEntitySlot copy = *slot;
    copy.index = c.index;
    return chunk_block_entity_put(c.chunk, &copy);
}

bool chunk_store_block_entity_remove(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_block_entity_remove(c.chunk, c.index);
}

bool chunk_store_block_entity_touch(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    CellRef c = cell_ref(s, x, y, z);
    return c.chunk && chunk_block_entity_touch(c.chunk, c.index);
}

bool chunk_store_block_entity_awake_set(ChunkStore *s, int32_t x, int32_t y, int32_t z, bool awake) {
    CellRef c = cell_ref(s, x, y, z);
    // False when the cell has no block entity, even though the chunk exists.
    BlockEntitySlot *slot = c.chunk ? chunk_block_entity_get(c.chunk, c.index) : nullptr;
    return slot && chunk_block_entity_awake_set(c.chunk, slot, awake);
}

void chunk_store_touch(ChunkStore *s, int32_t x, int32_t y, int32_t z) {
    CellRef c = cell_ref(s, x, y, z);
    if (c.chunk) chunk_touch(c.chunk);
}
