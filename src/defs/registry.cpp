/*
 * Implements the registry: each entry name gets a stable index found by hashing and linear
 * probing. The entry is kept in a name map and in an index-ordered slot vector, and owns one
 * definition that is also published into a fixed array of atomics for lock-free reads by index.
 * Registration, unregistration and sweeps change state under the registry's mutex and fire events
 * after releasing it. Replaced or dropped definitions go to a retired list freed only in
 * registry_destroy. A peer's serialized list can replace the whole index assignment, and the
 * colour and variant-id functions are standalone string helpers.
 */
#include "defs/registry.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "net/buffer.h"

struct Registry {
    const char *type_name = nullptr;
    // Interned name that index_choose places at 0; sweeps never drop it.
    const char *reserved = nullptr;
    // Size of defs and the bound on every index; fixed at creation.
    uint32_t capacity = 0;
    RegistryFreeFn free_fn = nullptr;
    std::mutex mutex;
    // Doubling in slots_grow can make this longer than capacity, but entries sit only below
    // capacity.
    std::vector<RegistryEntry *> slots; // indexed by entry index; null = free
    // Highest index ever placed plus one; unregistering does not lower it, only entries_read
    // resets it.
    uint32_t slot_count = 0;
    // Counts slots holding an entry, dead ones included, while live_count counts only live
    // entries.
    uint32_t occupied = 0; // slots holding an entry
    uint32_t live_count = 0;
    // Current sweep round; 0 means no sweep has begun, and sweep_begin skips 0 when it wraps.
    uint32_t generation = 0;
    // Keyed by interned pointer, so every lookup must intern the name first.
    std::unordered_map<const char *, RegistryEntry *> by_name; // every entry, live or not
    // One atomic per index up to capacity, null for a free or cleared index.
    std::unique_ptr<std::atomic<void *>[]> defs;               // read without the mutex
    std::vector<void *> retired;                               // defs readers may still hold
    // Entries removed from by_name by entries_read, kept with their defs until destroy.
    std::vector<RegistryEntry *> retired_entries;
};

// -- Events ------------------------------------------------------------------------

namespace {
struct RegistryEvents {
    uint32_t registered = EVENT_TYPE_INVALID;
    uint32_t unregistered = EVENT_TYPE_INVALID;
    uint32_t ready = EVENT_TYPE_INVALID;
};
} // namespace

static RegistryEvents g_registry_events;

static void events_ensure() {
    // Registering a live name again returns its id, so this is idempotent;
    // it runs again after the bus restarts.
    g_registry_events.registered = events_type_register("registry:registered");
    g_registry_events.unregistered = events_type_register("registry:unregistered");
    g_registry_events.ready = events_type_register("registry:ready");
}

// Callers invoke this after releasing the registry's mutex, so event handlers can call back into
// the registry.
static void fire_entry(uint32_t type, const Registry *r, const char *name, uint32_t index) {
    RegistryEventEntry payload{r->type_name, name, index};
    events_dispatch(type, &payload, sizeof payload);
}

// -- Helpers -------------------------------------------------------------------------

uint32_t registry_name_hash(const char *name) {
    uint32_t h = 0x811C9DC5u;
    // A null name skips the loop and hashes to the folded starting value.
    for (const unsigned char *p = (const unsigned char *)name; p && *p; p++) {
        h ^= *p;
        h *= 0x01000193u;
    }
    // Mixes the high bits into the low ones that the modulo in index_choose draws on.
    return h ^ (h >> 16);
}

static void def_free(Registry *r, void *def) {
    if (def && r->free_fn) r->free_fn(def);
}

// Keeps a published definition alive until the registry is destroyed.
static void def_retire(Registry *r, void *def) {
    if (!def) return;
    try {
        r->retired.push_back(def);
    } catch (...) {
        // Out of memory: leaking the definition is safe, freeing it is not.
    }
}

static void slots_grow(Registry *r, uint32_t index) {
    if (index < r->slots.size()) return;
    // Doubles from 8 until the index fits: index 20 goes 8, 16, 32, giving 32 slots. resize can
    // throw bad_alloc, which registry_register catches.
    size_t size = r->slots.empty() ? 8 : r->slots.size();
    while (size <= index) size *= 2;
    r->slots.resize(size, nullptr);
}

