// registry: a named, thread-safe table that gives each entry name a stable
// small index and owns one definition per entry. Indices travel in chunks and
// packets, so an index, once given to a name, never moves for the life of
// the process; index 0 is reserved for one name. Asset reloads run as sweeps:
// modules re-register what they still find and the rest is dropped.
//
// Definitions are immutable once registered. A definition that is replaced,
// unregistered or dropped is retired, not freed: lock-free readers of
// registry_def_by_index on other threads may still hold it, so retired
// definitions are released only by registry_destroy.
//
// Every operation takes the registry's mutex except registry_def_by_index and
// registry_type_name; events are dispatched after the mutex is released.
#pragma once

#include <cstddef>
#include <cstdint>

struct NetBuffer;
struct Registry;

constexpr uint32_t REGISTRY_INDEX_NONE = 0xFFFFFFFFu;

using RegistryFreeFn = void (*)(void *def);

// One entry; stays owned by the registry. Fields may change under the
// registry's mutex, so read them through the registry's functions.
struct RegistryEntry {
    const char *name; // interned
    uint32_t index;
    void *def;
    bool live;
    uint32_t sweep_mark;
};

// Payload of "registry:registered" and "registry:unregistered" (names are
// interned and live for the process).
struct RegistryEventEntry {
    const char *type_name;
    const char *entry_name;
    uint32_t index;
};

// Payload of "registry:ready".
struct RegistryEventReady {
    const char *type_name;
    uint32_t live_count;
};

using RegistryIterateFn = void (*)(const RegistryEntry *entry, void *user);

// A registry named `type_name` (interned) with `capacity` indices (below 3:
// 65536). Null on failure.
Registry *registry_create(const char *type_name, uint32_t capacity, RegistryFreeFn free_fn);
// Frees every entry and calls the free function on every definition, live or retired.
void registry_destroy(Registry *registry);
// The one name that gets index 0.
void registry_index0_reserve(Registry *registry, const char *reserved_name);

// Registers `def` under `name`; returns its index or REGISTRY_INDEX_NONE. The
// registry owns `def` from here on (a refused def is freed at once). An
// existing name keeps its index; its old def is retired when `def` differs.
uint32_t registry_register(Registry *registry, const char *name, void *def);
// Clears a live entry (its index stays taken); false when not live.
bool registry_unregister(Registry *registry, const char *name);

void registry_sweep_begin(Registry *registry);
// Marks a live entry as seen without touching its def; true when it was live.
bool registry_sweep_keep(Registry *registry, const char *name);
// Drops every live entry with a def that was not seen since sweep_begin;
// returns how many were dropped.
uint32_t registry_sweep_end(Registry *registry);

// Lookups of live entries.
uint32_t registry_index_get(Registry *registry, const char *name);
const RegistryEntry *registry_entry_by_index(Registry *registry, uint32_t index);
const RegistryEntry *registry_entry_by_name(Registry *registry, const char *name);
void *registry_def_get(Registry *registry, const char *name);
// Lock-free: the live definition at `index`, or null.
void *registry_def_by_index(const Registry *registry, uint32_t index);

uint32_t registry_count(Registry *registry);
// Highest index ever placed + 1: iterate ids 1 .. slot count - 1.
uint32_t registry_slot_count(Registry *registry);
uint32_t registry_capacity(const Registry *registry);
const char *registry_type_name(const Registry *registry);
// Calls `callback` for each live entry in ascending index order (locked).
void registry_iterate(Registry *registry, RegistryIterateFn callback, void *user);
// Fires "registry:ready".
void registry_ready_dispatch(Registry *registry);

// Type name, then the entries; false when the buffer is too small.
bool registry_serialize(Registry *registry, NetBuffer *buffer);
// Live count, then (u32 index, string name) per live entry in index order.
bool registry_entries_write(Registry *registry, NetBuffer *buffer);
// Replaces the index assignment with a peer's list. Indices beyond the
// capacity are refused before anything grows.
bool registry_entries_read(Registry *registry, NetBuffer *buffer);

// "#RRGGBB", "RRGGBB", "#RGB", "RGB" (either case) into 0xRRGGBB; false and
// `out` untouched otherwise.
bool registry_color_rgb24_parse(const char *text, uint32_t *out);
// "B" and "N:P" give "B/N.P" into `out` (`size` bytes); false when the member
// has no ':' with a path after it or the result does not fit.
bool registry_variant_id(const char *base, const char *member, char *out, size_t size);
// The 32-bit FNV-1a hash of a name, folded (h ^ h >> 16): where probing starts.
uint32_t registry_name_hash(const char *name);
