// chunk: one cube of 64 x 64 x 64 cells of a dimension - which block each
// cell holds (a per-chunk palette of cell descriptors plus an optional array
// of palette indices), the sparse per-cell simulation state ("dynamics"), the
// sparse gas contents and the block entities that live in its cells. Also the
// BlockWord bit layout that every other module reads.
//
// Ownership: the big arrays (palette, cells, dynamics, gases, block entity
// blob) are reference-counted shared buffers. chunk_share_copy hands a
// read-only copy that shares them (the chunk store wraps it in a snapshot);
// every mutator first makes the buffer it touches private (copy on write), so
// a copy never sees later changes. Block entity slots and their instances are
// owned by the chunk alone.
//
// Threads: a live chunk is changed and read by one thread at a time (the
// world service's edit lock). A share copy is immutable and may be read by
// any number of threads at once. The reference counts and the snapshot slot
// are the only fields touched atomically. No function here logs except the
// deserializer (chunk_serialize.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct Chunk;
struct ChunkSnapshot; // defined by the chunk store
struct NetBuffer;

// -- Positions and cell indices -------------------------------------------------

// A chunk position: chunk coordinate = floor(cell coordinate / 64).
struct ChunkPos {
    int32_t x, y, z;
};
inline bool operator==(const ChunkPos &a, const ChunkPos &b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

constexpr int CHUNK_SIZE = 64;
constexpr uint32_t CHUNK_CELLS = 262144;            // 64^3
constexpr uint32_t CHUNK_CELL_INDEX_MAX = 0x3FFFF;  // highest cell index
constexpr uint32_t CHUNK_BITSET_WORDS = 4096;       // u64 words of a cell bitset (bit i = cell i)

// Cell index of local coordinates (each 0..63): x + z*64 + y*4096.
constexpr uint32_t chunk_cell_index(uint32_t x, uint32_t y, uint32_t z) { return x | z << 6 | y << 12; }
constexpr uint32_t chunk_cell_x(uint32_t index) { return index & 63; }
constexpr uint32_t chunk_cell_z(uint32_t index) { return (index >> 6) & 63; }
constexpr uint32_t chunk_cell_y(uint32_t index) { return index >> 12; }
// Chunk coordinate of a cell coordinate (floor division: -1 -> -1).
constexpr int32_t chunk_coord_of(int32_t cell) { return (int32_t)((int64_t)cell >> 6); }
// Local coordinate (0..63) of a cell coordinate within its chunk.
constexpr uint32_t chunk_local_of(int32_t cell) { return (uint32_t)cell & 63u; }

// -- BlockWord ------------------------------------------------------------------
//
// What a cell holds, 64 bits, lowest bit first:
//   bits  0-15  block id        registry index in "block"; 0 = empty
//   bits 16-23  shape           shape index; 0 = full cell
//   bits 24-29  orientation     as placed; in a layered cell the low 2 bits
//                               are the layer axis (0 = y, 1 = x, 2 = z)
//   bits 30-42  colour          bit 12 = present; nibbles red 0-3, green 4-7,
//                               blue 8-11
//   bits 43-50  reserved byte   255 from every placement; carried, never read
//   bits 51-58  fill            partial liquid/layered fill; 0 = full
//   bits 59-60  reserved        0
//   bit  61     multiblock      the cell belongs to a formed multiblock
//   bits 62-63  phase           0 solid, 1 liquid, 2 gas
using BlockWord = uint64_t;

enum BlockPhase : uint8_t { BLOCK_PHASE_SOLID = 0, BLOCK_PHASE_LIQUID = 1, BLOCK_PHASE_GAS = 2 };

constexpr uint16_t BLOCK_WORD_COLOR_PRESENT = 0x1000;  // bit 12 of the colour field
constexpr uint8_t BLOCK_WORD_RESERVED_PLACED = 255;    // reserved byte of every placement

// Every field of a word, unpacked. Values wider than their field are cut to it.
struct BlockWordFields {
    uint16_t block_id;
    uint8_t shape;
    uint8_t orientation; // 6 bits
    uint16_t color;      // 13 bits
    uint8_t reserved;
    uint8_t fill;
    bool multiblock;
    uint8_t phase;       // 2 bits
};

namespace block_word_detail {
constexpr BlockWord field(BlockWord word, int shift, int width) { return (word >> shift) & ((1ull << width) - 1); }
constexpr BlockWord with(BlockWord word, int shift, int width, uint64_t value) {
    BlockWord mask = ((1ull << width) - 1) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}
} // namespace block_word_detail

constexpr uint16_t block_word_block_id(BlockWord w) { return (uint16_t)block_word_detail::field(w, 0, 16); }
constexpr uint8_t block_word_shape(BlockWord w) { return (uint8_t)block_word_detail::field(w, 16, 8); }
constexpr uint8_t block_word_orientation(BlockWord w) { return (uint8_t)block_word_detail::field(w, 24, 6); }
constexpr uint16_t block_word_color(BlockWord w) { return (uint16_t)block_word_detail::field(w, 30, 13); }
constexpr uint8_t block_word_reserved(BlockWord w) { return (uint8_t)block_word_detail::field(w, 43, 8); }
constexpr uint8_t block_word_fill(BlockWord w) { return (uint8_t)block_word_detail::field(w, 51, 8); }
constexpr bool block_word_multiblock(BlockWord w) { return block_word_detail::field(w, 61, 1) != 0; }
constexpr uint8_t block_word_phase(BlockWord w) { return (uint8_t)block_word_detail::field(w, 62, 2); }

constexpr BlockWord block_word_with_block_id(BlockWord w, uint16_t v) { return block_word_detail::with(w, 0, 16, v); }
constexpr BlockWord block_word_with_shape(BlockWord w, uint8_t v) { return block_word_detail::with(w, 16, 8, v); }
constexpr BlockWord block_word_with_orientation(BlockWord w, uint8_t v) { return block_word_detail::with(w, 24, 6, v); }
constexpr BlockWord block_word_with_color(BlockWord w, uint16_t v) { return block_word_detail::with(w, 30, 13, v); }
constexpr BlockWord block_word_with_reserved(BlockWord w, uint8_t v) { return block_word_detail::with(w, 43, 8, v); }
constexpr BlockWord block_word_with_fill(BlockWord w, uint8_t v) { return block_word_detail::with(w, 51, 8, v); }
constexpr BlockWord block_word_with_multiblock(BlockWord w, bool v) { return block_word_detail::with(w, 61, 1, v); }
constexpr BlockWord block_word_with_phase(BlockWord w, uint8_t v) { return block_word_detail::with(w, 62, 2, v); }

// The word holding `f` (bits 59-60 are 0).
constexpr BlockWord block_word_pack(const BlockWordFields &f) {
    BlockWord w = 0;
    w = block_word_with_block_id(w, f.block_id);
    w = block_word_with_shape(w, f.shape);
    w = block_word_with_orientation(w, f.orientation);
    w = block_word_with_color(w, f.color);
    w = block_word_with_reserved(w, f.reserved);
    w = block_word_with_fill(w, f.fill);
    w = block_word_with_multiblock(w, f.multiblock);
    return block_word_with_phase(w, f.phase);
}

constexpr BlockWordFields block_word_unpack(BlockWord w) {
    return BlockWordFields{block_word_block_id(w), block_word_shape(w),    block_word_orientation(w),
                           block_word_color(w),    block_word_reserved(w), block_word_fill(w),
                           block_word_multiblock(w), block_word_phase(w)};
}

// A freshly placed block: the id and phase, reserved byte 255, all else 0.
constexpr BlockWord block_word_placed(uint16_t block_id, uint8_t phase) {
    return block_word_pack(BlockWordFields{block_id, 0, 0, 0, BLOCK_WORD_RESERVED_PLACED, 0, false, phase});
}

// -- Records ----------------------------------------------------------------------

constexpr uint32_t CHUNK_STRATA_MAX = 15;
constexpr uint32_t CHUNK_PALETTE_MAX = 65535;
constexpr uint32_t CHUNK_GASES_MAX = 8;

// One layer of a layered cell.
struct Stratum {
    uint16_t block_id;
    uint8_t top;   // height of the layer's top within the cell, 1/255 units
    uint8_t phase; // 0 solid, 1 liquid, 2 gas
};
static_assert(sizeof(Stratum) == 4);

// A palette entry. Two descriptors are equal when their words and strata
// counts are equal and their first strata_count strata are equal; slots past
// the count never matter. Void: block id 0 and no strata.
struct CellDesc {
    BlockWord word;
    uint8_t strata_count; // 0..15
    Stratum strata[CHUNK_STRATA_MAX];
};

// Output of chunk_strata_get.
struct ChunkStrata {
    uint32_t index;
    uint8_t count;
    Stratum strata[CHUNK_STRATA_MAX];
};

// Tier flag bits of a dynamics entry: the physics passes that must still
// visit the cell.
constexpr uint8_t CHUNK_TIER_1 = 1;
constexpr uint8_t CHUNK_TIER_2 = 2;
constexpr uint8_t CHUNK_TIER_4 = 4;
constexpr uint8_t CHUNK_TIERS_ALL = 7;

// Sparse per-cell simulation state; at most one per cell, kept in ascending
// cell index. An entry exists while it has a tier flag or a non-zero wet.
struct DynamicsEntry {
    uint32_t index;
    float temperature;  // kelvin above the cell's ambient temperature
    float second;       // second physics quantity of the kinetic/thermal passes
    float latent;       // latent heat store during a phase change
    float burn_time;    // seconds of burning left; 0 whenever burn_id is 0
    uint16_t burn_id;   // block id of what burns; 0 = not burning
    uint16_t wet;       // block id of the wetting liquid; 0 = dry
    uint8_t tiers;      // CHUNK_TIER_* bits
    uint8_t glow_sent;  // last glow level sent to clients (not saved)
    uint8_t fall[2];    // kinetic fall state (not saved)
};
static_assert(sizeof(DynamicsEntry) == 28);

constexpr uint8_t CHUNK_GAS_FLAG_VACUUM = 1;

struct GasEntry {
    uint16_t gas_id;   // a block id
    uint16_t quantity; // 0..65535
    uint8_t phase;     // 0..2
};

// Sparse per-cell gas contents, ascending cell index; gases ordered by
// (gas id, phase) with no two sharing both.
struct GasRecord {
    uint32_t index;
    uint8_t gas_count; // 0..8
    uint8_t flags;     // CHUNK_GAS_FLAG_VACUUM
    GasEntry gases[CHUNK_GASES_MAX];
};

constexpr uint32_t CHUNK_BLOCK_ENTITY_NAME_MAX = 127;

// One block entity. For a type this server knows (type_id != 0) the instance
// belongs to the type's operations; for an unknown type (type_id 0) it is
// raw_length bytes from mem_alloc, kept verbatim.
struct BlockEntitySlot {
    uint32_t index;
    uint16_t type_id;
    const char *type_name;          // interned, 1..127 bytes
    bool awake;                     // the entity wants ticks
    const char *multiblock_pattern; // interned, 0..127 bytes; null/empty = not a member
    uint8_t multiblock_rotation;    // 0..3
    uint8_t multiblock_state;
    int32_t multiblock_origin[3];   // world cell of the multiblock's origin
    uint32_t raw_length;            // bytes of an unknown type's instance
    void *instance;
};

// -- Block entity types seam ------------------------------------------------------
//
// The block entity module installs this table once at start-up, before any
// chunk is loaded, and keeps it alive until every chunk is gone. Without it
// every type is unknown: instances are raw bytes kept verbatim.
struct ChunkBlockEntityTypes {
    // Type id of the interned `name`; 0 when no such type is registered.
    uint16_t (*index_of)(const char *name);
    // Appends the instance's data to `writer`; false on failure.
    bool (*save)(uint16_t type_id, void *instance, NetBuffer *writer);
    // A new instance read from `reader` (limited to the stored bytes); null
    // when the type refuses them.
    void *(*load)(uint16_t type_id, NetBuffer *reader);
    // Frees an instance.
    void (*destroy)(uint16_t type_id, void *instance);
    // Whether the type has a tick operation.
    bool (*has_tick)(uint16_t type_id);
};

// Installs `types` (borrowed) or, with null, goes back to "every type
// unknown". False (nothing installed) when a slot of `types` is missing.
bool chunk_block_entity_types_set(const ChunkBlockEntityTypes *types);
// The installed table, or null.
const ChunkBlockEntityTypes *chunk_block_entity_types_get();

// -- Whole chunk ----------------------------------------------------------------------

// A new chunk: one void descriptor (palette capacity 4), no cells buffer, no
// dynamics, gases or block entities. Null when memory fails. Free with
// chunk_destroy.
Chunk *chunk_create(ChunkPos pos);
// Releases the snapshot (through the chunk store's release function), the
// chunk's shares of its buffers, every block entity instance and the chunk.
// Nothing for null.
void chunk_destroy(Chunk *chunk);
// Position; {0,0,0} for null.
ChunkPos chunk_pos_get(const Chunk *chunk);
// Number of palette entries (>= 1); 0 for null.
uint32_t chunk_palette_count(const Chunk *chunk);
// Copies palette entry `index` into `out`; false past the count.
bool chunk_palette_at(const Chunk *chunk, uint32_t index, CellDesc *out);
// Palette index of a cell; 0 without a cells buffer or out of range.
uint16_t chunk_cell_palette_index(const Chunk *chunk, uint32_t index);
// True when the chunk has no cells buffer (every cell uses entry 0).
bool chunk_is_uniform(const Chunk *chunk);

// -- Cells --------------------------------------------------------------------------

// The word of the cell at local (x, y, z); 0 when a coordinate is outside
// 0..63 or the chunk is null. Inline: an index lookup, no allocation.
inline BlockWord chunk_block_get(const Chunk *chunk, int x, int y, int z);
// The same by cell index; 0 above CHUNK_CELL_INDEX_MAX.
inline BlockWord chunk_block_get_index(const Chunk *chunk, uint32_t index);
// Copies a cell's descriptor; false out of range.
bool chunk_cell_desc_get(const Chunk *chunk, uint32_t index, CellDesc *out);
// Replaces the cell's word (a block id of 0 also drops its strata). False when
// out of range, the palette is full (65535 distinct descriptors; the cell
// keeps its block) or memory fails; the chunk is then unchanged.
bool chunk_block_set(Chunk *chunk, int x, int y, int z, BlockWord word);
bool chunk_block_set_index(Chunk *chunk, uint32_t index, BlockWord word);
// Gives the cell `desc` (strata past 15 are ignored); false as chunk_block_set.
bool chunk_cell_desc_set(Chunk *chunk, uint32_t index, const CellDesc *desc);
// Fills every void cell with `word` (no strata); a word with block id 0 does
// nothing. A uniform chunk whose entry 0 is void gets entry 0 replaced. False
// only for null or when memory fails.
bool chunk_void_fill(Chunk *chunk, BlockWord word);
// Copies the cell's strata; false out of range or when it has none.
bool chunk_strata_get(const Chunk *chunk, uint32_t index, ChunkStrata *out);
// Keeps the cell's word and replaces its strata with the first min(count, 15)
// of `strata`; false as chunk_block_set.
bool chunk_strata_set(Chunk *chunk, uint32_t index, const Stratum *strata, uint32_t count);

// -- Bulk cell writes (world generation) ------------------------------------------------
//
// The generator interns its few descriptors once, then writes palette
// indices straight into the cells array. Each call is one change.

// Palette index of `desc` (the first equal entry), appending it when new; -1
// when the palette is full or memory fails.
int32_t chunk_palette_intern(Chunk *chunk, const CellDesc *desc);
// The same for a descriptor holding only `word`.
int32_t chunk_palette_intern_word(Chunk *chunk, BlockWord word);
// Sets cells (x, y, z) for y in [y_begin, y_end) to `palette_index`. False for
// coordinates outside 0..63 (y_end up to 64), an index past the palette count
// or a memory failure (the chunk is then unchanged).
bool chunk_column_fill(Chunk *chunk, int x, int z, int y_begin, int y_end, uint16_t palette_index);
// Sets the 64 cells of column (x, z) to indices[y]; false as chunk_column_fill.
bool chunk_column_write(Chunk *chunk, int x, int z, const uint16_t indices[CHUNK_SIZE]);
// Sets every cell of the box [x0, x1) x [y0, y1) x [z0, z1) to `palette_index`.
bool chunk_box_fill(Chunk *chunk, int x0, int y0, int z0, int x1, int y1, int z1, uint16_t palette_index);
// Drops the cells buffer when every cell uses entry 0; true when the chunk is
// uniform afterwards. Not a change: every cell reads the same.
bool chunk_cells_compact(Chunk *chunk);
// Direct read access for bulk readers: the palette entries and the cells
// array (null for a uniform chunk). Every stored index is below the palette
// count. Valid until the next mutator call on the chunk.
const CellDesc *chunk_palette_data(const Chunk *chunk);
const uint16_t *chunk_cells_data(const Chunk *chunk);

// -- Dynamics ---------------------------------------------------------------------------
//
// Mutators return false for a null chunk, an index above CHUNK_CELL_INDEX_MAX
// or a memory failure (the chunk then unchanged); every change but glow_sent
// and fall counts as a change. `tiers` is a mask of CHUNK_TIER_* bits.

// Sets temperature and second value of the cell's entry (created zeroed when
// missing) and ORs in `tiers` (0 means tiers 1 and 2).
bool chunk_dynamics_wake(Chunk *chunk, uint32_t index, float temperature, float second, uint8_t tiers);
// chunk_dynamics_wake with tiers 1 and 2.
bool chunk_dynamics_set(Chunk *chunk, uint32_t index, float temperature, float second);
// Existing entry only (false when there is none).
bool chunk_dynamics_set_latent(Chunk *chunk, uint32_t index, float latent);
bool chunk_dynamics_glow_sent_set(Chunk *chunk, uint32_t index, uint8_t glow);
bool chunk_dynamics_fall_set(Chunk *chunk, uint32_t index, uint8_t a, uint8_t b);
// Existing entry only; burn id 0 stores burn time 0.
bool chunk_dynamics_set_burn(Chunk *chunk, uint32_t index, uint16_t burn_id, float burn_time);
// Sets the wet block; creates an entry without tiers when needed; wet 0 on an
// entry without tiers removes it.
bool chunk_dynamics_set_wet(Chunk *chunk, uint32_t index, uint16_t wet);
// Removes the cell's entry (nothing when there is none).
bool chunk_dynamics_clear(Chunk *chunk, uint32_t index);
// Clears the selected tier bits; an entry left without tiers and wet goes.
bool chunk_dynamics_tier_clear(Chunk *chunk, uint32_t index, uint8_t tiers);
// chunk_dynamics_tier_clear for every cell whose bit is set in `bitset`
// (CHUNK_BITSET_WORDS words); untouched when no such entry carries the tiers.
bool chunk_dynamics_tier_clear_mask(Chunk *chunk, const uint64_t *bitset, uint8_t tiers);
// ORs `tiers` (0 means 1 and 2) into the entry of every cell whose bit is set,
// creating missing entries zeroed, in one merge pass.
bool chunk_dynamics_wake_mask(Chunk *chunk, const uint64_t *bitset, uint8_t tiers);
// Copies the cell's entry; false when there is none.
bool chunk_dynamics_get(const Chunk *chunk, uint32_t index, DynamicsEntry *out);
uint32_t chunk_dynamics_count(const Chunk *chunk);
// Copies the i-th entry in cell index order; false past the count.
bool chunk_dynamics_at(const Chunk *chunk, uint32_t i, DynamicsEntry *out);
// Sum of the entry counts of the selected tiers.
uint32_t chunk_dynamics_tier_count(const Chunk *chunk, uint8_t tiers);
// Scheduling bookkeeping of the physics passes, stored per tier: get reads
// the first selected tier (order 1, 2, 4; 0 when none), set writes every
// selected tier.
uint32_t chunk_dynamics_tier_cursor_get(const Chunk *chunk, uint8_t tiers);
void chunk_dynamics_tier_cursor_set(Chunk *chunk, uint8_t tiers, uint32_t cursor);
uint64_t chunk_dynamics_tier_stamp_get(const Chunk *chunk, uint8_t tiers);
void chunk_dynamics_tier_stamp_set(Chunk *chunk, uint8_t tiers, uint64_t stamp);

// -- Gases --------------------------------------------------------------------------------

// Sets the cell's gas list from `n` entries: zero ids and quantities are
// skipped, phases above 2 stored as 2, equal (id, phase) pairs merged
// (quantity saturating at 65535), ordered by (id, phase). An empty list
// removes a record holding gases. False (no change) on a ninth distinct gas,
// an index out of range or a memory failure.
bool chunk_gas_set(Chunk *chunk, uint32_t index, const GasEntry *entries, uint32_t n);
// Sets the record's flags; a record left with no flags and no gases goes, a
// missing record is created for non-zero flags.
bool chunk_gas_flags_set(Chunk *chunk, uint32_t index, uint8_t flags);
// Copies the cell's record; false when there is none.
bool chunk_gas_get(const Chunk *chunk, uint32_t index, GasRecord *out);
uint32_t chunk_gas_count(const Chunk *chunk);
bool chunk_gas_at(const Chunk *chunk, uint32_t i, GasRecord *out);

// -- Block entities --------------------------------------------------------------------------

// Puts a copy of `slot` at its cell, replacing (and freeing) one already
// there. Takes ownership of slot->instance in every case: on failure (null
// chunk, index out of range, a type name that is not 1..127 bytes, a pattern
// name over 127 bytes, a memory failure) the instance is freed and the
// result is false.
bool chunk_block_entity_put(Chunk *chunk, const BlockEntitySlot *slot);
// Frees the entity at `index`; false when there is none.
bool chunk_block_entity_remove(Chunk *chunk, uint32_t index);
// Records that the entity's own state changed; false when there is none.
bool chunk_block_entity_touch(Chunk *chunk, uint32_t index);
// Sets the awake flag of `slot` (a pointer from _get or _at of this chunk).
bool chunk_block_entity_awake_set(Chunk *chunk, BlockEntitySlot *slot, bool awake);
// The entity at `index`, or null. Valid until the next put or remove.
BlockEntitySlot *chunk_block_entity_get(Chunk *chunk, uint32_t index);
uint32_t chunk_block_entity_count(const Chunk *chunk);
uint32_t chunk_block_entity_awake_count(const Chunk *chunk);
// The i-th entity in cell index order, or null past the count.
BlockEntitySlot *chunk_block_entity_at(Chunk *chunk, uint32_t i);

// -- Change tracking and snapshots (used by the chunk store) --------------------------------

// The change counter: bumped by every change a snapshot must show. Wraps;
// compare for equality only.
uint32_t chunk_change_counter_get(const Chunk *chunk);
// Bumps the change counter without changing anything else.
void chunk_touch(Chunk *chunk);
// The change counter's value at the last snapshot publish.
uint32_t chunk_published_counter_get(const Chunk *chunk);
void chunk_published_counter_set(Chunk *chunk, uint32_t counter);
// Bumped by every change to a block entity slot; wraps.
uint32_t chunk_block_entity_revision_get(const Chunk *chunk);
// The block entity revision the blob was built from.
uint32_t chunk_block_entity_blob_revision_get(const Chunk *chunk);
// Length of the block entity blob (the serialized block entity section
// without its leading length); 0 when there is none.
uint32_t chunk_block_entity_blob_length(const Chunk *chunk);

// A read-only copy sharing the chunk's palette, cells, dynamics, gases and
// block entity blob (capacities recorded equal to the counts; block entity
// revision = blob revision = the chunk's blob revision). It holds no block
// entity slots, tier stamps, cursors or snapshot. Serializing it writes the
// block entities from the blob, so refresh the blob first. Null when memory
// fails. Free with chunk_destroy.
Chunk *chunk_share_copy(const Chunk *chunk);

// The function chunk_destroy calls on a chunk's remaining snapshot; installed
// by the chunk store at start-up.
void chunk_snapshot_release_fn_set(void (*release)(ChunkSnapshot *snapshot));
// Swaps the chunk's snapshot for `next` under the chunk's spin lock; returns
// the previous one (the caller releases it).
ChunkSnapshot *chunk_snapshot_exchange(Chunk *chunk, ChunkSnapshot *next);
// Takes the chunk's spin lock and returns its snapshot (or null); the caller
// takes its reference and calls chunk_snapshot_unlock at once.
ChunkSnapshot *chunk_snapshot_lock(Chunk *chunk);
void chunk_snapshot_unlock(Chunk *chunk);

// -- Inline cell reads ----------------------------------------------------------------------
//
// What a cell read needs. It is the first member of every chunk record (a
// standard-layout type), so a Chunk pointer is also a pointer to it. Read it
// only through the functions below.
struct ChunkCellsHead {
    CellDesc *palette;      // palette_count entries
    uint16_t *cells;        // CHUNK_CELLS palette indices, or null: every cell uses entry 0
    uint32_t palette_count;
};

namespace chunk_detail {
inline const ChunkCellsHead *head(const Chunk *chunk) { return reinterpret_cast<const ChunkCellsHead *>(chunk); }
// A stored index at or above the palette count reads as entry 0.
inline BlockWord word_at(const ChunkCellsHead *h, uint32_t index) {
    uint32_t entry = h->cells ? h->cells[index] : 0;
    return h->palette[entry < h->palette_count ? entry : 0].word;
}
} // namespace chunk_detail

inline BlockWord chunk_block_get(const Chunk *chunk, int x, int y, int z) {
    if (!chunk || ((uint32_t)x | (uint32_t)y | (uint32_t)z) > 63) return 0;
    return chunk_detail::word_at(chunk_detail::head(chunk), chunk_cell_index(x, y, z));
}

inline BlockWord chunk_block_get_index(const Chunk *chunk, uint32_t index) {
    if (!chunk || index > CHUNK_CELL_INDEX_MAX) return 0;
    return chunk_detail::word_at(chunk_detail::head(chunk), index);
}