// Indices beyond the vector count as free.
static bool slot_taken(const Registry *r, uint32_t index) { return index < r->slots.size() && r->slots[index]; }

static void def_publish(Registry *r, uint32_t index, void *def) {
    // The release store pairs with the acquire load in registry_def_by_index, so a reader that
    // sees the pointer also sees the definition's contents.
    if (index < r->capacity) r->defs[index].store(def, std::memory_order_release);
}

// First free index for a new name, or REGISTRY_INDEX_NONE when the registry is full.
static uint32_t index_choose(const Registry *r, const char *name) {
    // Index 0 goes only to the reserved name and only while that slot is empty; every other name
    // starts at 1 or above.
    if (r->reserved && name == r->reserved && !slot_taken(r, 0)) return 0;
    uint32_t candidate = registry_name_hash(name) % r->capacity;
    if (candidate == 0) candidate = 1;
    // Every probe step lands in 1..capacity-2, so capacity steps visit them all.
    for (uint32_t steps = 0; steps <= r->capacity; steps++) {
        if (!slot_taken(r, candidate)) return candidate;
        // Steps forward by one and wraps from capacity-2 back to 1: with capacity 10, 7 goes to 8,
        // 8 goes to 1, and a start at 9 goes to 2.
        candidate = candidate % (r->capacity - 2) + 1;
    }
    return REGISTRY_INDEX_NONE;
}

// -- Lifecycle --------------------------------------------------------------------

Registry *registry_create(const char *type_name, uint32_t capacity, RegistryFreeFn free_fn) {
    const char *name = intern_get(type_name);
    if (!name) return nullptr;
    // The probe divides by capacity-2, so smaller capacities are replaced by 65536.
    if (capacity < 3) capacity = 65536;
    Registry *r = new (std::nothrow) Registry;
    if (!r) return nullptr;
    // The nothrow new leaves defs null on failure instead of throwing.
    r->defs.reset(new (std::nothrow) std::atomic<void *>[capacity]);
    if (!r->defs) {
        delete r;
        return nullptr;
    }
    for (uint32_t i = 0; i < capacity; i++) r->defs[i].store(nullptr, std::memory_order_relaxed);
    r->type_name = name;
    r->capacity = capacity;
    r->free_fn = free_fn;
    // Each creation registers the event types again, which keeps the ids current after the event
    // bus restarts.
    events_ensure();
    return r;
}

void registry_destroy(Registry *r) {
    if (!r) return;
    for (auto &[name, entry] : r->by_name) {
        def_free(r, entry->def);
        delete entry;
    }
    for (RegistryEntry *e : r->retired_entries) {
        def_free(r, e->def);
        delete e;
    }
    for (void *def : r->retired) def_free(r, def);
    delete r;
}

void registry_index0_reserve(Registry *r, const char *reserved_name) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    // Must run before the reserved name is first registered, since index_choose applies the rule
    // only to names new to the registry.
    r->reserved = intern_get(reserved_name);
}

// -- Registration -----------------------------------------------------------------

uint32_t registry_register(Registry *r, const char *name, void *def) {
    if (!r) return REGISTRY_INDEX_NONE;
    const char *iname = intern_get(name);
    if (!iname) {
        // The registry owns def on every path, so a refused def is freed here too.
        def_free(r, def);
        return REGISTRY_INDEX_NONE;
    }
    uint32_t index;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        logger_log(LOG_INFO, "Registry", "Registering '%s' to registry type '%s'", iname, r->type_name);
        auto it = r->by_name.find(iname);
        // A repeat registration keeps its index, revives a dead entry and marks it seen for the
        // current sweep, which is how a reload keeps an entry.
        if (it != r->by_name.end()) {
            RegistryEntry *e = it->second;
            if (e->def != def) {
                def_retire(r, e->def);
                e->def = def;
            }
            if (!e->live) {
                e->live = true;
                r->live_count++;
            }
            e->sweep_mark = r->generation;
            def_publish(r, e->index, def);
            index = e->index;
        } else {
            index = index_choose(r, iname);
            if (index == REGISTRY_INDEX_NONE) {
                logger_log(LOG_WARN, "Registry", "Registry type '%s' is full, refusing '%s'", r->type_name, iname);
                def_free(r, def);
                return REGISTRY_INDEX_NONE;
            }
            // Marked with the current generation, so a sweep already in progress keeps it.
            RegistryEntry *e = new (std::nothrow) RegistryEntry{iname, index, def, true, r->generation};
            // Growth and map insertion can throw; the slot is written only after both succeed, so
            // a failure leaves no slot pointing at a deleted entry.
            try {
                if (!e) throw std::bad_alloc();
                slots_grow(r, index);
                r->by_name.emplace(iname, e);
            } catch (...) {
                delete e;
                def_free(r, def);
                return REGISTRY_INDEX_NONE;
            }
            r->slots[index] = e;
            r->occupied++;
            // Index 41 makes slot_count at least 42.
            if (index + 1 > r->slot_count) r->slot_count = index + 1;
            r->live_count++;
            def_publish(r, index, def);
        }
    }
    fire_entry(g_registry_events.registered, r, iname, index);
    return index;
}

