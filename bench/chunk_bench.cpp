// Chunk: cell reads and writes, serializing and deserializing a typical
// terrain chunk, its size before and after zstd level 3, and the cost of the
// first write after a share copy (copy on write of the cells array).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>
#include <zstd.h>

#include "engine/rand.h"
#include "net/buffer.h"
#include "world/chunk.h"
#include "world/chunk_serialize.h"

namespace {

// AIR is the zero word. The other words are placed blocks with ids 1 to 6, all solid except WATER,
// which is liquid.
constexpr BlockWord AIR = 0;
constexpr BlockWord STONE = block_word_placed(1, BLOCK_PHASE_SOLID);
constexpr BlockWord DIRT = block_word_placed(2, BLOCK_PHASE_SOLID);
constexpr BlockWord GRASS = block_word_placed(3, BLOCK_PHASE_SOLID);
constexpr BlockWord SAND = block_word_placed(4, BLOCK_PHASE_SOLID);
constexpr BlockWord WATER = block_word_placed(5, BLOCK_PHASE_LIQUID);
constexpr BlockWord ORE = block_word_placed(6, BLOCK_PHASE_SOLID);
constexpr int SEA_LEVEL = 32;

// Rolling hills around the sea level: stone, dirt, grass or sand, water up
// to the sea level, scattered ore, and 300 awake cells near the surface
// (water and fresh edits settling).
Chunk *terrain_chunk() {
    Chunk *c = chunk_create({0, 0, 0});
    // These are palette indices local to the chunk. Air uses index 0 and is not interned; every
    // other word is interned once before the cells are filled.
    uint16_t air = 0, stone = (uint16_t)chunk_palette_intern_word(c, STONE),
             dirt = (uint16_t)chunk_palette_intern_word(c, DIRT), grass = (uint16_t)chunk_palette_intern_word(c, GRASS),
             sand = (uint16_t)chunk_palette_intern_word(c, SAND), water = (uint16_t)chunk_palette_intern_word(c, WATER),
             ore = (uint16_t)chunk_palette_intern_word(c, ORE);
    uint64_t rng = 11;
    uint16_t column[64];
    for (int x = 0; x < 64; x++)
        for (int z = 0; z < 64; z++) {
            // For example, x = 0 and z = 0 give 32 + 0 + 6 = 38. The sine and cosine terms keep
            // heights within about 18 to 46, around the sea level.
            int height = (int)(SEA_LEVEL + 8 * std::sin(x * 0.1) + 6 * std::cos(z * 0.13));
            for (int y = 0; y < 64; y++) {
                uint16_t v = air;
                // Layers are stone (with ore at a rate of 1 in 50) below height - 4, then four
                // rows of sand or dirt, then a top cell of sand or grass, then water up to the sea
                // level. For example, at height 38: y 0..33 is stone, 34..37 dirt, 38 grass, and
                // above that air. At height 30: 26..29 sand, 30 sand, 31..32 water.
                if (y < height - 4) v = rand_next_u64(&rng) % 50 == 0 ? ore : stone;
                else if (y < height) v = height <= SEA_LEVEL + 1 ? sand : dirt;
                else if (y == height) v = height <= SEA_LEVEL ? sand : grass;
                else if (y <= SEA_LEVEL) v = water;
                column[y] = v;
            }
            // Each (x, z) column of 64 palette indices is written in one call.
            chunk_column_write(c, x, z, column);
        }
    for (int i = 0; i < 300; i++) {
        uint32_t x = rand_next_u64(&rng) & 63, z = rand_next_u64(&rng) & 63;
        // Awake cells are placed at random x and z, with y in 28..39 (sea level - 4 plus 0 to 11).
        uint32_t y = SEA_LEVEL - 4 + (uint32_t)(rand_next_u64(&rng) % 12);
        chunk_dynamics_wake(c, chunk_cell_index(x, y, z), rand_next_float(&rng) * 10, 0, CHUNK_TIER_1);
    }
    return c;
}

std::vector<uint8_t> serialize(const Chunk *c) {
    // The buffer is sized from chunk_serialized_bound and then shrunk to the number of bytes
    // actually written.
    std::vector<uint8_t> bytes(chunk_serialized_bound(c));
    NetBuffer w;
    net_buffer_write_init(&w, bytes.data(), bytes.size());
    chunk_serialize(c, &w);
    bytes.resize(w.position);
    return bytes;
}

// 4096 random local coordinates.
std::vector<uint32_t> random_cells() {
    std::vector<uint32_t> cells(4096);
    uint64_t rng = 3;
    // The fixed seed gives the same 4096 cells on every run.
    for (auto &cell : cells) cell = (uint32_t)rand_next_u64(&rng) & CHUNK_CELL_INDEX_MAX;
    return cells;
}

} // namespace

