// chunk_serialize: the one byte form of a whole chunk (format version 14),
// both the payload of a chunk record on disk and the body of CHUNK_DATA. The
// position is not part of it: the record key or packet header carries it.
// The layout is written down at the top of chunk_serialize.cpp.
//
// Threads: serializing reads the chunk only, so any thread may serialize an
// immutable share copy (a snapshot's chunk) while the live chunk changes; a
// live chunk is serialized under its owner's lock. The deserializer builds a
// private chunk and may run on any thread; it logs (category "Chunk").
#pragma once

#include <cstddef>
#include <cstdint>

#include "world/chunk.h"

struct NetBuffer;

constexpr uint8_t CHUNK_FORMAT_VERSION = 14;
// Largest saved form of one block entity instance of a registered type.
constexpr uint32_t CHUNK_BLOCK_ENTITY_DATA_MAX = 1u << 20;
// Largest block entity section (count, entities and their data).
constexpr uint32_t CHUNK_BLOCK_ENTITY_SECTION_MAX = 64u << 20;
// Highest dynamics and gas record count of one chunk (one per cell).
constexpr uint32_t CHUNK_SPARSE_MAX = 262144;

// Bytes that are always enough for chunk_serialize of this chunk as it is
// now; 0 for null. When the block entity blob is stale and a registered type
// owns an entity, the section is produced once to measure it.
size_t chunk_serialized_bound(const Chunk *chunk);

// Appends the chunk's form to `writer`. False when the writer ran out of
// room, was failed already, or a block entity's save failed; the writer is
// then marked failed. Keep the first writer->position bytes.
bool chunk_serialize(const Chunk *chunk, NetBuffer *writer);

// A new chunk at `pos` read from `reader`, or null. Refused (null, a warning
// logged, nothing left allocated) on a wrong version, a count beyond its
// bound or the bytes present, dynamics or gas records not in strictly
// ascending cell order, a malformed block entity, or a short read. Cells
// pointing past the palette are repaired to entry 0 with a warning; block
// entities their type refuses to load are dropped with a warning. The
// chunk's block entity blob is the section as read, so an unchanged chunk
// saves its block entities byte for byte.
Chunk *chunk_deserialize_alloc(NetBuffer *reader, ChunkPos pos);

// Rebuilds the block entity blob from the slots when it is older than the
// block entity revision (no slots: no blob). True when the blob is current
// afterwards; false (old blob and its revision kept) when a type's save
// failed or memory ran out.
bool chunk_block_entity_blob_refresh(Chunk *chunk);