bool registry_unregister(Registry *r, const char *name) {
    if (!r || !name) return false;
    const char *iname = intern_get(name);
    uint32_t index;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        auto it = r->by_name.find(iname);
        if (it == r->by_name.end() || !it->second->live) return false;
        RegistryEntry *e = it->second;
        // The index is cleared for lock-free readers before the def is retired; the entry stays in
        // slots, so its index is never handed to another name.
        def_publish(r, e->index, nullptr);
        def_retire(r, e->def);
        e->def = nullptr;
        e->live = false;
        r->live_count--;
        index = e->index;
    }
    fire_entry(g_registry_events.unregistered, r, iname, index);
    return true;
}

// -- Sweeps -----------------------------------------------------------------------------

void registry_sweep_begin(Registry *r) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    // Skips 0 on wrap, since sweep_end reads 0 as no sweep begun.
    if (++r->generation == 0) r->generation = 1;
}

bool registry_sweep_keep(Registry *r, const char *name) {
    if (!r || !name) return false;
    const char *iname = intern_get(name);
    std::lock_guard<std::mutex> lock(r->mutex);
    auto it = r->by_name.find(iname);
    if (it == r->by_name.end() || !it->second->live) return false;
    it->second->sweep_mark = r->generation;
    return true;
}

uint32_t registry_sweep_end(Registry *r) {
    if (!r) return 0;
    std::vector<std::pair<uint32_t, const char *>> dropped;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        // Before any sweep_begin there is no round to compare marks against, so nothing is
        // dropped.
        if (r->generation == 0) return 0;
        for (uint32_t i = 0; i < r->slots.size(); i++) {
            RegistryEntry *e = r->slots[i];
            // Entries without a def, and the reserved name, survive a sweep even when unseen.
            if (!e || !e->live || !e->def || e->sweep_mark == r->generation || e->name == r->reserved) continue;
            def_publish(r, i, nullptr);
            def_retire(r, e->def);
            e->def = nullptr;
            e->live = false;
            r->live_count--;
            logger_log(LOG_INFO, "Registry", "Dropped '%s' from registry type '%s' (asset gone)", e->name, r->type_name);
            dropped.emplace_back(i, e->name);
        }
    }
    // One event per dropped entry, in ascending index order, after the lock is released.
    for (auto &[index, name] : dropped) fire_entry(g_registry_events.unregistered, r, name, index);
    return (uint32_t)dropped.size();
}

// -- Lookups ------------------------------------------------------------------------------

static RegistryEntry *live_by_name(Registry *r, const char *name) {
    // Callers hold the registry's mutex; the name is interned because by_name is keyed by pointer.
    const char *iname = intern_get(name);
    auto it = r->by_name.find(iname);
    return (it != r->by_name.end() && it->second->live) ? it->second : nullptr;
}

uint32_t registry_index_get(Registry *r, const char *name) {
    if (!r || !name) return REGISTRY_INDEX_NONE;
    std::lock_guard<std::mutex> lock(r->mutex);
    RegistryEntry *e = live_by_name(r, name);
    return e ? e->index : REGISTRY_INDEX_NONE;
}

