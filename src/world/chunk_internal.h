// chunk_internal: the chunk record and its shared buffers, seen only by
// chunk.cpp and chunk_serialize.cpp. Everyone else goes through chunk.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "engine/mem.h"
#include "world/chunk.h"

// -- Shared buffers -------------------------------------------------------------
//
// A heap block: a 16-byte header whose first field is the atomic reference
// count, then the elements. The chunk keeps a pointer to the elements; the
// header sits just before them. Count 1 = private to its holder.
struct ChunkSharedHeader {
    std::atomic<uint32_t> refs;
    uint32_t reserved[3];
};
static_assert(sizeof(ChunkSharedHeader) == 16);

namespace chunk_internal {

inline ChunkSharedHeader *shared_header(const void *data) {
    return (ChunkSharedHeader *)((uint8_t *)const_cast<void *>(data) - sizeof(ChunkSharedHeader));
}

// New buffer of `bytes` element bytes (count 1), zeroed when asked; null when
// memory fails.
inline void *shared_alloc(size_t bytes, bool zero) {
    size_t total = sizeof(ChunkSharedHeader) + bytes;
    void *block = zero ? mem_calloc_q(1, total) : mem_alloc_q(total);
    if (!block) return nullptr;
    auto *header = new (block) ChunkSharedHeader;
    header->refs.store(1, std::memory_order_relaxed);
    return (uint8_t *)block + sizeof(ChunkSharedHeader);
}

inline void shared_retain(const void *data) {
    if (data) shared_header(data)->refs.fetch_add(1, std::memory_order_relaxed);
}

// Drops one share; the last one frees the block. Nothing for null.
inline void shared_release(const void *data) {
    if (!data) return;
    ChunkSharedHeader *header = shared_header(data);
    if (header->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        header->~ChunkSharedHeader();
        mem_free_q(header);
    }
}

inline bool shared_is_private(const void *data) {
    return shared_header(data)->refs.load(std::memory_order_acquire) == 1;
}

// Resizes a private buffer to `bytes` element bytes; null (old one intact)
// when memory fails.
inline void *shared_resize(void *data, size_t bytes) {
    void *block = mem_realloc_q(shared_header(data), sizeof(ChunkSharedHeader) + bytes);
    return block ? (uint8_t *)block + sizeof(ChunkSharedHeader) : nullptr;
}

} // namespace chunk_internal

// -- The chunk record ----------------------------------------------------------------

// Standard layout, `head` first: chunk.h reads cells through it inline.
struct Chunk {
    ChunkCellsHead head{};         // palette (shared, 1..65535 entries) and
                                   // cells (shared, CHUNK_CELLS; null = uniform)
    uint32_t palette_capacity = 0;
    ChunkPos pos{};

    DynamicsEntry *dynamics = nullptr; // shared, ascending cell index
    uint32_t dynamics_count = 0;
    uint32_t dynamics_capacity = 0;
    int32_t tier_counts[3] = {};   // entries carrying tier 1, 2, 4
    uint64_t tier_stamps[3] = {};
    uint32_t tier_cursors[3] = {};

    GasRecord *gases = nullptr;    // shared, ascending cell index
    uint32_t gas_count = 0;
    uint32_t gas_capacity = 0;

    uint32_t change_counter = 0;   // wraps
    uint32_t published_counter = 0;

    ChunkSnapshot *snapshot = nullptr;
    std::atomic<uint8_t> snapshot_lock{0};

    BlockEntitySlot *entities = nullptr; // owned, ascending cell index
    uint32_t entity_count = 0;
    uint32_t entity_capacity = 0;
    uint32_t entity_awake_count = 0;
    uint32_t entity_revision = 0;  // wraps

    uint8_t *blob = nullptr;       // shared, serialized block entity section
    uint32_t blob_length = 0;
    uint32_t blob_revision = 0;

    // Hash index over the palette (not shared): open addressing, slot value =
    // palette index + 1, 0 = empty. Entries 0..palette_indexed-1 are in it
    // (the first of equal descriptors only). Built lazily for larger palettes.
    uint16_t *palette_hash = nullptr;
    uint32_t palette_hash_capacity = 0; // power of two, or 0
    uint32_t palette_indexed = 0;
};

namespace chunk_internal {

// The instance of a slot freed the way its type wants.
void block_entity_instance_free(uint16_t type_id, void *instance);

// Builds the normalised gas list of chunk_gas_set from `n` entries into
// `out` (unused slots zeroed); false on a ninth distinct (id, phase).
bool gas_list_build(const GasEntry *in, uint32_t n, GasEntry out[CHUNK_GASES_MAX], uint8_t *count);

// Allocates an empty chunk with a palette of `palette_capacity` (>= 1)
// entries and a void entry 0; null when memory fails.
Chunk *chunk_alloc(ChunkPos pos, uint32_t palette_capacity);

} // namespace chunk_internal