static void BM_ChunkBlockGetSequential(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    // x advances fastest, then z, then y. y wraps at 64, so the walk repeats over the whole chunk.
    int x = 0, y = 0, z = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk_block_get(c, x, y, z));
        if (++x == 64) {
            x = 0;
            if (++z == 64) {
                z = 0;
                y = (y + 1) & 63;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    chunk_destroy(c);
}
BENCHMARK(BM_ChunkBlockGetSequential);

static void BM_ChunkBlockGetRandom(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    std::vector<uint32_t> cells = random_cells();
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps at 4096, so the same cell list is replayed.
        uint32_t cell = cells[i++ & 4095];
        benchmark::DoNotOptimize(chunk_block_get(c, chunk_cell_x(cell), chunk_cell_y(cell), chunk_cell_z(cell)));
    }
    state.SetItemsProcessed(state.iterations());
    chunk_destroy(c);
}
BENCHMARK(BM_ChunkBlockGetRandom);

// Writes cycling through `words` (8 for the scan path, 64 for the hash index)
// at random cells of a private terrain chunk.
static void BM_ChunkBlockSet(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    std::vector<uint32_t> cells = random_cells();
    std::vector<BlockWord> words;
    // range(0) distinct words with ids 1..range(0) are written in rotation. With Arg(64), up to 64
    // new entries can reach the palette; the palette counter reports its final size.
    for (int i = 0; i < state.range(0); i++) words.push_back(block_word_placed((uint16_t)(1 + i), 0));
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(chunk_block_set_index(c, cells[i & 4095], words[i % words.size()]));
        i++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["palette"] = chunk_palette_count(c);
    chunk_destroy(c);
}
BENCHMARK(BM_ChunkBlockSet)->Arg(4)->Arg(64);

static void BM_ChunkSerializeTerrain(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    // The output buffer is allocated once. Each iteration starts a new writer at offset 0 over the
    // same buffer.
    std::vector<uint8_t> bytes(chunk_serialized_bound(c));
    size_t length = 0;
    for (auto _ : state) {
        NetBuffer w;
        net_buffer_write_init(&w, bytes.data(), bytes.size());
        if (!chunk_serialize(c, &w)) state.SkipWithError("serialize failed");
        length = w.position;
        benchmark::ClobberMemory();
    }
    // Compression runs once after the loop, on the last serialized output, so it is not timed. The
    // counter is -1 if zstd reports an error.
    std::vector<uint8_t> packed(ZSTD_compressBound(length));
    size_t compressed = ZSTD_compress(packed.data(), packed.size(), bytes.data(), length, 3);
    state.counters["bytes"] = (double)length;
    state.counters["zstd3_bytes"] = ZSTD_isError(compressed) ? -1.0 : (double)compressed;
    state.counters["palette"] = chunk_palette_count(c);
    state.counters["dynamics"] = chunk_dynamics_count(c);
    chunk_destroy(c);
}
BENCHMARK(BM_ChunkSerializeTerrain)->Unit(benchmark::kMicrosecond);

static void BM_ChunkDeserializeTerrain(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    // The chunk is serialized once and the source is freed. Only deserialization and destroying
    // the loaded chunk are timed.
    std::vector<uint8_t> bytes = serialize(c);
    chunk_destroy(c);
    for (auto _ : state) {
        NetBuffer r;
        net_buffer_read_init(&r, bytes.data(), bytes.size());
        Chunk *loaded = chunk_deserialize_alloc(&r, {0, 0, 0});
        if (!loaded) state.SkipWithError("deserialize failed");
        chunk_destroy(loaded);
    }
}
BENCHMARK(BM_ChunkDeserializeTerrain)->Unit(benchmark::kMicrosecond);

static void BM_ChunkZstd3Terrain(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    std::vector<uint8_t> bytes = serialize(c);
    chunk_destroy(c);
    std::vector<uint8_t> packed(ZSTD_compressBound(bytes.size()));
    // One compression context is reused by every iteration at level 3, so context setup is outside
    // the measurement.
    ZSTD_CCtx *ctx = ZSTD_createCCtx();
    size_t compressed = 0;
    for (auto _ : state)
        compressed = ZSTD_compressCCtx(ctx, packed.data(), packed.size(), bytes.data(), bytes.size(), 3);
    ZSTD_freeCCtx(ctx);
    state.counters["bytes"] = (double)bytes.size();
    state.counters["zstd3_bytes"] = (double)compressed;
}
BENCHMARK(BM_ChunkZstd3Terrain)->Unit(benchmark::kMicrosecond);

// The first write after a share copy duplicates the 512 KiB cells array.
static void BM_ChunkShareCopyThenWrite(benchmark::State &state) {
    Chunk *c = terrain_chunk();
    uint32_t i = 0;
    for (auto _ : state) {
        // The copy shares the cells with c. Writing to c then makes it duplicate the cells array.
        // The value alternates between STONE and DIRT so each write changes cell 0, and the copy
        // is destroyed in the same iteration.
        Chunk *copy = chunk_share_copy(c);
        if (!chunk_block_set_index(c, 0, (i++ & 1) ? STONE : DIRT)) state.SkipWithError("write failed");
        chunk_destroy(copy);
    }
    chunk_destroy(c);
}
BENCHMARK(BM_ChunkShareCopyThenWrite)->Unit(benchmark::kMicrosecond);