const RegistryEntry *registry_entry_by_index(Registry *r, uint32_t index) {
    if (!r) return nullptr;
    std::lock_guard<std::mutex> lock(r->mutex);
    RegistryEntry *e = index < r->slots.size() ? r->slots[index] : nullptr;
    return (e && e->live) ? e : nullptr;
}

const RegistryEntry *registry_entry_by_name(Registry *r, const char *name) {
    if (!r || !name) return nullptr;
    std::lock_guard<std::mutex> lock(r->mutex);
    return live_by_name(r, name);
}

void *registry_def_get(Registry *r, const char *name) {
    if (!r || !name) return nullptr;
    std::lock_guard<std::mutex> lock(r->mutex);
    RegistryEntry *e = live_by_name(r, name);
    return e ? e->def : nullptr;
}

void *registry_def_by_index(const Registry *r, uint32_t index) {
    // Reads without the mutex; capacity and the defs array are fixed after creation, so only the
    // bound check is needed.
    if (!r || index >= r->capacity) return nullptr;
    return r->defs[index].load(std::memory_order_acquire);
}

uint32_t registry_count(Registry *r) {
    if (!r) return 0;
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->live_count;
}

uint32_t registry_slot_count(Registry *r) {
    if (!r) return 0;
    std::lock_guard<std::mutex> lock(r->mutex);
    return r->slot_count;
}

uint32_t registry_capacity(const Registry *r) { return r ? r->capacity : 0; }

const char *registry_type_name(const Registry *r) { return r ? r->type_name : nullptr; }

void registry_iterate(Registry *r, RegistryIterateFn callback, void *user) {
    if (!r || !callback) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    for (RegistryEntry *e : r->slots)
        if (e && e->live) callback(e, user);
}

void registry_ready_dispatch(Registry *r) {
    if (!r) return;
    // registry_count takes and releases the lock before the event fires.
    RegistryEventReady payload{r->type_name, registry_count(r)};
    events_dispatch(g_registry_events.ready, &payload, sizeof payload);
}

// -- Serialized form ------------------------------------------------------------------

bool registry_entries_write(Registry *r, NetBuffer *buffer) {
    if (!r || !buffer) return false;
    std::lock_guard<std::mutex> lock(r->mutex);
    net_buffer_write_u32(buffer, r->live_count);
    // Walking slots writes the entries in ascending index order.
    for (RegistryEntry *e : r->slots) {
        if (!e || !e->live) continue;
        net_buffer_write_u32(buffer, e->index);
        net_buffer_write_string(buffer, e->name);
    }
    return net_buffer_ok(buffer);
}

bool registry_serialize(Registry *r, NetBuffer *buffer) {
    if (!r || !buffer) return false;
    net_buffer_write_string(buffer, r->type_name);
    return registry_entries_write(r, buffer);
}

// Places one (index, name) pair of a peer's list; false when it is skipped.
static bool sync_place(Registry *r, uint32_t index, const char *iname) {
    // Checked before slots_grow, so a huge index from a peer cannot force a huge allocation.
    if (index >= r->capacity) {
        logger_log(LOG_WARN, "Registry", "Registry '%s' sync names index %u beyond its capacity %u, skipping '%s'",
                   r->type_name, index, r->capacity, iname);
        return false;
    }
    slots_grow(r, index);
    // The first claimant of an index keeps it.
    if (r->slots[index]) {
        logger_log(LOG_WARN, "Registry", "Registry '%s' sync claims index %u twice, keeping '%s' over '%s'",
                   r->type_name, index, r->slots[index]->name, iname);
        return false;
    }
    RegistryEntry *e;
    auto it = r->by_name.find(iname);
    if (it != r->by_name.end()) {
        e = it->second;
        // A name already placed during this read keeps its first index.
        if (e->index != REGISTRY_INDEX_NONE) {
            logger_log(LOG_WARN, "Registry", "Registry '%s' sync names '%s' twice, keeping index %u", r->type_name,
                       iname, e->index);
            return false;
        }
    } else {
        // new may throw bad_alloc, which registry_entries_read catches.
        e = new RegistryEntry{iname, REGISTRY_INDEX_NONE, nullptr, false, r->generation};
        r->by_name.emplace(iname, e);
    }
    e->index = index;
    e->live = true;
    r->slots[index] = e;
    r->occupied++;
    if (index + 1 > r->slot_count) r->slot_count = index + 1;
    r->live_count++;
    // A known name publishes its existing def at the peer's index; a name new to this side
    // publishes null.
    def_publish(r, index, e->def);
    return true;
}

