// Fuzz target: the chunk deserializer. Whatever it accepts must save again,
// load again, and save to the same bytes; edits on an accepted chunk must
// keep it saveable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/intern.h"
#include "engine/logger.h"
#include "net/buffer.h"
#include "world/chunk.h"
#include "world/chunk_serialize.h"

namespace {

// One registered type, "fuzz:counter" (id 1): a u32 instance.
uint16_t index_of(const char *name) { return std::strcmp(name, "fuzz:counter") == 0 ? 1 : 0; }
// Success is taken from the buffer state, so a write that overflows the writer's space counts as a
// failed save.
bool save(uint16_t, void *instance, NetBuffer *w) {
    net_buffer_write_u32(w, *(uint32_t *)instance);
    return net_buffer_ok(w);
}
// An instance is allocated only when the u32 was fully read. A truncated input yields null, which
// the deserializer has to handle.
void *load(uint16_t, NetBuffer *r) {
    uint32_t value = net_buffer_read_u32(r);
    return net_buffer_ok(r) ? new uint32_t(value) : nullptr;
}
void destroy(uint16_t, void *instance) { delete (uint32_t *)instance; }
bool has_tick(uint16_t) { return true; }
// The table has static storage, so the pointer given to chunk_block_entity_types_set stays valid
// for every later input.
const ChunkBlockEntityTypes TYPES = {index_of, save, load, destroy, has_tick};

std::vector<uint8_t> save_chunk(const Chunk *c) {
    // The buffer is sized from chunk_serialized_bound and trimmed to the written length. A failed
    // save aborts, because the target's rule is that an accepted chunk must save.
    std::vector<uint8_t> bytes(chunk_serialized_bound(c));
    NetBuffer w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    if (!chunk_serialize(c, &w)) std::abort();
    bytes.resize(w.position);
    return bytes;
}

Chunk *load_chunk(const uint8_t *data, size_t size) {
    NetBuffer r;
    net_buffer_read_init(&r, data, size);
    // Every load uses the same position, so a reloaded chunk can be compared byte for byte with
    // the first.
    return chunk_deserialize_alloc(&r, ChunkPos{-1, 0, 1});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The one-time setup runs on the first input only.
    static bool ready = [] {
        intern_init();
        logger_level_set(LOG_FATAL);
        chunk_block_entity_types_set(&TYPES);
        return true;
    }();
    (void)ready;

    Chunk *chunk = load_chunk(data, size);
    if (!chunk) return 0;
    std::vector<uint8_t> first = save_chunk(chunk);
    Chunk *again = load_chunk(first.data(), first.size());
    if (!again) std::abort();
    // The second save must match the first exactly; any drift between serializer and deserializer
    // aborts.
    if (save_chunk(again) != first) std::abort();

    // Edits derived from the input, then one more round trip.
    uint32_t seed = 0;
    // The seed comes from up to the first four input bytes. With fewer bytes, the rest of the seed
    // stays zero.
    std::memcpy(&seed, data, size < 4 ? size : 4);
    // Masking keeps the cell a valid index, so the edits below never need a bounds check.
    uint32_t cell = seed & CHUNK_CELL_INDEX_MAX;
    chunk_block_set_index(again, cell, block_word_placed((uint16_t)(seed >> 18), 0));
    chunk_dynamics_wake(again, cell ^ 1, 1.0f, 2.0f, (uint8_t)(seed >> 24));
    GasEntry gas{(uint16_t)(seed >> 8), 5, 1};
    chunk_gas_set(again, cell, &gas, 1);
    // Touching is done only when the chunk has a block entity, because entry 0 exists only then.
    if (chunk_block_entity_count(again)) chunk_block_entity_touch(again, chunk_block_entity_at(again, 0)->index);
    std::vector<uint8_t> edited = save_chunk(again);
    Chunk *third = load_chunk(edited.data(), edited.size());
    if (!third) std::abort();
    // Only the edited cell is compared after the third load, since the other edits need not
    // round-trip to the same values.
    if (chunk_block_get_index(third, cell) != chunk_block_get_index(again, cell)) std::abort();

    // All three chunks are owned here and freed before returning, so repeated runs do not pile up
    // memory.
    chunk_destroy(third);
    chunk_destroy(again);
    chunk_destroy(chunk);
    return 0;
}
