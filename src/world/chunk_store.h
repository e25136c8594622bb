// chunk_store: the loaded chunks of one dimension, keyed by chunk position,
// with cell operations in world coordinates, and the immutable snapshots
// through which other threads read chunks while the simulation changes them.
//
// Threads: the map mutex guards the entries, pins and removal marks. Live
// chunks are changed (and removed) only under the chunk service's edit lock;
// a pointer from chunk_store_get is borrowed and valid only under that lock
// (other threads use it as a presence test or pin with chunk_store_acquire).
// Snapshots are immutable: any thread may acquire, read and release one.
// Lookups hit a 16-slot thread-local cache keyed by the store's epoch, which
// changes with every change to the set of entries.
#pragma once

#include <cstdint>
#include <vector>

#include "world/chunk.h"

struct ChunkStore;

// An immutable, reference-counted copy of a chunk that shares its buffers.
struct ChunkSnapshot;

ChunkStore *chunk_store_create();
// Destroys every entry's live and retired chunk.
void chunk_store_destroy(ChunkStore *store);

// The live chunk at `pos`, or null (borrowed; see above).
Chunk *chunk_store_get(ChunkStore *store, ChunkPos pos);
bool chunk_store_contains(ChunkStore *store, ChunkPos pos);
// Stores `chunk` (publishing its first snapshot) and returns the chunk now
// stored at its position: `chunk` itself, or the one already there (then
// `chunk` is destroyed). A pinned chunk marked removed is replaced by `chunk`,
// unless it was edited after its removal: then it stays and is returned.
// Null when memory fails (`chunk` destroyed).
Chunk *chunk_store_put(ChunkStore *store, Chunk *chunk);
// Removes the chunk at once, or when its last pin is released. False when absent.
bool chunk_store_remove(ChunkStore *store, ChunkPos pos);
// Pins the live chunk (also one marked removed) so it is not destroyed.
Chunk *chunk_store_acquire(ChunkStore *store, ChunkPos pos);
// Unpins. The last release of a chunk removed meanwhile destroys it, so call
// it under the edit lock, like every other removal; a chunk edited after its
// removal is kept instead (its changes are not saved anywhere yet).
void chunk_store_release(ChunkStore *store, Chunk *chunk);
// Every stored position, in insertion order.
std::vector<ChunkPos> chunk_store_loaded_positions(ChunkStore *store);
// Positions whose live chunk has dynamics entries in the selected tiers.
std::vector<ChunkPos> chunk_store_awake_positions(ChunkStore *store, uint8_t tiers);
size_t chunk_store_count(ChunkStore *store);

// -- World-coordinate cell operations (a missing chunk gives 0/false) -------------------
BlockWord chunk_store_block_get(ChunkStore *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_block_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, BlockWord word);
bool chunk_store_strata_get(ChunkStore *store, int32_t x, int32_t y, int32_t z, ChunkStrata *out);
bool chunk_store_strata_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, const Stratum *strata, uint32_t count);
bool chunk_store_dynamics_get(ChunkStore *store, int32_t x, int32_t y, int32_t z, DynamicsEntry *out);
bool chunk_store_dynamics_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, float temperature, float second);
bool chunk_store_dynamics_wake(ChunkStore *store, int32_t x, int32_t y, int32_t z, float temperature, float second,
                               uint8_t tiers);
bool chunk_store_dynamics_set_latent(ChunkStore *store, int32_t x, int32_t y, int32_t z, float latent);
bool chunk_store_dynamics_glow_sent_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, uint8_t glow);
bool chunk_store_dynamics_set_burn(ChunkStore *store, int32_t x, int32_t y, int32_t z, uint16_t burn_id,
                                   float burn_time);
bool chunk_store_dynamics_fall_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, uint8_t a, uint8_t b);
bool chunk_store_dynamics_set_wet(ChunkStore *store, int32_t x, int32_t y, int32_t z, uint16_t wet);
bool chunk_store_dynamics_clear(ChunkStore *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_dynamics_tier_clear(ChunkStore *store, int32_t x, int32_t y, int32_t z, uint8_t tiers);
bool chunk_store_gas_get(ChunkStore *store, int32_t x, int32_t y, int32_t z, GasRecord *out);
bool chunk_store_gas_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, const GasEntry *entries, uint32_t n);
bool chunk_store_gas_flags_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, uint8_t flags);
BlockEntitySlot *chunk_store_block_entity_get(ChunkStore *store, int32_t x, int32_t y, int32_t z);
// Takes ownership of slot->instance (freed when the chunk is missing).
bool chunk_store_block_entity_put(ChunkStore *store, int32_t x, int32_t y, int32_t z, const BlockEntitySlot *slot);
bool chunk_store_block_entity_remove(ChunkStore *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_block_entity_touch(ChunkStore *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_block_entity_awake_set(ChunkStore *store, int32_t x, int32_t y, int32_t z, bool awake);
// Bumps the chunk's change counter so the next publish makes a new snapshot.
void chunk_store_touch(ChunkStore *store, int32_t x, int32_t y, int32_t z);

// -- Snapshots ------------------------------------------------------------------------------
// Publishes a snapshot of the chunk's current state (nothing when unchanged).
// Call under the edit lock. False when memory fails (nothing changed).
bool chunk_snapshot_publish(Chunk *chunk);
// A reference to the chunk's current snapshot, or null; release it.
ChunkSnapshot *chunk_snapshot_acquire(Chunk *chunk);
// The snapshot's read-only chunk copy (serialize it, read its cells).
const Chunk *chunk_snapshot_chunk_get(const ChunkSnapshot *snapshot);
void chunk_snapshot_release(ChunkSnapshot *snapshot);