bool registry_entries_read(Registry *r, NetBuffer *buffer) {
    if (!r || !buffer) return false;
    uint32_t count = net_buffer_read_u32(buffer);
    if (!net_buffer_ok(buffer)) return false;
    uint32_t deleted = 0, live;
    try {
        std::lock_guard<std::mutex> lock(r->mutex);
        // Every index is forgotten first; after placement, entries still at REGISTRY_INDEX_NONE
        // are the ones the peer did not name.
        for (auto &[name, e] : r->by_name) e->index = REGISTRY_INDEX_NONE;
        // Clears the whole lock-free array so no index keeps a def from the old assignment.
        for (uint32_t i = 0; i < r->capacity; i++) r->defs[i].store(nullptr, std::memory_order_release);
        r->slots.clear();
        r->slot_count = r->live_count = r->occupied = 0;
        for (uint32_t k = 0; k < count; k++) {
            uint32_t index = net_buffer_read_u32(buffer);
            char name[256];
            net_buffer_read_string(buffer, name, sizeof name);
            // A short read stops placement, but the cleanup below still runs and the final
            // net_buffer_ok returns false.
            if (!net_buffer_ok(buffer)) break;
            const char *iname = intern_get(name);
            // The sentinel index is never placed.
            if (!iname || index == REGISTRY_INDEX_NONE) continue;
            sync_place(r, index, iname);
        }
        for (auto it = r->by_name.begin(); it != r->by_name.end();) {
            RegistryEntry *e = it->second;
            if (e->index != REGISTRY_INDEX_NONE) {
                ++it;
                continue;
            }
            e->live = false;
            // Moved to retired_entries instead of deleted, so the entry and its def stay alive
            // until destroy.
            r->retired_entries.push_back(e);
            it = r->by_name.erase(it);
            deleted++;
        }
        live = r->live_count;
    } catch (...) {
        return false;
    }
    if (deleted)
        logger_log(LOG_DEBUG, "Registry", "Registry '%s' sync dropped %u local entry/entries the peer does not have",
                   r->type_name, deleted);
    logger_log(LOG_DEBUG, "Registry", "Registry '%s' synced to %u entry/entries", r->type_name, live);
    return net_buffer_ok(buffer);
}

// -- Names and colours -------------------------------------------------------------------

static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool registry_color_rgb24_parse(const char *text, uint32_t *out) {
    if (!text || !out) return false;
    // The leading '#' is optional; the length is counted after it.
    if (*text == '#') text++;
    size_t len = std::strlen(text);
    if (len != 3 && len != 6) return false;
    uint32_t value = 0;
    for (size_t i = 0; i < len; i++) {
        int d = hex_digit(text[i]);
        if (d < 0) return false;
        // Three digits repeat each nibble: "#abc" builds 0xAA, then 0xAABB, then 0xAABBCC, the
        // same as "aabbcc".
        value = len == 6 ? (value << 4 | (uint32_t)d) : (value << 8 | (uint32_t)d * 0x11u);
    }
    *out = value;
    return true;
}

bool registry_variant_id(const char *base, const char *member, char *out, size_t size) {
    if (!base || !member || !out || size == 0) return false;
    const char *colon = std::strchr(member, ':');
    // Only the first colon splits; the part before it may be empty, but the part after it may not.
    if (!colon || colon[1] == '\0') return false;
    std::string rewritten(member, (size_t)(colon - member));
    rewritten += '.';
    rewritten += colon + 1;
    // The rewritten member alone is capped at 255 characters, besides the size limit on the whole
    // result.
    if (rewritten.size() > 255) return false;
    std::string result = std::string(base) + "/" + rewritten;
    // The terminator needs room, so the result must be shorter than size: "stone" and "core:red"
    // give "stone/core.red", 14 characters, needing size 15 or more.
    if (result.size() >= size) return false;
    std::memcpy(out, result.c_str(), result.size() + 1);
    return true;
}
