/*
 * Checks the chunk record that chunk_serialize writes and chunk_deserialize_alloc reads: a version
 * byte, the palette, the cell indices (a uniform flag or packed bit fields), then counted dynamics
 * and gas records and a length-prefixed block-entity section. The fixture installs three test
 * block-entity types through chunk_block_entity_types_set and empties the logger's early buffer
 * around each test, so log checks see only that test's lines. Tests either build chunks through
 * the chunk API and serialize them, or hand-craft records with Bytes, then compare fields, exact
 * bytes, or the logged repair and refusal messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/rand.h"
#include "net/buffer.h"
#include "world/chunk.h"
#include "world/chunk_serialize.h"

namespace {

// Two distinct placed words, so each takes a palette entry of its own; hand-made records write
// them as u64 palette words.
constexpr BlockWord STONE = block_word_placed(7, BLOCK_PHASE_SOLID);
constexpr BlockWord DIRT = block_word_placed(8, BLOCK_PHASE_SOLID);
constexpr ChunkPos POS = {1, 2, 3};

// Block entity types for these tests:
//   "test:counter" (1): a u32, ticks;
//   "test:big"     (2): `size` bytes of one value, no tick;
//   "test:refuse"  (3): refuses every load; saves while g_refuse_saves is false.
struct Big {
    // On save, size is the byte count written, each byte holding value; on load, size is the count
    // of bytes the reader has left.
    uint32_t size;
    uint8_t value;
};
// Read by types_save: while true, saving a type-3 instance fails, which lets a test make both a
// blob refresh and a whole serialize fail.
bool g_refuse_saves = false;

// Maps the three test names to ids 1 to 3 in list order and any other name to 0, the id that
// entities of unknown type such as 'mod:unknown' carry.
uint16_t types_index_of(const char *name) {
    const char *names[] = {"test:counter", "test:big", "test:refuse"};
    for (uint16_t i = 0; i < 3; i++)
        if (std::strcmp(name, names[i]) == 0) return (uint16_t)(i + 1);
    return 0;
}
// A counter is written as a u32 and a Big as size copies of value; type 3 writes nothing. The
// result follows the writer's state, so a full writer turns into a failed save, and type 3 also
// fails while g_refuse_saves is set.
bool types_save(uint16_t id, void *instance, NetBuffer *w) {
    if (id == 1) net_buffer_write_u32(w, *(uint32_t *)instance);
    if (id == 2) {
        auto *big = (Big *)instance;
        std::vector<uint8_t> bytes(big->size, big->value);
        net_buffer_write_bytes(w, bytes.data(), bytes.size());
    }
    if (id == 3 && g_refuse_saves) return false;
    return net_buffer_ok(w);
}
// Returns a new instance or null; a counter needs four readable bytes, and type 3 and any other id
// always come back null, which the loader treats as a refused entity.
void *types_load(uint16_t id, NetBuffer *r) {
    if (id == 1) {
        uint32_t value = net_buffer_read_u32(r);
        return net_buffer_ok(r) ? new uint32_t(value) : nullptr;
    }
    if (id == 2) {
        // The first remaining byte is read without moving the position; with nothing left the
        // result is Big{0, 0}. Round trips hold because a save writes exactly size bytes.
        auto *big = new Big{(uint32_t)net_buffer_remaining_get(r), 0};
        if (big->size) big->value = r->data[r->position];
        return big;
    }
    return nullptr;
}
// Frees by the type the tests allocated: the id-3 instances in these tests are created as int.
void types_destroy(uint16_t id, void *instance) {
    if (id == 1) delete (uint32_t *)instance;
    else if (id == 2) delete (Big *)instance;
    else delete (int *)instance;
}
// Only counters tick, so an entity of type 2 loads asleep even when stored awake, as a later test
// checks.
bool types_has_tick(uint16_t id) { return id == 1; }
// Members follow the ChunkBlockEntityTypes order; SetUp installs this table and TearDown clears it
// with null.
const ChunkBlockEntityTypes TYPES = {types_index_of, types_save, types_load, types_destroy, types_has_tick};

// What the logger collected since the last call (the logger is not started
// in tests, so lines wait in its early buffer).
std::string drain_log() {
    // The flushed lines go to stderr, so capturing around the flush returns them and leaves the
    // early buffer empty for the next check.
    testing::internal::CaptureStderr();
    logger_emergency_flush();
    return testing::internal::GetCapturedStderr();
}

class ChunkSerialize : public ::testing::Test {
  protected:
    void SetUp() override {
        intern_init();
        // ASSERT stops the test here if the table cannot be installed, before any chunk code runs
        // without the test types.
        ASSERT_TRUE(chunk_block_entity_types_set(&TYPES));
        g_refuse_saves = false;
        // Discards lines left by earlier tests, so this test's log checks see only its own output.
        drain_log();
    }
    void TearDown() override {
        // Uninstalls the table and drains whatever this test left in the log.
        chunk_block_entity_types_set(nullptr);
        drain_log();
    }
};

// Owns a chunk for one scope and destroys it on exit; the conversion lets it go wherever a Chunk*
// is taken and be tested for null with ASSERT_TRUE.
struct ChunkPtr {
    Chunk *c;
    explicit ChunkPtr(Chunk *chunk) : c(chunk) {}
    ~ChunkPtr() { chunk_destroy(c); }
    operator Chunk *() const { return c; }
};

// Sizes the buffer from chunk_serialized_bound, writes, then trims to the bytes actually written;
// a failed write is reported through EXPECT_TRUE but the trimmed bytes are still returned.
std::vector<uint8_t> serialize(const Chunk *c) {
    std::vector<uint8_t> bytes(chunk_serialized_bound(c));
    NetBuffer w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    EXPECT_TRUE(chunk_serialize(c, &w));
    bytes.resize(w.position);
    return bytes;
}

// Reads at POS unless told otherwise; the log messages checked below name the chunk by that
// position, as '(1,2,3)'.
Chunk *deserialize(const std::vector<uint8_t> &bytes, ChunkPos pos = POS) {
    NetBuffer r;
    net_buffer_read_init(&r, bytes.data(), bytes.size());
    return chunk_deserialize_alloc(&r, pos);
}

// Little-endian byte builder for hand-made records.
struct Bytes {
    std::vector<uint8_t> b;
    template <typename T>
    Bytes &put(T v) {
        // Copies the host representation of v, so on a little-endian host u16(3) appends 03 00.
        uint8_t raw[sizeof v];
        std::memcpy(raw, &v, sizeof v);
        b.insert(b.end(), raw, raw + sizeof v);
        return *this;
    }
    Bytes &u8(uint8_t v) { return put(v); }
    Bytes &u16(uint16_t v) { return put(v); }
    Bytes &u32(uint32_t v) { return put(v); }
    Bytes &u64(uint64_t v) { return put(v); }
    Bytes &f32(float v) { return put(v); }
    // A u16 length then the characters with no terminator, the form of type and pattern names; "m"
    // becomes three bytes, 1, 0 and the letter.
    Bytes &str(const std::string &s) {
        u16((uint16_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &raw(const std::vector<uint8_t> &bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Bytes &zeros(size_t n) {
        b.resize(b.size() + n, 0);
        return *this;
    }
    // Version 14, one void descriptor, uniform.
    static Bytes uniform_head() { return Bytes().u8(14).u16(1).u64(0).u8(0).u8(1); }
    // One 25-byte dynamics record: u32 cell, f32 temperature, second and latent fixed at 0.5 and
    // 0.25, u8 tier bits, f32 burn time, u16 burn id, u16 wet.
    Bytes &dynamics(uint32_t index, float t, uint8_t tiers, float burn_time = 0, uint16_t burn_id = 0,
                    uint16_t wet = 0) {
        return u32(index).f32(t).f32(0.5f).f32(0.25f).u8(tiers).f32(burn_time).u16(burn_id).u16(wet);
    }
    Bytes &entity(uint32_t index, const std::string &type, uint8_t awake, const std::string &pattern,
                  const std::vector<uint8_t> &data) {
        // A non-empty pattern adds rotation 1, state 2 and origin (10, 20, 30); the record ends
        // with a u32 data length and the data.
        u32(index).str(type).u8(awake).str(pattern);
        if (!pattern.empty()) u8(1).u8(2).u32(10).u32(20).u32(30);
        return u32((uint32_t)data.size()).raw(data);
    }
    // The section is prefixed by its byte length; the bytes passed in begin with their own u32
    // entity count.
    Bytes &section(const Bytes &entities) { return u32((uint32_t)entities.b.size()).raw(entities.b); }
};

// -- Comparing chunks field by field --------------------------------------------------

bool desc_same(const CellDesc &a, const CellDesc &b) {
    // Only the first strata_count strata are compared, so bytes past the count never make two
    // equal entries differ.
    if (a.word != b.word || a.strata_count != b.strata_count) return false;
    for (int i = 0; i < a.strata_count; i++)
        if (std::memcmp(&a.strata[i], &b.strata[i], sizeof(Stratum)) != 0) return false;
    return true;
}

// Compares palette entries in order, uniformity, every cell's palette index, dynamics, per-tier
// counts, gas records and block entities; since indices are compared, a round trip must keep
// palette order as well as the words.
void expect_same_chunk(Chunk *a, Chunk *b) {
    ASSERT_EQ(chunk_palette_count(a), chunk_palette_count(b));
    for (uint32_t i = 0; i < chunk_palette_count(a); i++) {
        CellDesc x, y;
        ASSERT_TRUE(chunk_palette_at(a, i, &x));
        ASSERT_TRUE(chunk_palette_at(b, i, &y));
        ASSERT_TRUE(desc_same(x, y)) << "palette entry " << i;
    }
    ASSERT_EQ(chunk_is_uniform(a), chunk_is_uniform(b));
    for (uint32_t i = 0; i < CHUNK_CELLS; i++)
        ASSERT_EQ(chunk_cell_palette_index(a, i), chunk_cell_palette_index(b, i)) << "cell " << i;

    ASSERT_EQ(chunk_dynamics_count(a), chunk_dynamics_count(b));
    for (uint32_t i = 0; i < chunk_dynamics_count(a); i++) {
        DynamicsEntry x, y;
        chunk_dynamics_at(a, i, &x);
        chunk_dynamics_at(b, i, &y);
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.temperature, y.temperature);
        EXPECT_EQ(x.second, y.second);
        EXPECT_EQ(x.latent, y.latent);
        EXPECT_EQ(x.burn_time, y.burn_time);
        EXPECT_EQ(x.burn_id, y.burn_id);
        EXPECT_EQ(x.wet, y.wet);
        EXPECT_EQ(x.tiers, y.tiers);
    }
    // Visits tiers 1, 2 and 4: t doubles from 1 until it passes 4.
    for (uint8_t t = 1; t <= 4; t <<= 1) EXPECT_EQ(chunk_dynamics_tier_count(a, t), chunk_dynamics_tier_count(b, t));

    ASSERT_EQ(chunk_gas_count(a), chunk_gas_count(b));
    for (uint32_t i = 0; i < chunk_gas_count(a); i++) {
        GasRecord x, y;
        chunk_gas_at(a, i, &x);
        chunk_gas_at(b, i, &y);
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.flags, y.flags);
        ASSERT_EQ(x.gas_count, y.gas_count);
        for (int k = 0; k < x.gas_count; k++) {
            EXPECT_EQ(x.gases[k].gas_id, y.gases[k].gas_id);
            EXPECT_EQ(x.gases[k].quantity, y.gases[k].quantity);
            EXPECT_EQ(x.gases[k].phase, y.gases[k].phase);
        }
    }

    ASSERT_EQ(chunk_block_entity_count(a), chunk_block_entity_count(b));
    EXPECT_EQ(chunk_block_entity_awake_count(a), chunk_block_entity_awake_count(b));
    for (uint32_t i = 0; i < chunk_block_entity_count(a); i++) {
        const BlockEntitySlot *x = chunk_block_entity_at(a, i), *y = chunk_block_entity_at(b, i);
        EXPECT_EQ(x->index, y->index);
        EXPECT_EQ(x->type_id, y->type_id);
        // Interned names are shared pointers, so equal names compare equal as pointers; the
        // pattern comparison relies on the same.
        EXPECT_EQ(x->type_name, y->type_name) << "interned";
        EXPECT_EQ(x->awake, y->awake);
        EXPECT_EQ(x->multiblock_pattern, y->multiblock_pattern);
        if (x->multiblock_pattern) {
            EXPECT_EQ(x->multiblock_rotation, y->multiblock_rotation);
            EXPECT_EQ(x->multiblock_state, y->multiblock_state);
            EXPECT_EQ(0, std::memcmp(x->multiblock_origin, y->multiblock_origin, sizeof x->multiblock_origin));
        }
        ASSERT_EQ(x->raw_length, y->raw_length);
        // Raw bytes are compared only for unknown types (id 0), whose instance holds the stored
        // data; counters compare their u32 value.
        if (x->type_id == 0 && x->raw_length) {
            EXPECT_EQ(0, std::memcmp(x->instance, y->instance, x->raw_length));
        }
        if (x->type_id == 1) {
            EXPECT_EQ(*(uint32_t *)x->instance, *(uint32_t *)y->instance);
        }
    }
}

// A chunk with a random palette (some layered entries), cells, dynamics,
// gases and block entities of known and unknown types.
Chunk *random_chunk(uint64_t *rng) {
    // Draws below n from the shared seed, so one seed always yields the same chunk.
    auto next = [&](uint32_t n) { return (uint32_t)(rand_next_u64(rng) % n); };
    Chunk *c = chunk_create(POS);
    const uint32_t sizes[] = {1, 2, 3, 4, 5, 17, 300};
    // Covers one entry, the small counts where bits per cell step up, and 300 entries, which need
    // 9 bits.
    uint32_t palette = sizes[next(7)];
    // Loops until the count is reached rather than a fixed number of times, so a drawn entry that
    // does not add a new index is simply drawn again.
    while (chunk_palette_count(c) < palette) {
        CellDesc d{};
        d.word = rand_next_u64(rng) & ~(3ull << 59);
        if (next(4) == 0) {
            // One entry in four is layered with 1 to 15 strata; 16 is refused by the reader.
            d.strata_count = (uint8_t)(1 + next(15));
            for (int k = 0; k < d.strata_count; k++)
                d.strata[k] = Stratum{(uint16_t)next(65536), (uint8_t)next(256), (uint8_t)next(3)};
        }
        chunk_palette_intern(c, &d);
    }
    // With a single entry, or one time in five, no column is written and every cell keeps index 0.
    if (palette > 1 && next(5) != 0) {
        uint16_t column[64];
        for (int x = 0; x < 64; x++)
            for (int z = 0; z < 64; z++) {
                for (int y = 0; y < 64; y++) column[y] = (uint16_t)next(palette);
                chunk_column_write(c, x, z, column);
            }
    }
    // Up to 399 cell updates: one in five only sets wetness 1 to 100; the rest wake the cell with
    // a temperature, tier bits 0 to 7 and a latent value, and one in three of those also burns.
    for (uint32_t i = next(400); i > 0; i--) {
        uint32_t index = next(CHUNK_CELLS);
        switch (next(5)) {
        case 0: chunk_dynamics_set_wet(c, index, (uint16_t)(1 + next(100))); break;
        default:
            chunk_dynamics_wake(c, index, rand_next_float(rng) * 500, rand_next_float(rng), (uint8_t)next(8));
            chunk_dynamics_set_latent(c, index, rand_next_float(rng));
            if (next(3) == 0) chunk_dynamics_set_burn(c, index, (uint16_t)next(50), 0.5f + rand_next_float(rng));
        }
    }
    // Up to 99 gas writes of 0 to 8 entries with ids 0 to 4 and quantities 0 to 999, so repeated
    // ids and empty lists occur; one in three also sets the vacuum flag.
    for (uint32_t i = next(100); i > 0; i--) {
        GasEntry gases[8];
        uint32_t n = next(9);
        for (uint32_t k = 0; k < n; k++) gases[k] = GasEntry{(uint16_t)next(5), (uint16_t)next(1000), (uint8_t)next(4)};
        uint32_t index = next(CHUNK_CELLS);
        chunk_gas_set(c, index, gases, n);
        if (next(3) == 0) chunk_gas_flags_set(c, index, CHUNK_GAS_FLAG_VACUUM);
    }
    // Up to 19 entities: about half counters with a random u32, half of type 'mod:unknown' holding
    // 0 to 49 random bytes and no allocation when the length is 0.
    for (uint32_t i = next(20); i > 0; i--) {
        BlockEntitySlot s{};
        s.index = next(CHUNK_CELLS);
        s.awake = next(2);
        if (next(2)) {
            s.type_id = 1;
            s.type_name = intern_get("test:counter");
            s.instance = new uint32_t((uint32_t)rand_next_u64(rng));
        } else {
            s.type_name = intern_get("mod:unknown");
            s.raw_length = next(50);
            s.instance = s.raw_length ? mem_alloc(s.raw_length) : nullptr;
            for (uint32_t k = 0; k < s.raw_length; k++) ((uint8_t *)s.instance)[k] = (uint8_t)next(256);
        }
        // The origin holds a negative and a 2^30 coordinate, so sign and full width must survive
        // the trip.
        if (next(3) == 0) {
            s.multiblock_pattern = intern_get("test:furnace");
            s.multiblock_rotation = (uint8_t)next(4);
            s.multiblock_state = (uint8_t)next(256);
            s.multiblock_origin[0] = -5;
            s.multiblock_origin[1] = (int32_t)next(100);
            s.multiblock_origin[2] = 1 << 30;
        }
        chunk_block_entity_put(c, &s);
    }
    return c;
}

} // namespace

// -- The form ----------------------------------------------------------------------------

TEST_F(ChunkSerialize, EmptyChunkIs25Bytes) {
    ChunkPtr c(chunk_create(POS));
    std::vector<uint8_t> bytes = serialize(c);
    // Version 14, one entry (word 0, no strata), uniform flag 1, then zero counts for dynamics,
    // gases and the entity section: 1 + 2 + 9 + 1 + 12 = 25 bytes.
    std::vector<uint8_t> expected = {14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes, expected);
    EXPECT_GE(chunk_serialized_bound(c), bytes.size());
    ChunkPtr back(deserialize(bytes));
    ASSERT_TRUE(back);
    EXPECT_TRUE(chunk_is_uniform(back));
    EXPECT_EQ(chunk_pos_get(back), POS);
}

TEST_F(ChunkSerialize, BitsPerCellFollowThePaletteCount) {
    // Expected bits are the smallest b with 2^b at least the count: 5 entries need 3 bits, 257
    // need 9.
    struct {
        uint32_t palette;
        uint8_t bits;
    } cases[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {17, 5}, {256, 8}, {257, 9}, {65535, 16}};
    for (auto &t : cases) {
        ChunkPtr c(chunk_create(POS));
        // Index 0 already exists in a new chunk, so this brings the palette to exactly t.palette
        // entries.
        for (uint32_t i = 1; i < t.palette; i++) chunk_palette_intern_word(c, block_word_placed((uint16_t)i, 0));
        uint16_t column[64];
        for (int x = 0; x < 64; x++)
            for (int z = 0; z < 64; z++) {
                for (int y = 0; y < 64; y++) column[y] = (uint16_t)((x * 4099u + z * 263u + y * 64u) % t.palette);
                ASSERT_TRUE(chunk_column_write(c, x, z, column));
            }
        std::vector<uint8_t> bytes = serialize(c);
        // Offset of the uniform flag: version and count take 3 bytes and each strata-free entry 9,
        // e.g. 3 + 9 * 17 = 156 for 17 entries.
        size_t at = 3 + 9 * (size_t)t.palette;
        ASSERT_GT(bytes.size(), at + 6);
        EXPECT_EQ(bytes[at], 0) << "not uniform";
        EXPECT_EQ(bytes[at + 1], t.bits) << t.palette;
        uint32_t count;
        std::memcpy(&count, &bytes[at + 2], 4);
        // 262144 cells at b bits make b * 32768 bytes; 5 bits give 163840.
        EXPECT_EQ(count, t.bits * 32768u) << t.palette;
        // After the flag, bits byte and u32 length come the cells, then the three u32 counts (12
        // bytes).
        EXPECT_EQ(bytes.size(), at + 6 + count + 12);
        ChunkPtr back(deserialize(bytes));
        ASSERT_TRUE(back);
        expect_same_chunk(c, back);
    }
}

TEST_F(ChunkSerialize, CellsArePackedLeastSignificantBitFirst) {
    ChunkPtr c(chunk_create(POS));
    chunk_palette_intern_word(c, STONE);
    chunk_palette_intern_word(c, DIRT);
    chunk_palette_intern_word(c, block_word_placed(9, 1));
    ASSERT_TRUE(chunk_block_set_index(c, 0, STONE));
    ASSERT_TRUE(chunk_block_set_index(c, 1, DIRT));
    ASSERT_TRUE(chunk_block_set_index(c, 3, block_word_placed(9, 1)));
    ASSERT_TRUE(chunk_block_set_index(c, CHUNK_CELL_INDEX_MAX, DIRT));
    std::vector<uint8_t> bytes = serialize(c);
    // Four entries of 9 bytes, then the flag, the bits byte and the u32 length; four entries mean
    // 2 bits per cell.
    size_t cells = 3 + 9 * 4 + 6;
    // Cells 0 to 3 hold indices 1, 2, 0 and 3 and fill the byte from its low bits upward.
    EXPECT_EQ(bytes[cells], 0b11'00'10'01);
    // 262144 cells at 4 per byte fill 65536 bytes, so the last cell is the top two bits of byte
    // 65535, holding DIRT's index 2.
    EXPECT_EQ(bytes[cells + 65535], 0b10'00'00'00);
}

TEST_F(ChunkSerialize, RandomChunksRoundTripFieldForFieldAndByteForByte) {
    // A fixed seed keeps every run on the same 24 chunks.
    uint64_t rng = 2024;
    for (int round = 0; round < 24; round++) {
        ChunkPtr c(random_chunk(&rng));
        std::vector<uint8_t> bytes = serialize(c);
        ASSERT_LE(bytes.size(), chunk_serialized_bound(c));
        ChunkPtr back(deserialize(bytes));
        ASSERT_TRUE(back) << "round " << round;
        expect_same_chunk(c, back);
        // A second save of the loaded chunk must reproduce the bytes exactly, so loading changes
        // nothing a save writes.
        EXPECT_EQ(serialize(back), bytes) << "a loaded chunk saves the same bytes";

        // The blob is built first because the share copy saves its entity section from that blob.
        ASSERT_TRUE(chunk_block_entity_blob_refresh(c));
        ChunkPtr copy(chunk_share_copy(c));
        EXPECT_EQ(serialize(copy), bytes) << "a share copy saves the same bytes from the blob";
    }
    // Random chunks never need a repair or a refusal, so nothing may have been logged.
    EXPECT_EQ(drain_log(), "");
}

TEST_F(ChunkSerialize, SerializeFailsWhenTheWriterIsTooSmall) {
    ChunkPtr c(chunk_create(POS));
    ASSERT_TRUE(chunk_block_set(c, 0, 0, 0, STONE));
    // One byte short of the full record, so the last write cannot fit.
    std::vector<uint8_t> bytes(serialize(c).size() - 1);
    NetBuffer w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    EXPECT_FALSE(chunk_serialize(c, &w));
    EXPECT_FALSE(net_buffer_ok(&w));
}

// -- Reader repairs and normalisation -------------------------------------------------------

TEST_F(ChunkSerialize, CellsPastThePaletteAreRepairedAndReportedOnce) {
    Bytes b;
    // Three entries (void, STONE, DIRT), not uniform, 2 bits per cell, 65536 bytes of cells.
    b.u8(14).u16(3).u64(0).u8(0).u64(STONE).u8(0).u64(DIRT).u8(0).u8(0).u8(2).u32(65536);
    std::vector<uint8_t> cells(65536, 0);
    cells[0] = 0xFF;       // cells 0-3: index 3
    cells[1] = 0x03 | 0x08; // cell 4: index 3, cell 5: index 2
    b.raw(cells).u32(0).u32(0).u32(0);
    ChunkPtr c(deserialize(b.b));
    ASSERT_TRUE(c);
    // Cells 0 to 4 held index 3, past the last entry 2, so they read back as entry 0, the void
    // word; cell 5 was in range.
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(chunk_block_get_index(c, i), 0u) << i;
    EXPECT_EQ(chunk_block_get_index(c, 5), DIRT);
    // All five bad cells are reported in one message carrying their count.
    std::string log = drain_log();
    EXPECT_NE(log.find("Chunk (1,2,3) carried 5 cell(s) pointing past its 3-entry palette; repaired to the first "
                       "entry. The save is damaged, not the format"),
              std::string::npos)
        << log;
}

TEST_F(ChunkSerialize, DynamicsAreNormalisedOnLoad) {
    Bytes b = Bytes::uniform_head();
    // Four records on a uniform chunk, followed by zero gas records and an empty entity section.
    b.u32(4)
        .dynamics(0x40005, 1.5f, 0)               // high bits dropped; no tiers, dry: tiers 1 and 2
        .dynamics(6, 0, 0, 0, 0, 9)               // wet without tiers stays so
        .dynamics(7, 0, CHUNK_TIER_1, -1.0f, 4)   // burn time <= 0: not burning
        .dynamics(8, 0, 0xF4, 5.0f, 0);           // burn id 0: no burn time; unknown tier bits dropped
    b.u32(0).u32(0);
    ChunkPtr c(deserialize(b.b));
    ASSERT_TRUE(c);
    DynamicsEntry e;
    ASSERT_TRUE(chunk_dynamics_get(c, 5, &e));
    // 0x40005 lost its bits above the cell range, leaving cell 5, and the missing tiers became 1 |
    // 2 = 3.
    EXPECT_EQ(e.tiers, 3);
    EXPECT_EQ(e.temperature, 1.5f);
    EXPECT_EQ(e.latent, 0.25f);
    ASSERT_TRUE(chunk_dynamics_get(c, 6, &e));
    EXPECT_EQ(e.tiers, 0);
    EXPECT_EQ(e.wet, 9);
    ASSERT_TRUE(chunk_dynamics_get(c, 7, &e));
    EXPECT_EQ(e.burn_id, 0);
    EXPECT_EQ(e.burn_time, 0.0f);
    ASSERT_TRUE(chunk_dynamics_get(c, 8, &e));
    EXPECT_EQ(e.tiers, CHUNK_TIER_4);
    EXPECT_EQ(e.burn_time, 0.0f);
    // Tier 1 counts cells 5 and 7, tier 2 only cell 5, tier 4 only cell 8; the wet cell 6 is in
    // none.
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIER_1), 2u);
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIER_2), 1u);
    EXPECT_EQ(chunk_dynamics_tier_count(c, CHUNK_TIER_4), 1u);
}

TEST_F(ChunkSerialize, GasRecordsAreNormalisedOnLoad) {
    Bytes b = Bytes::uniform_head();
    b.u32(0).u32(3);
    // Cell 1: two entries of gas 5, phase 2, flags 0xFF; they merge into one of quantity 10 + 20 =
    // 30 and only the vacuum flag is kept.
    b.u32(1).u8(2).u8(0xFF).u16(5).u16(10).u8(2).u16(5).u16(20).u8(2);
    // Cell 2: one gas of quantity 0; with it removed the record is empty and is not kept.
    b.u32(2).u8(1).u8(0).u16(7).u16(0).u8(0);
    // Cell 3: no gases but flag 1, which is enough to keep the record.
    b.u32(3).u8(0).u8(1);
    b.u32(0);
    ChunkPtr c(deserialize(b.b));
    ASSERT_TRUE(c);
    ASSERT_EQ(chunk_gas_count(c), 2u);
    GasRecord r;
    ASSERT_TRUE(chunk_gas_get(c, 1, &r));
    EXPECT_EQ(r.flags, CHUNK_GAS_FLAG_VACUUM);
    ASSERT_EQ(r.gas_count, 1);
    EXPECT_EQ(r.gases[0].quantity, 30);
    EXPECT_FALSE(chunk_gas_get(c, 2, &r)) << "nothing left in it";
    ASSERT_TRUE(chunk_gas_get(c, 3, &r));
    EXPECT_EQ(r.gas_count, 0);
}

// -- Refused records -----------------------------------------------------------------------------

TEST_F(ChunkSerialize, MalformedRecordsAreRefusedWhole) {
    // Wraps an entity section in an otherwise valid minimal record, so only the section can cause
    // the refusal.
    auto with_entities = [](const Bytes &entities) { return Bytes::uniform_head().u32(0).u32(0).section(entities); };
    std::string long_name(128, 'n');
    // Cases span the header, counts of 262145, records running past the data, indices out of order
    // or repeated, and names that are empty, 128 bytes long or hold a zero byte.
    struct {
        const char *what;
        Bytes bytes;
    } cases[] = {
        {"version 13", Bytes().u8(13).u16(1).u64(0).u8(0).u8(1).u32(0).u32(0).u32(0)},
        {"empty palette", Bytes().u8(14).u16(0).u8(1).u32(0).u32(0).u32(0)},
        {"palette larger than the record", Bytes().u8(14).u16(60000).zeros(100)},
        {"16 strata", Bytes().u8(14).u16(1).u64(STONE).u8(16).zeros(64).u8(1).u32(0).u32(0).u32(0)},
        {"0 bits per cell", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(0).u32(0).u32(0).u32(0).u32(0)},
        {"17 bits per cell", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(17).u32(17 * 32768).zeros(17 * 32768 + 12)},
        {"byte count not b*32768", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(1).u32(32767).zeros(32767 + 12)},
        {"cell data cut short", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(1).u32(32768).zeros(1000)},
        {"262145 dynamics", Bytes::uniform_head().u32(262145).zeros(64)},
        {"dynamics count beyond the record", Bytes::uniform_head().u32(3).dynamics(1, 0, 1).dynamics(2, 0, 1)},
        {"dynamics descending", Bytes::uniform_head().u32(2).dynamics(10, 0, 1).dynamics(9, 0, 1).u32(0).u32(0)},
        {"dynamics duplicate", Bytes::uniform_head().u32(2).dynamics(10, 0, 1).dynamics(10, 0, 1).u32(0).u32(0)},
        {"262145 gas records", Bytes::uniform_head().u32(0).u32(262145).zeros(64)},
        {"nine gases", Bytes::uniform_head().u32(0).u32(1).u32(4).u8(9).u8(0).zeros(45).u32(0)},
        {"gas duplicate", Bytes::uniform_head().u32(0).u32(2).u32(4).u8(0).u8(1).u32(4).u8(0).u8(1).u32(0)},
        {"section beyond the record", Bytes::uniform_head().u32(0).u32(0).u32(100).zeros(99)},
        {"262145 entities", with_entities(Bytes().u32(262145).zeros(64))},
        {"entity count beyond the section", with_entities(Bytes().u32(2).entity(1, "mod:a", 0, "", {1}))},
        {"empty type name", with_entities(Bytes().u32(1).entity(1, "", 0, "", {1}))},
        {"128-byte type name", with_entities(Bytes().u32(1).entity(1, long_name, 0, "", {1}))},
        {"128-byte pattern name", with_entities(Bytes().u32(1).entity(1, "mod:a", 0, long_name, {1}))},
        {"zero byte in a type name", with_entities(Bytes().u32(1).entity(1, std::string("mod\0a", 5), 0, "", {1}))},
        {"data beyond the section", with_entities(Bytes().u32(1).u32(1).str("mod:a").u8(0).str("").u32(50).zeros(10))},
        {"entities descending",
         with_entities(Bytes().u32(2).entity(5, "mod:a", 0, "", {}).entity(4, "mod:a", 0, "", {}))},
        {"entity cell out of range", with_entities(Bytes().u32(1).entity(CHUNK_CELLS, "mod:a", 0, "", {}))},
    };
    for (auto &t : cases) {
        Chunk *c = deserialize(t.bytes.b);
        EXPECT_EQ(c, nullptr) << t.what;
        chunk_destroy(c);
        std::string log = drain_log();
        EXPECT_NE(log.find("Chunk (1,2,3) refused: "), std::string::npos) << t.what << ": " << log;
    }
}

TEST_F(ChunkSerialize, EveryTruncationIsRefused) {
    ChunkPtr c(chunk_create(POS));
    // Every section gets content (a layered entry, 40 dynamics, 40 two-gas records, one entity
    // with a pattern), so each cut lands inside some field.
    CellDesc layered{};
    layered.word = STONE;
    layered.strata_count = 3;
    ASSERT_EQ(chunk_palette_intern(c, &layered), 1);
    ASSERT_EQ(chunk_palette_intern_word(c, DIRT), 2);
    for (uint32_t i = 0; i < 40; i++) {
        ASSERT_TRUE(chunk_dynamics_set(c, i * 100, 1, 1));
        GasEntry gases[2] = {{3, 3, 0}, {(uint16_t)(4 + i), 1, 2}};
        ASSERT_TRUE(chunk_gas_set(c, i * 7, gases, 2));
    }
    BlockEntitySlot s{};
    s.index = 4;
    s.type_name = intern_get("mod:unknown");
    s.multiblock_pattern = intern_get("mod:structure");
    ASSERT_TRUE(chunk_block_entity_put(c, &s));
    std::vector<uint8_t> bytes = serialize(c);
    int previous = logger_level_get();
    // Each prefix logs a refusal; the level is changed for the loop and restored afterwards.
    logger_level_set(LOG_ERROR);
    // n stops one short of the whole, so every strict prefix, the empty one included, is tried.
    for (size_t n = 0; n < bytes.size(); n++) {
        std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + (long)n);
        Chunk *cut = deserialize(prefix);
        ASSERT_EQ(cut, nullptr) << "prefix of " << n << " bytes";
    }
    logger_level_set(previous);
    // The full record still loads, so the refusals came from the cuts alone.
    ChunkPtr whole(deserialize(bytes));
    EXPECT_TRUE(whole);
}

// -- Block entities ----------------------------------------------------------------------------------

TEST_F(ChunkSerialize, UnknownAndRefusedEntitiesAreSavedByteForByte) {
    Bytes entities;
    // An unknown type with a pattern, a type that refuses to load, a counter holding 7, and a Big
    // whose two bytes of 4 load as Big{2, 4}.
    entities.u32(4)
        .entity(10, "mod:unknown", 1, "mod:structure", {1, 2, 3})
        .entity(11, "test:refuse", 0, "", {9, 9})
        .entity(12, "test:counter", 1, "", {7, 0, 0, 0})
        .entity(13, "test:big", 1, "", {4, 4});
    Bytes record = Bytes::uniform_head().u32(0).u32(0).section(entities);
    ChunkPtr c(deserialize(record.b));
    ASSERT_TRUE(c);
    EXPECT_NE(drain_log().find("Chunk (1,2,3): dropped a 'test:refuse' block entity its type refused to load"),
              std::string::npos);
    // The refused entity is dropped, leaving cells 10, 12 and 13.
    ASSERT_EQ(chunk_block_entity_count(c), 3u);
    BlockEntitySlot *unknown = chunk_block_entity_get(c, 10);
    EXPECT_EQ(unknown->type_id, 0);
    EXPECT_TRUE(unknown->awake) << "unknown types keep the stored flag";
    EXPECT_EQ(unknown->raw_length, 3u);
    EXPECT_STREQ(unknown->multiblock_pattern, "mod:structure");
    EXPECT_EQ(unknown->multiblock_rotation, 1);
    EXPECT_EQ(unknown->multiblock_origin[2], 30);
    EXPECT_TRUE(chunk_block_entity_get(c, 12)->awake) << "stored awake and the type ticks";
    EXPECT_FALSE(chunk_block_entity_get(c, 13)->awake) << "the type has no tick";
    EXPECT_EQ(*(uint32_t *)chunk_block_entity_get(c, 12)->instance, 7u);
    // Untouched, the section is written from the loaded bytes, so the refused entity's record
    // stays in the save.
    EXPECT_EQ(serialize(c), record.b) << "the refused entity is still saved";

    // A touch makes the next save rebuild the section from live instances, which no longer include
    // cell 11.
    ASSERT_TRUE(chunk_block_entity_touch(c, 12));
    ChunkPtr again(deserialize(serialize(c)));
    ASSERT_TRUE(again);
    EXPECT_EQ(chunk_block_entity_count(again), 3u);
    EXPECT_EQ(chunk_block_entity_get(again, 11), nullptr) << "gone once the section is rebuilt";
    BlockEntitySlot *kept = chunk_block_entity_get(again, 10);
    ASSERT_NE(kept, nullptr);
    // An unknown type's instance is its stored data, so the rebuilt section carries it unchanged.
    EXPECT_EQ(0, std::memcmp(kept->instance, "\x01\x02\x03", 3));
}

TEST_F(ChunkSerialize, SmallestPossibleEntitiesLoad) {
    Bytes entities;
    // One-letter names, no pattern and no data: the smallest entity records, at cells 5 and 128.
    entities.u32(2).entity(5, "m", 1, "", {}).entity(128, "n", 0, "", {});
    Bytes record = Bytes::uniform_head().u32(0).u32(0).section(entities);
    ChunkPtr c(deserialize(record.b));
    ASSERT_TRUE(c);
    EXPECT_EQ(chunk_block_entity_count(c), 2u);
    EXPECT_EQ(serialize(c), record.b);
}

TEST_F(ChunkSerialize, LargeInstancesNeedNoReservationAndFailedSavesKeepTheOldBlob) {
    ChunkPtr c(chunk_create(POS));
    BlockEntitySlot big{};
    big.index = 1;
    big.type_id = 2;
    big.type_name = intern_get("test:big");
    // 200000 bytes of entity data, far more than the rest of the record.
    big.instance = new Big{200000, 0xAB};
    ASSERT_TRUE(chunk_block_entity_put(c, &big));
    size_t bound = chunk_serialized_bound(c);
    std::vector<uint8_t> bytes = serialize(c);
    EXPECT_LE(bytes.size(), bound);
    // A bound within 200 bytes of the real size shows it is computed from the entity data rather
    // than a fixed reserve.
    EXPECT_LT(bound, bytes.size() + 200) << "the bound measures the section instead of reserving";
    ChunkPtr back(deserialize(bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(((Big *)chunk_block_entity_get(back, 1)->instance)->size, 200000u);

    BlockEntitySlot refusing{};
    refusing.index = 2;
    refusing.type_id = 3;
    refusing.type_name = intern_get("test:refuse");
    refusing.instance = new int(0);
    // Records the blob's length and revision while it holds only the Big, before the refusing
    // entity is added.
    ASSERT_TRUE(chunk_block_entity_blob_refresh(c));
    uint32_t blob = chunk_block_entity_blob_length(c), revision = chunk_block_entity_blob_revision_get(c);
    ASSERT_TRUE(chunk_block_entity_put(c, &refusing));
    g_refuse_saves = true;
    // The type-3 save fails, so the refresh fails and the earlier blob's length and revision stay.
    EXPECT_FALSE(chunk_block_entity_blob_refresh(c));
    EXPECT_EQ(chunk_block_entity_blob_length(c), blob);
    EXPECT_EQ(chunk_block_entity_blob_revision_get(c), revision);
    // Room well past the bound, so the failure below comes from the refused save, not a short
    // buffer.
    std::vector<uint8_t> room(chunk_serialized_bound(c) + 300000);
    NetBuffer w;
    net_buffer_write_init(&w, room.data(), room.size());
    EXPECT_FALSE(chunk_serialize(c, &w));
    EXPECT_FALSE(net_buffer_ok(&w));
    g_refuse_saves = false;
    EXPECT_TRUE(chunk_block_entity_blob_refresh(c));
    // A successful refresh brings the blob's revision up to the entities' revision.
    EXPECT_EQ(chunk_block_entity_blob_revision_get(c), chunk_block_entity_revision_get(c));
}
