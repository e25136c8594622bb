/*
 * Exercises the chunk store through its public functions: the bit layout of a 64-bit block word,
 * coordinate splitting, the per-cell palette that starts uniform, strata, bulk fills,
 * copy-on-write sharing, the dynamics, gas and block-entity side lists, and the snapshot slot.
 * Many tests read chunk_change_counter_get before a call and compare it afterwards, so a call that
 * alters nothing must leave the counter where it was. ChunkTest installs a small block-entity type
 * table in SetUp and removes it in TearDown. The table's destroy hook counts freed instances in
 * g_destroyed, so tests can check which instances the chunk freed. Chunks are held in ChunkPtr so
 * each one is destroyed when its test scope ends.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "engine/intern.h"
#include "engine/mem.h"
#include "engine/rand.h"
#include "world/chunk.h"

namespace {

// As the bit-layout test below shows, block_word_placed fills the block id, sets the reserved byte
// to 255 and stores the phase. These three words therefore differ in id; STONE and DIRT share the
// solid phase and WATER is liquid.
constexpr BlockWord STONE = block_word_placed(7, BLOCK_PHASE_SOLID);
constexpr BlockWord DIRT = block_word_placed(8, BLOCK_PHASE_SOLID);
constexpr BlockWord WATER = block_word_placed(9, BLOCK_PHASE_LIQUID);

// Owns one chunk for the length of a scope and calls chunk_destroy on it in the destructor. The
// implicit conversion lets the wrapper be passed straight to the chunk_* functions. A test that
// destroys the chunk early must set c to null itself.
struct ChunkPtr {
    Chunk *c;
    explicit ChunkPtr(Chunk *chunk) : c(chunk) {}
    ~ChunkPtr() { chunk_destroy(c); }
    Chunk *operator->() const { return c; }
    operator Chunk *() const { return c; }
};

// Block entity types for these tests: "test:ticking" (id 1) and "test:inert"
// (id 2); instances are heap ints; destroys are counted.
int g_destroyed = 0;
// Maps the two test type names to ids 1 and 2 and every other name to 0; the raw-bytes test relies
// on that 0 to get an unknown type.
uint16_t types_index_of(const char *name) {
    if (std::strcmp(name, "test:ticking") == 0) return 1;
    if (std::strcmp(name, "test:inert") == 0) return 2;
    return 0;
}
// Save does nothing and load hands back a fresh zero int, so every instance stays a heap int that
// types_destroy can delete.
bool types_save(uint16_t, void *, NetBuffer *) { return true; }
void *types_load(uint16_t, NetBuffer *) { return new int(0); }
// Deletes an instance and counts it. Tests compare g_destroyed with the number of instances the
// chunk was expected to free.
void types_destroy(uint16_t, void *instance) {
    delete (int *)instance;
    g_destroyed++;
}
// Only type id 1, the "test:ticking" type, reports a tick.
bool types_has_tick(uint16_t id) { return id == 1; }
const ChunkBlockEntityTypes TYPES = {types_index_of, types_save, types_load, types_destroy, types_has_tick};

class ChunkTest : public ::testing::Test {
  protected:
    // intern_init runs before any name is interned. Installing the type table must succeed, or the
    // test stops before its body runs. The counter is reset here so each test counts only its own
    // frees.
    void SetUp() override {
        intern_init();
        ASSERT_TRUE(chunk_block_entity_types_set(&TYPES));
        g_destroyed = 0;
    }
    // Passing nullptr removes the table that SetUp installed.
    void TearDown() override { chunk_block_entity_types_set(nullptr); }
};

// Builds a slot for a cell index with a heap int instance that holds the index. The type name
// follows the id: any id other than 1 is named "test:inert". Once the slot is passed to
// chunk_block_entity_put, the chunk frees the instance, even when the put is refused, as the tests
// below check.
BlockEntitySlot entity(uint32_t index, uint16_t type_id, bool awake = false) {
    BlockEntitySlot s{};
    s.index = index;
    s.type_id = type_id;
    s.type_name = intern_get(type_id == 1 ? "test:ticking" : "test:inert");
    s.awake = awake;
    s.instance = new int((int)index);
    return s;
}

} // namespace

// -- BlockWord --------------------------------------------------------------------

TEST(BlockWord, EachFieldOccupiesItsDocumentedBits) {
    // Each case sets one field to all ones on a zero word and expects only that field's bits:
    // block id at bits 0-15, shape at 16-23, orientation as six bits at 24, colour as thirteen
    // bits at 30, reserved byte at 43-50, fill at 51-58, multiblock at bit 61 and phase at 62-63.
    // Wider inputs are cut to the field width, so colour 0xFFFF comes back as 0x1FFF.
    struct {
        const char *field;
        BlockWord word;
        BlockWord expected;
    } cases[] = {
        {"block id", block_word_with_block_id(0, 0xFFFF), 0xFFFFull},
        {"shape", block_word_with_shape(0, 0xFF), 0xFFull << 16},
        {"orientation", block_word_with_orientation(0, 0xFF), 0x3Full << 24},
        {"colour", block_word_with_color(0, 0xFFFF), 0x1FFFull << 30},
        {"reserved byte", block_word_with_reserved(0, 0xFF), 0xFFull << 43},
        {"fill", block_word_with_fill(0, 0xFF), 0xFFull << 51},
        {"multiblock", block_word_with_multiblock(0, true), 1ull << 61},
        {"phase", block_word_with_phase(0, 3), 3ull << 62},
    };
    for (auto &c : cases) EXPECT_EQ(c.word, c.expected) << c.field;
    // Packing every field at its maximum sets all 64 bits except 59 and 60, which no field covers.
    BlockWordFields all{0xFFFF, 0xFF, 0x3F, 0x1FFF, 0xFF, 0xFF, true, 3};
    EXPECT_EQ(block_word_pack(all), ~(3ull << 59)) << "bits 59-60 stay clear";
    // block_word_placed(7, 1) gives id 7, reserved byte 255 and phase 1, with every other field
    // zero.
    EXPECT_EQ(block_word_placed(7, 1), 7ull | 255ull << 43 | 1ull << 62);
    // Checked at compile time, so these accessors must be usable in constant expressions.
    static_assert(block_word_color(block_word_with_color(0, 0x1ABC)) == 0x1ABC);
}

TEST(BlockWord, PackUnpackRoundTripsAndSettersLeaveOtherBits) {
    // A fixed seed makes the 2000 random words the same on every run. Bits 59 and 60 are masked
    // off because no field holds them and pack would return them clear.
    uint64_t rng = 99;
    for (int i = 0; i < 2000; i++) {
        BlockWord w = rand_next_u64(&rng) & ~(3ull << 59);
        BlockWordFields f = block_word_unpack(w);
        EXPECT_EQ(block_word_pack(f), w);
        // Setting fill may change only bits 51-58; the last check compares both words with those
        // bits masked out.
        BlockWord fill = block_word_with_fill(w, 0x5A);
        EXPECT_EQ(block_word_fill(fill), 0x5A);
        EXPECT_EQ(fill & ~(0xFFull << 51), w & ~(0xFFull << 51));
    }
}

// Chunks are 64 cells wide and chunk coordinates use floor division, so negative cells round down.
// For example, -1 lies in chunk -1 at local 63, and -65 lies in chunk -2 at local 63. INT32_MIN
// divides exactly to -33554432, while INT32_MAX (2147483647) gives chunk 33554431 at local 63.
TEST(ChunkCoords, FloorDivisionAndLocalCoordinates) {
    struct {
        int32_t cell;
        int32_t chunk;
        uint32_t local;
    } cases[] = {{0, 0, 0},     {63, 0, 63},   {64, 1, 0},   {-1, -1, 63},
                 {-64, -1, 0}, {-65, -2, 63}, {INT32_MIN, -33554432, 0}, {INT32_MAX, 33554431, 63}};
    for (auto &c : cases) {
        EXPECT_EQ(chunk_coord_of(c.cell), c.chunk) << c.cell;
        EXPECT_EQ(chunk_local_of(c.cell), c.local) << c.cell;
    }
    // A cell index puts x in the low six bits, then z, then y. For example, (5, 63, 17) gives 5 +
    // 17*64 + 63*4096 = 259141, and the three getters take it back apart.
    uint32_t index = chunk_cell_index(5, 63, 17);
    EXPECT_EQ(index, 5u + 17 * 64 + 63 * 4096);
    EXPECT_EQ(chunk_cell_x(index), 5u);
    EXPECT_EQ(chunk_cell_y(index), 63u);
    EXPECT_EQ(chunk_cell_z(index), 17u);
}

// -- Cells and palette ---------------------------------------------------------------

TEST_F(ChunkTest, NewChunkIsUniformVoidAndRejectsOutOfRange) {
    // A fresh chunk has one palette entry, entry 0 with a zero word, shared by every cell. Reads
    // outside 0-63 return 0 instead of failing. Writes outside that range, or past
    // CHUNK_CELL_INDEX_MAX, return false. The loop samples every 997th cell instead of all of
    // them.
    ChunkPtr c(chunk_create({1, -2, 3}));
    ASSERT_TRUE(c);
    EXPECT_EQ(chunk_pos_get(c), (ChunkPos{1, -2, 3}));
    EXPECT_EQ(chunk_palette_count(c), 1u);
    EXPECT_TRUE(chunk_is_uniform(c));
    for (uint32_t i = 0; i < CHUNK_CELLS; i += 997) EXPECT_EQ(chunk_block_get_index(c, i), 0u);
    EXPECT_EQ(chunk_block_get(c, 64, 0, 0), 0u);
    EXPECT_EQ(chunk_block_get(c, -1, 0, 0), 0u);
    EXPECT_FALSE(chunk_block_set(c, 0, 64, 0, STONE));
    EXPECT_FALSE(chunk_block_set_index(c, CHUNK_CELL_INDEX_MAX + 1, STONE));
    EXPECT_FALSE(chunk_dynamics_set(c, CHUNK_CELL_INDEX_MAX + 1, 1, 1));

    // Writing the word that entry 0 already holds is accepted but counts as no change, so the
    // chunk stays uniform and the counter does not move.
    uint32_t changes = chunk_change_counter_get(c);
    EXPECT_TRUE(chunk_block_set(c, 3, 4, 5, 0));
    EXPECT_TRUE(chunk_is_uniform(c)) << "writing entry 0's descriptor keeps the chunk uniform";
    EXPECT_EQ(chunk_change_counter_get(c), changes);
}

TEST_F(ChunkTest, UniformBecomesNonUniformAndCompactsBack) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // The first differing word interns a second palette entry and turns the chunk non-uniform.
    // That cell then points at entry 1 while every other cell still points at entry 0.
    ASSERT_TRUE(chunk_block_set(c, 1, 2, 3, STONE));
    EXPECT_FALSE(chunk_is_uniform(c));
    EXPECT_EQ(chunk_palette_count(c), 2u);
    EXPECT_EQ(chunk_block_get(c, 1, 2, 3), STONE);
    EXPECT_EQ(chunk_block_get(c, 3, 2, 1), 0u);
    EXPECT_EQ(chunk_cell_palette_index(c, chunk_cell_index(1, 2, 3)), 1u);

    // Compaction fails while any cell still uses entry 1. Setting the cell back to 0 is not enough
    // on its own: the chunk stays non-uniform until compact runs. Even after compaction the
    // palette keeps both entries.
    EXPECT_FALSE(chunk_cells_compact(c)) << "a cell still uses entry 1";
    ASSERT_TRUE(chunk_block_set(c, 1, 2, 3, 0));
    EXPECT_FALSE(chunk_is_uniform(c));
    EXPECT_TRUE(chunk_cells_compact(c));
    EXPECT_TRUE(chunk_is_uniform(c));
    EXPECT_EQ(chunk_palette_count(c), 2u) << "entries are never removed";
    EXPECT_EQ(chunk_block_get(c, 1, 2, 3), 0u);
}

TEST_F(ChunkTest, VoidFillUniformReplacesEntryZeroAndNonUniformPointsVoidCells) {
    ChunkPtr u(chunk_create({0, 0, 0}));
    // On a uniform chunk a void fill rewrites entry 0 in place, so the palette stays at one entry
    // and every cell reads the new word. A fill with block id 0 does nothing. Once entry 0 holds
    // STONE it is no longer void, so the later DIRT fill leaves it alone.
    uint32_t before = chunk_change_counter_get(u);
    ASSERT_TRUE(chunk_void_fill(u, 0));
    EXPECT_EQ(chunk_change_counter_get(u), before) << "block id 0 does nothing";
    ASSERT_TRUE(chunk_void_fill(u, STONE));
    EXPECT_TRUE(chunk_is_uniform(u));
    EXPECT_EQ(chunk_palette_count(u), 1u);
    EXPECT_EQ(chunk_block_get(u, 63, 63, 63), STONE);
    EXPECT_NE(chunk_change_counter_get(u), before);
    ASSERT_TRUE(chunk_void_fill(u, DIRT));
    EXPECT_EQ(chunk_block_get(u, 0, 0, 0), STONE) << "entry 0 is no longer void";

    // On a non-uniform chunk, only cells whose descriptor is void are pointed at the fill word.
    // Cell (0,0,0) holds WATER, and cell (1,0,0) has a zero word but one stratum, which makes it
    // not void. Both keep their blocks while every other cell becomes STONE.
    ChunkPtr n(chunk_create({0, 0, 0}));
    ASSERT_TRUE(chunk_block_set(n, 0, 0, 0, WATER));
    Stratum layer{12, 100, 0};
    ASSERT_TRUE(chunk_strata_set(n, chunk_cell_index(1, 0, 0), &layer, 1)) << "void word with strata: not void";
    ASSERT_TRUE(chunk_void_fill(n, STONE));
    EXPECT_EQ(chunk_block_get(n, 0, 0, 0), WATER);
    EXPECT_EQ(chunk_block_get(n, 1, 0, 0), 0u);
    EXPECT_EQ(chunk_block_get(n, 2, 0, 0), STONE);
    EXPECT_EQ(chunk_block_get(n, 63, 63, 63), STONE);
}

TEST_F(ChunkTest, StrataFollowTheWordAndDropWithBlockIdZero) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    uint32_t cell = chunk_cell_index(4, 5, 6);
    // A cell that never had strata reports none and returns false.
    ChunkStrata out;
    EXPECT_FALSE(chunk_strata_get(c, cell, &out));
    Stratum layers[20];
    // Twenty layers with block ids 1-20 are offered, but only the first 15 are kept, so the last
    // kept layer has id 15.
    for (int i = 0; i < 20; i++) layers[i] = Stratum{(uint16_t)(i + 1), (uint8_t)(10 * i), (uint8_t)(i % 3)};
    ASSERT_TRUE(chunk_block_set_index(c, cell, WATER));
    ASSERT_TRUE(chunk_strata_set(c, cell, layers, 20));
    ASSERT_TRUE(chunk_strata_get(c, cell, &out));
    EXPECT_EQ(out.index, cell);
    EXPECT_EQ(out.count, 15) << "capped at 15";
    EXPECT_EQ(out.strata[14].block_id, 15);
    EXPECT_EQ(chunk_block_get_index(c, cell), WATER) << "strata_set keeps the word";

    // Strata belong to the cell rather than to the word. Changing the fill keeps them, while
    // writing a word with block id 0 removes them.
    ASSERT_TRUE(chunk_block_set_index(c, cell, block_word_with_fill(WATER, 32)));
    EXPECT_TRUE(chunk_strata_get(c, cell, &out)) << "a new word keeps the strata";
    ASSERT_TRUE(chunk_block_set_index(c, cell, 0));
    EXPECT_FALSE(chunk_strata_get(c, cell, &out)) << "block id 0 drops the strata";
}

TEST_F(ChunkTest, InterningReturnsTheFirstEqualEntryAtEverySize) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Each new word gets the next index, 1 to 3000, because entry 0 is the void word. Re-interning
    // every seventh word, and the zero word, returns the original index, so lookup keeps finding
    // the first equal entry as the palette grows.
    std::vector<int32_t> first(3000);
    for (uint32_t i = 0; i < 3000; i++) {
        first[i] = chunk_palette_intern_word(c, block_word_placed((uint16_t)(i + 1), 0));
        ASSERT_EQ(first[i], (int32_t)(i + 1));
    }
    for (uint32_t i = 0; i < 3000; i += 7)
        EXPECT_EQ(chunk_palette_intern_word(c, block_word_placed((uint16_t)(i + 1), 0)), first[i]);
    EXPECT_EQ(chunk_palette_intern_word(c, 0), 0);
    EXPECT_EQ(chunk_palette_count(c), 3001u);

    // Only the first strata_count layers take part in equality. Changing slot 5 while the count is
    // 2 still finds the same entry, but changing a counted layer's top from 255 to 254 creates a
    // new one.
    CellDesc layered{};
    layered.word = STONE;
    layered.strata_count = 2;
    layered.strata[0] = {3, 100, 0};
    layered.strata[1] = {4, 255, 1};
    layered.strata[5] = {99, 99, 2};
    int32_t at = chunk_palette_intern(c, &layered);
    layered.strata[5] = {1, 1, 1};
    EXPECT_EQ(chunk_palette_intern(c, &layered), at) << "slots past the count never matter";
    layered.strata[1].top = 254;
    EXPECT_NE(chunk_palette_intern(c, &layered), at);
}

TEST_F(ChunkTest, FullPaletteRefusesNewDescriptorsAndTheCellKeepsItsBlock) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Interns ids 1 to CHUNK_PALETTE_MAX-1 on top of entry 0, so the palette is exactly full; the
    // word block_word_placed(500, 0) is among them.
    for (uint32_t i = 1; i < CHUNK_PALETTE_MAX; i++)
        ASSERT_GE(chunk_palette_intern_word(c, block_word_placed((uint16_t)i, 0)), 0) << i;
    ASSERT_EQ(chunk_palette_count(c), CHUNK_PALETTE_MAX);
    ASSERT_TRUE(chunk_block_set(c, 1, 1, 1, block_word_placed(500, 0)));
    uint32_t changes = chunk_change_counter_get(c);
    // Interning a new descriptor returns -1. A set that would need a new entry fails without
    // touching the cell or the change counter. A word that already has an entry can still be
    // written.
    EXPECT_EQ(chunk_palette_intern_word(c, block_word_placed(1, 1)), -1);
    EXPECT_FALSE(chunk_block_set(c, 1, 1, 1, block_word_placed(1, 1)));
    EXPECT_EQ(chunk_block_get(c, 1, 1, 1), block_word_placed(500, 0));
    EXPECT_EQ(chunk_change_counter_get(c), changes);
    EXPECT_TRUE(chunk_block_set(c, 1, 1, 1, block_word_placed(65534, 0))) << "known descriptors still work";
}

TEST_F(ChunkTest, BulkFillsMatchCellByCellWrites) {
    // Two chunks receive the same content: one through box_fill, column_fill and column_write with
    // palette indices, the other cell by cell. They must end up equal in every cell. Only the bulk
    // chunk has STONE and DIRT interned ahead, at indices 1 and 2.
    ChunkPtr bulk(chunk_create({0, 0, 0}));
    ChunkPtr single(chunk_create({0, 0, 0}));
    int32_t stone = chunk_palette_intern_word(bulk, STONE);
    int32_t dirt = chunk_palette_intern_word(bulk, DIRT);
    ASSERT_EQ(stone, 1);
    ASSERT_EQ(dirt, 2);
    uint32_t changes = chunk_change_counter_get(bulk);
    // Fills take half-open ranges, so y from 10 to 10 is empty and a box from 0 to 64 covers the
    // whole chunk. Filling the whole chunk with index 0 alters no cell, so nothing is allocated
    // and the counter stays put.
    ASSERT_TRUE(chunk_column_fill(bulk, 3, 4, 10, 10, (uint16_t)stone)) << "empty range";
    ASSERT_TRUE(chunk_box_fill(bulk, 0, 0, 0, 64, 64, 64, 0));
    EXPECT_TRUE(chunk_is_uniform(bulk)) << "a fill that changes nothing allocates nothing";
    EXPECT_EQ(chunk_change_counter_get(bulk), changes);

    // STONE fills y 0-19 everywhere, then DIRT overwrites y 20-22 in column (3,4). Column (63,63)
    // is then rewritten whole from the array: DIRT up to y 29, including where STONE was, and void
    // above.
    ASSERT_TRUE(chunk_box_fill(bulk, 0, 0, 0, 64, 20, 64, (uint16_t)stone));
    ASSERT_TRUE(chunk_column_fill(bulk, 3, 4, 20, 23, (uint16_t)dirt));
    uint16_t column[64];
    for (int y = 0; y < 64; y++) column[y] = y < 30 ? (uint16_t)dirt : 0;
    ASSERT_TRUE(chunk_column_write(bulk, 63, 63, column));
    for (int y = 0; y < 64; y++)
        for (int z = 0; z < 64; z++)
            for (int x = 0; x < 64; x++) {
                // Computes the same expected word per cell. Zero words are skipped because the
                // single chunk already holds void there.
                BlockWord w = y < 20 ? STONE : 0;
                if (x == 3 && z == 4 && y >= 20 && y < 23) w = DIRT;
                if (x == 63 && z == 63) w = y < 30 ? DIRT : 0;
                if (w) {
                    ASSERT_TRUE(chunk_block_set(single, x, y, z, w));
                }
            }
    for (uint32_t i = 0; i < CHUNK_CELLS; i++)
        ASSERT_EQ(chunk_block_get_index(bulk, i), chunk_block_get_index(single, i)) << i;

    // These fills are refused: an end past 64, a start after the end, and index 3 when only
    // entries 0-2 exist. A column containing a bad index is rejected before anything is written,
    // so cell (0,7,0) still holds STONE from the box fill.
    EXPECT_FALSE(chunk_box_fill(bulk, 0, 0, 0, 65, 1, 1, 1));
    EXPECT_FALSE(chunk_box_fill(bulk, 5, 0, 0, 4, 1, 1, 1));
    EXPECT_FALSE(chunk_column_fill(bulk, 0, 0, 0, 1, 3)) << "index past the palette";
    column[7] = 3;
    EXPECT_FALSE(chunk_column_write(bulk, 0, 0, column));
    EXPECT_EQ(chunk_block_get(bulk, 0, 7, 0), STONE) << "a refused column writes nothing";
}

// -- Copy on write --------------------------------------------------------------------------

TEST_F(ChunkTest, ShareCopyNeverSeesLaterWrites) {
    // Gives the live chunk cells, a dynamics entry and a gas record at cell 10 before the copy is
    // taken, so every side list has content when it is shared.
    ChunkPtr live(chunk_create({2, 3, 4}));
    ASSERT_TRUE(chunk_block_set(live, 1, 1, 1, STONE));
    ASSERT_TRUE(chunk_dynamics_wake(live, 10, 5.0f, 1.0f, CHUNK_TIER_1));
    GasEntry gas{20, 100, 2};
    ASSERT_TRUE(chunk_gas_set(live, 10, &gas, 1));
    const uint16_t *cells_before = chunk_cells_data(live);

    // The copy shares the cell buffer. The live chunk copies the buffer only on its first write
    // that actually changes something, so rewriting STONE keeps the same pointer.
    ChunkPtr copy(chunk_share_copy(live));
    ASSERT_TRUE(copy);
    EXPECT_EQ(chunk_cells_data(copy), cells_before) << "publishing copies no cell data";
    ASSERT_TRUE(chunk_block_set(live, 1, 1, 1, STONE)) << "a write that changes nothing";
    EXPECT_EQ(chunk_cells_data(live), cells_before) << "does not copy";

    // These writes touch the cells, the palette, several dynamics fields and both gas calls, and
    // none of them may show in the copy. The copy keeps two palette entries against four in live,
    // the first wake values, glow_sent 0, one dynamics entry and the original gas.
    ASSERT_TRUE(chunk_block_set(live, 1, 1, 1, DIRT));
    ASSERT_TRUE(chunk_block_set(live, 2, 2, 2, WATER));
    ASSERT_TRUE(chunk_dynamics_wake(live, 10, 9.0f, 9.0f, CHUNK_TIER_4));
    ASSERT_TRUE(chunk_dynamics_glow_sent_set(live, 10, 7));
    ASSERT_TRUE(chunk_dynamics_set_wet(live, 11, 9));
    GasEntry other{21, 5, 1};
    ASSERT_TRUE(chunk_gas_set(live, 10, &other, 1));
    ASSERT_TRUE(chunk_gas_flags_set(live, 12, CHUNK_GAS_FLAG_VACUUM));
    EXPECT_NE(chunk_cells_data(live), cells_before);

    EXPECT_EQ(chunk_block_get(copy, 1, 1, 1), STONE);
    EXPECT_EQ(chunk_block_get(copy, 2, 2, 2), 0u);
    EXPECT_EQ(chunk_palette_count(copy), 2u);
    EXPECT_EQ(chunk_palette_count(live), 4u);
    DynamicsEntry e;
    ASSERT_TRUE(chunk_dynamics_get(copy, 10, &e));
    EXPECT_EQ(e.temperature, 5.0f);
    EXPECT_EQ(e.tiers, CHUNK_TIER_1);
    EXPECT_EQ(e.glow_sent, 0);
    EXPECT_EQ(chunk_dynamics_count(copy), 1u);
    EXPECT_EQ(chunk_dynamics_tier_count(copy, CHUNK_TIER_4), 0u);
    GasRecord r;
    ASSERT_TRUE(chunk_gas_get(copy, 10, &r));
    EXPECT_EQ(r.gases[0].gas_id, 20);
    EXPECT_EQ(chunk_gas_count(copy), 1u);

    // Once the copy is gone the live chunk owns its buffers again and writes in place.
    chunk_destroy(copy.c);
    // Nulled so the ChunkPtr destructor does not destroy the copy a second time.
    copy.c = nullptr;
    const uint16_t *cells_now = chunk_cells_data(live);
    ASSERT_TRUE(chunk_block_set(live, 3, 3, 3, STONE));
    EXPECT_EQ(chunk_cells_data(live), cells_now);
}

TEST_F(ChunkTest, ShareCopyOfUniformChunkOutlivesTheLiveChunk) {
    // Held as a raw pointer because it is destroyed before the test ends. The void fill on the
    // shared uniform chunk must not rewrite the entry 0 that the copy sees. The copy must also
    // stay readable after live is gone.
    Chunk *live = chunk_create({0, 0, 0});
    ChunkPtr copy(chunk_share_copy(live));
    ASSERT_TRUE(chunk_void_fill(live, STONE));
    EXPECT_EQ(chunk_block_get(live, 0, 0, 0), STONE);
    EXPECT_EQ(chunk_block_get(copy, 0, 0, 0), 0u) << "entry 0 was replaced in a private copy";
    chunk_destroy(live);
    EXPECT_EQ(chunk_block_get(copy, 5, 5, 5), 0u);
    EXPECT_EQ(chunk_pos_get(copy), (ChunkPos{0, 0, 0}));
}

// -- Dynamics -----------------------------------------------------------------------------------

TEST_F(ChunkTest, WakeMergesTiersAndCountsEachOnce) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // A second wake on the same cell ORs the tiers (1|2 = 3) and replaces temperature and second
    // with the newer values, all in one entry.
    ASSERT_TRUE(chunk_dynamics_wake(c, 100, 1.0f, 2.0f, CHUNK_TIER_1));
    ASSERT_TRUE(chunk_dynamics_wake(c, 100, 3.0f, 4.0f, CHUNK_TIER_2));
    DynamicsEntry e;
    ASSERT_TRUE(chunk_dynamics_get(c, 100, &e));
    EXPECT_EQ(e.tiers, 3);
    EXPECT_EQ(e.temperature, 3.0f);
    EXPECT_EQ(e.second, 4.0f);
    EXPECT_EQ(chunk_dynamics_count(c), 1u);
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIER_1), 1u);
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIER_2), 1u);
    // The all-tiers count adds the per-tier counts, so one entry in two tiers counts as 2.
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIERS_ALL), 2u);

    // Tiers 0 wakes tiers 1 and 2. Entries are stored sorted by cell, so cell 50 comes first even
    // though it was added later.
    ASSERT_TRUE(chunk_dynamics_wake(c, 50, 0, 0, 0));
    ASSERT_TRUE(chunk_dynamics_get(c, 50, &e));
    EXPECT_EQ(e.tiers, 3) << "tiers 0 means 1 and 2";
    ASSERT_TRUE(chunk_dynamics_at(c, 0, &e));
    EXPECT_EQ(e.index, 50u) << "kept in cell order";

    // After cell 100 is cleared, the all-tiers count is 2 again, now from cell 50 alone.
    ASSERT_TRUE(chunk_dynamics_clear(c, 100));
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIERS_ALL), 2u);
    EXPECT_FALSE(chunk_dynamics_get(c, 100, &e));
}

TEST_F(ChunkTest, WetAndTierClearDecideWhetherAnEntryExists) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    DynamicsEntry e;
    // An entry exists while it has a tier or a nonzero wet value. Wet alone creates an entry with
    // no tiers, and drying an entry that has no tiers removes it.
    ASSERT_TRUE(chunk_dynamics_set_wet(c, 7, 0));
    EXPECT_EQ(chunk_dynamics_count(c), 0u) << "wet 0 without an entry does nothing";
    ASSERT_TRUE(chunk_dynamics_set_wet(c, 7, 9));
    ASSERT_TRUE(chunk_dynamics_get(c, 7, &e));
    EXPECT_EQ(e.tiers, 0) << "wetting alone wakes no tier";
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIERS_ALL), 0u);
    ASSERT_TRUE(chunk_dynamics_set_wet(c, 7, 0));
    EXPECT_FALSE(chunk_dynamics_get(c, 7, &e)) << "no tiers and dry: removed";

    // chunk_dynamics_set here leaves cells in tiers 1 and 2, as the later checks on cell 9 show.
    // Clearing all tiers keeps cell 8 because it is wet. Clearing tier 1 and then tier 2 on dry
    // cell 9 removes it.
    ASSERT_TRUE(chunk_dynamics_set(c, 8, 1, 1));
    ASSERT_TRUE(chunk_dynamics_set_wet(c, 8, 9));
    ASSERT_TRUE(chunk_dynamics_tier_clear(c, 8, CHUNK_TIERS_ALL));
    ASSERT_TRUE(chunk_dynamics_get(c, 8, &e)) << "still wet";
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIERS_ALL), 0u);
    ASSERT_TRUE(chunk_dynamics_set(c, 9, 1, 1));
    ASSERT_TRUE(chunk_dynamics_tier_clear(c, 9, CHUNK_TIER_1));
    ASSERT_TRUE(chunk_dynamics_get(c, 9, &e));
    EXPECT_EQ(e.tiers, CHUNK_TIER_2);
    ASSERT_TRUE(chunk_dynamics_tier_clear(c, 9, CHUNK_TIER_2));
    EXPECT_FALSE(chunk_dynamics_get(c, 9, &e));
}

TEST_F(ChunkTest, FieldSettersNeedAnEntryAndOnlyVisibleOnesCountAsChanges) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // These setters refuse a cell without a dynamics entry instead of creating one.
    EXPECT_FALSE(chunk_dynamics_set_latent(c, 3, 1));
    EXPECT_FALSE(chunk_dynamics_set_burn(c, 3, 5, 1));
    EXPECT_FALSE(chunk_dynamics_glow_sent_set(c, 3, 1));
    EXPECT_FALSE(chunk_dynamics_fall_set(c, 3, 1, 2));
    ASSERT_TRUE(chunk_dynamics_set(c, 3, 0, 0));

    // glow_sent and fall are stored without moving the change counter, while latent and burn count
    // as changes.
    uint32_t n = chunk_change_counter_get(c);
    ASSERT_TRUE(chunk_dynamics_glow_sent_set(c, 3, 4));
    ASSERT_TRUE(chunk_dynamics_fall_set(c, 3, 1, 2));
    EXPECT_EQ(chunk_change_counter_get(c), n);
    ASSERT_TRUE(chunk_dynamics_set_latent(c, 3, 6.5f));
    ASSERT_TRUE(chunk_dynamics_set_burn(c, 3, 0, 12.0f));
    EXPECT_NE(chunk_change_counter_get(c), n);
    DynamicsEntry e;
    ASSERT_TRUE(chunk_dynamics_get(c, 3, &e));
    EXPECT_EQ(e.glow_sent, 4);
    EXPECT_EQ(e.fall[0], 1);
    EXPECT_EQ(e.fall[1], 2);
    EXPECT_EQ(e.latent, 6.5f);
    // Burn id 0 forces the burn time to 0, so the 12.0 passed with it is dropped; with id 5 the
    // time is kept.
    EXPECT_EQ(e.burn_time, 0.0f) << "burn id 0 stores burn time 0";
    ASSERT_TRUE(chunk_dynamics_set_burn(c, 3, 5, 12.0f));
    ASSERT_TRUE(chunk_dynamics_get(c, 3, &e));
    EXPECT_EQ(e.burn_id, 5);
    EXPECT_EQ(e.burn_time, 12.0f);
}

TEST_F(ChunkTest, StampsAndCursorsReadTheFirstSelectedTierAndWriteEvery) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Setting writes the value into each tier named in the mask. Reading uses the lowest selected
    // tier, so the all-tiers mask reads tier 1's stamp of 0, and an empty mask reads 0.
    chunk_dynamics_tier_stamp_set(c, CHUNK_TIER_2 | CHUNK_TIER_4, 77);
    chunk_dynamics_tier_cursor_set(c, CHUNK_TIER_1, 5);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, CHUNK_TIER_4), 77u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, CHUNK_TIERS_ALL), 0u) << "tier 1 first";
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(c, CHUNK_TIER_2 | CHUNK_TIER_4), 77u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(c, CHUNK_TIERS_ALL), 5u);
    EXPECT_EQ(chunk_dynamics_tier_cursor_get(c, 0), 0u);
}

// The mask operations against a model built from the per-cell operations.
TEST_F(ChunkTest, MaskOperationsMatchPerCellOperations) {
    // Uses a fixed seed and runs 20 rounds that alternate wake_mask and tier_clear_mask. Entries
    // are made on cells 0-4095 while mask bits reach 8191, so the masks also hit cells that have
    // no entry.
    uint64_t rng = 7;
    for (int round = 0; round < 20; round++) {
        ChunkPtr c(chunk_create({0, 0, 0}));
        std::map<uint32_t, DynamicsEntry> model;
        for (int i = 0; i < 300; i++) {
            uint32_t index = (uint32_t)rand_next_u64(&rng) & 4095;
            uint8_t tiers = (uint8_t)(rand_next_u64(&rng) & 7);
            if (rand_next_u64(&rng) % 4 == 0) {
                ASSERT_TRUE(chunk_dynamics_set_wet(c, index, 9));
                // The model follows the per-cell rules: wet creates an entry, and wake ORs in its
                // tiers, with 0 meaning 1|2.
                auto &m = model[index];
                m.index = index;
                m.wet = 9;
            } else {
                ASSERT_TRUE(chunk_dynamics_wake(c, index, 1.0f, 2.0f, tiers));
                auto &m = model[index];
                m.index = index;
                m.tiers |= tiers ? tiers : 3;
            }
        }
        std::vector<uint64_t> bits(CHUNK_BITSET_WORDS, 0);
        for (int i = 0; i < 200; i++) {
            uint32_t index = (uint32_t)rand_next_u64(&rng) & 8191;
            bits[index >> 6] |= 1ull << (index & 63);
        }
        // Mask tiers range from 1 to 7 and are never zero.
        uint8_t tiers = (uint8_t)(1 + rand_next_u64(&rng) % 7);
        bool wake = round % 2 == 0;
        if (wake) ASSERT_TRUE(chunk_dynamics_wake_mask(c, bits.data(), tiers));
        else ASSERT_TRUE(chunk_dynamics_tier_clear_mask(c, bits.data(), tiers));
        for (uint32_t index = 0; index < 8192; index++) {
            if (!((bits[index >> 6] >> (index & 63)) & 1)) continue;
            auto it = model.find(index);
            // wake_mask creates entries for masked cells that lack one. clear_mask only changes
            // existing entries, and removes those left with no tiers and no wet.
            if (wake) {
                model[index].index = index;
                model[index].tiers |= tiers;
            } else if (it != model.end()) {
                it->second.tiers &= (uint8_t)~tiers;
                if (!it->second.tiers && !it->second.wet) model.erase(it);
            }
        }
        // std::map iterates in index order, which matches the chunk's cell-ordered list, so
        // position i in the model must equal chunk_dynamics_at(i). The per-tier counts are rebuilt
        // from the model's tier bits.
        ASSERT_EQ(chunk_dynamics_count(c), model.size());
        uint32_t i = 0, counts[3] = {};
        for (auto &[index, m] : model) {
            DynamicsEntry e;
            ASSERT_TRUE(chunk_dynamics_at(c, i++, &e));
            ASSERT_EQ(e.index, index);
            ASSERT_EQ(e.tiers, m.tiers) << index;
            ASSERT_EQ(e.wet, m.wet);
            for (int k = 0; k < 3; k++) counts[k] += (m.tiers >> k) & 1;
        }
        for (int k = 0; k < 3; k++) EXPECT_EQ(chunk_dynamics_tier_count(c, (uint8_t)(1 << k)), counts[k]);
    }
}

TEST_F(ChunkTest, TierClearMaskWithoutMatchesChangesNothing) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Clearing tier 4 on a cell that has only tier 1, and waking with an all-zero mask, both
    // succeed without any change.
    ASSERT_TRUE(chunk_dynamics_wake(c, 5, 0, 0, CHUNK_TIER_1));
    std::vector<uint64_t> bits(CHUNK_BITSET_WORDS, 0);
    bits[0] = 1ull << 5;
    uint32_t n = chunk_change_counter_get(c);
    ASSERT_TRUE(chunk_dynamics_tier_clear_mask(c, bits.data(), CHUNK_TIER_4));
    EXPECT_EQ(chunk_change_counter_get(c), n);
    ASSERT_TRUE(chunk_dynamics_wake_mask(c, std::vector<uint64_t>(CHUNK_BITSET_WORDS, 0).data(), 1));
    EXPECT_EQ(chunk_change_counter_get(c), n);
}

// -- Gases -----------------------------------------------------------------------------------------

TEST_F(ChunkTest, GasListsMergeOrderAndRefuseANinthGas) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Two entries with the same id and phase merge into one with the summed quantity.
    GasEntry merge[] = {{5, 10, 2}, {5, 20, 2}};
    ASSERT_TRUE(chunk_gas_set(c, 1, merge, 2));
    GasRecord r;
    ASSERT_TRUE(chunk_gas_get(c, 1, &r));
    ASSERT_EQ(r.gas_count, 1);
    EXPECT_EQ(r.gases[0].quantity, 30);

    // Entries with gas id 0 or quantity 0 are dropped. Equal id and phase merge, with the sum
    // capped at 65535 (60000 + 60000). The rest come back sorted by id, then by phase, and the
    // phase 7 entry is expected back as phase 2.
    GasEntry mixed[] = {{9, 1, 7}, {0, 5, 0}, {3, 0, 0}, {4, 60000, 1}, {4, 60000, 1}, {4, 2, 0}, {9, 3, 0}};
    ASSERT_TRUE(chunk_gas_set(c, 2, mixed, 7));
    ASSERT_TRUE(chunk_gas_get(c, 2, &r));
    ASSERT_EQ(r.gas_count, 4);
    struct {
        uint16_t id, quantity;
        uint8_t phase;
    } expected[] = {{4, 2, 0}, {4, 65535, 1}, {9, 3, 0}, {9, 1, 2}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(r.gases[i].gas_id, expected[i].id) << i;
        EXPECT_EQ(r.gases[i].quantity, expected[i].quantity) << i;
        EXPECT_EQ(r.gases[i].phase, expected[i].phase) << i;
    }

    // A record holds at most eight gases. Nine distinct ids are refused as a whole, leaving cell
    // 2's four gases and the counter untouched, while eight fit.
    GasEntry nine[9];
    for (int i = 0; i < 9; i++) nine[i] = GasEntry{(uint16_t)(i + 1), 1, 0};
    uint32_t n = chunk_change_counter_get(c);
    EXPECT_FALSE(chunk_gas_set(c, 2, nine, 9));
    ASSERT_TRUE(chunk_gas_get(c, 2, &r));
    EXPECT_EQ(r.gas_count, 4) << "a refused list changes nothing";
    EXPECT_EQ(chunk_change_counter_get(c), n);
    EXPECT_TRUE(chunk_gas_set(c, 3, nine, 8));
}

TEST_F(ChunkTest, GasFlagsAndEmptyListsDecideWhetherARecordExists) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    GasRecord r;
    GasEntry one{5, 1, 2};
    // Flags 0 on a cell without a record create nothing. The vacuum flag alone creates a record
    // with no gases, and an empty list keeps that record.
    ASSERT_TRUE(chunk_gas_flags_set(c, 4, 0));
    EXPECT_EQ(chunk_gas_count(c), 0u);
    ASSERT_TRUE(chunk_gas_flags_set(c, 4, CHUNK_GAS_FLAG_VACUUM));
    ASSERT_TRUE(chunk_gas_get(c, 4, &r));
    EXPECT_EQ(r.gas_count, 0);
    ASSERT_TRUE(chunk_gas_set(c, 4, nullptr, 0));
    EXPECT_TRUE(chunk_gas_get(c, 4, &r)) << "an empty list leaves a record without gases";
    // Gases added later keep the record's flags, and setting the same list again counts as no
    // change.
    ASSERT_TRUE(chunk_gas_set(c, 4, &one, 1));
    ASSERT_TRUE(chunk_gas_get(c, 4, &r));
    EXPECT_EQ(r.flags, CHUNK_GAS_FLAG_VACUUM) << "the record keeps its flags";
    uint32_t n = chunk_change_counter_get(c);
    ASSERT_TRUE(chunk_gas_set(c, 4, &one, 1));
    EXPECT_EQ(chunk_change_counter_get(c), n) << "the same list is no change";
    // Emptying a record that had gases deletes it along with its flags, unlike the gas-less record
    // above. Clearing the flags on a record that still holds a gas keeps the record.
    ASSERT_TRUE(chunk_gas_set(c, 4, nullptr, 0));
    EXPECT_FALSE(chunk_gas_get(c, 4, &r)) << "emptying a record with gases removes it, flags too";

    ASSERT_TRUE(chunk_gas_set(c, 6, &one, 1));
    ASSERT_TRUE(chunk_gas_flags_set(c, 6, CHUNK_GAS_FLAG_VACUUM));
    ASSERT_TRUE(chunk_gas_flags_set(c, 6, 0));
    EXPECT_TRUE(chunk_gas_get(c, 6, &r)) << "still holds a gas";
    // Records are kept in cell order, so cell 5 comes before cell 6.
    ASSERT_TRUE(chunk_gas_set(c, 5, &one, 1));
    ASSERT_TRUE(chunk_gas_at(c, 0, &r));
    EXPECT_EQ(r.index, 5u);
}

// -- Block entities -------------------------------------------------------------------------------

TEST_F(ChunkTest, PutReplacesAndFreesTheOldEntityAndKeepsCellOrder) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Puts in the order 30, 10, 20 come back sorted by cell, and only cell 30's slot is awake.
    BlockEntitySlot a = entity(30, 1, true), b = entity(10, 2), d = entity(20, 2);
    ASSERT_TRUE(chunk_block_entity_put(c, &a));
    ASSERT_TRUE(chunk_block_entity_put(c, &b));
    ASSERT_TRUE(chunk_block_entity_put(c, &d));
    EXPECT_EQ(chunk_block_entity_count(c), 3u);
    EXPECT_EQ(chunk_block_entity_awake_count(c), 1u);
    EXPECT_EQ(chunk_block_entity_at(c, 0)->index, 10u);
    EXPECT_EQ(chunk_block_entity_at(c, 2)->index, 30u);

    uint32_t revision = chunk_block_entity_revision_get(c);
    // Putting onto an occupied cell destroys the old instance, takes the new slot's awake state
    // and bumps the revision. The awake count therefore falls to 0.
    BlockEntitySlot replacement = entity(30, 2, false);
    ASSERT_TRUE(chunk_block_entity_put(c, &replacement));
    EXPECT_EQ(g_destroyed, 1) << "the old instance was freed";
    EXPECT_EQ(chunk_block_entity_count(c), 3u);
    EXPECT_EQ(chunk_block_entity_awake_count(c), 0u);
    EXPECT_EQ(chunk_block_entity_get(c, 30)->type_id, 2);
    EXPECT_NE(chunk_block_entity_revision_get(c), revision);

    // Remove frees the instance; a second remove finds nothing and returns false.
    ASSERT_TRUE(chunk_block_entity_remove(c, 20));
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_FALSE(chunk_block_entity_remove(c, 20));
    EXPECT_EQ(chunk_block_entity_get(c, 20), nullptr);
}

TEST_F(ChunkTest, RefusedPutsFreeTheInstance) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    // Each refused put still frees its instance: an index past the range, an empty type name, a
    // 128-character multiblock pattern and a null chunk, making four frees in all.
    BlockEntitySlot out_of_range = entity(CHUNK_CELL_INDEX_MAX + 1, 1);
    EXPECT_FALSE(chunk_block_entity_put(c, &out_of_range));
    BlockEntitySlot unnamed = entity(1, 1);
    unnamed.type_name = "";
    EXPECT_FALSE(chunk_block_entity_put(c, &unnamed));
    std::string long_name(128, 'p');
    BlockEntitySlot long_pattern = entity(1, 1);
    long_pattern.multiblock_pattern = long_name.c_str();
    EXPECT_FALSE(chunk_block_entity_put(c, &long_pattern));
    BlockEntitySlot no_chunk = entity(1, 2);
    EXPECT_FALSE(chunk_block_entity_put(nullptr, &no_chunk));
    EXPECT_EQ(g_destroyed, 4);

    // A name that types_index_of does not know leaves type_id 0. The slot is still kept, with its
    // raw_length and its bytes from mem_alloc.
    BlockEntitySlot raw{};
    raw.index = 3;
    raw.type_name = intern_get("other:unknown");
    raw.raw_length = 4;
    raw.instance = mem_alloc(4);
    std::memcpy(raw.instance, "abcd", 4);
    ASSERT_TRUE(chunk_block_entity_put(c, &raw)) << "unknown types keep raw bytes (freed as memory)";
    EXPECT_EQ(chunk_block_entity_get(c, 3)->raw_length, 4u);
}

TEST_F(ChunkTest, TouchAndAwakeSetBumpTheRevision) {
    ChunkPtr c(chunk_create({0, 0, 0}));
    ChunkPtr other(chunk_create({0, 0, 0}));
    // Both chunks hold a slot at the same cell, so awake_set can be handed a slot from the wrong
    // chunk.
    BlockEntitySlot a = entity(5, 1), b = entity(5, 1);
    ASSERT_TRUE(chunk_block_entity_put(c, &a));
    ASSERT_TRUE(chunk_block_entity_put(other, &b));
    uint32_t revision = chunk_block_entity_revision_get(c);
    // Touching a cell without an entity fails and leaves the revision unchanged; touching an
    // existing entity bumps it.
    EXPECT_FALSE(chunk_block_entity_touch(c, 6));
    EXPECT_EQ(chunk_block_entity_revision_get(c), revision);
    EXPECT_TRUE(chunk_block_entity_touch(c, 5));
    EXPECT_NE(chunk_block_entity_revision_get(c), revision);

    BlockEntitySlot *slot = chunk_block_entity_get(c, 5);
    // awake_set rejects a slot that belongs to another chunk. Setting the current value again is
    // accepted without a revision change.
    EXPECT_FALSE(chunk_block_entity_awake_set(c, chunk_block_entity_get(other, 5), true)) << "not this chunk's slot";
    ASSERT_TRUE(chunk_block_entity_awake_set(c, slot, true));
    EXPECT_EQ(chunk_block_entity_awake_count(c), 1u);
    revision = chunk_block_entity_revision_get(c);
    ASSERT_TRUE(chunk_block_entity_awake_set(c, slot, true));
    EXPECT_EQ(chunk_block_entity_revision_get(c), revision) << "same value, no change";
    ASSERT_TRUE(chunk_block_entity_awake_set(c, slot, false));
    EXPECT_EQ(chunk_block_entity_awake_count(c), 0u);
}

// -- Snapshot slot ---------------------------------------------------------------------------------

namespace {
// Counts calls of the release hook; the hook does not read the snapshot it is given.
int g_snapshots_released = 0;
void snapshot_release(ChunkSnapshot *) { g_snapshots_released++; }
} // namespace

TEST_F(ChunkTest, SnapshotSlotSwapsAndDestroyReleasesTheLastOne) {
    // The hook is installed before the chunk exists and removed at the end, so later tests do not
    // call it.
    chunk_snapshot_release_fn_set(snapshot_release);
    g_snapshots_released = 0;
    // Held as a raw pointer because destroying it is part of what the test checks.
    Chunk *c = chunk_create({0, 0, 0});
    auto *first = reinterpret_cast<ChunkSnapshot *>(0x1000);
    auto *second = reinterpret_cast<ChunkSnapshot *>(0x2000);
    // Exchange stores the new snapshot and hands back the previous one, which is null at first.
    // The caller then holds first, so only second is left for destroy to release, and the count
    // ends at 1.
    EXPECT_EQ(chunk_snapshot_exchange(c, first), nullptr);
    EXPECT_EQ(chunk_snapshot_exchange(c, second), first);
    // Lock returns the stored snapshot, and unlock follows before anything else touches the chunk.
    EXPECT_EQ(chunk_snapshot_lock(c), second);
    chunk_snapshot_unlock(c);
    // The caller sets the published counter. chunk_touch then bumps the change counter, so the two
    // differ again.
    chunk_published_counter_set(c, chunk_change_counter_get(c));
    EXPECT_EQ(chunk_published_counter_get(c), chunk_change_counter_get(c));
    chunk_touch(c);
    EXPECT_NE(chunk_published_counter_get(c), chunk_change_counter_get(c));
    chunk_destroy(c);
    EXPECT_EQ(g_snapshots_released, 1);
    chunk_snapshot_release_fn_set(nullptr);
}
