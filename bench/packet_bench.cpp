// Packet encoding cost: a PLAYER_MOVE (the most frequent client packet) and a
// BLOCK_UPDATE_BATCH of the largest form (64 bodies of 15 layers and 8 gases).
#include <benchmark/benchmark.h>

#include <vector>

#include "net/packet_world.h"

namespace {

// This sample move mixes signs and magnitudes, including a coordinate of 1e6.
PacketPlayerMove sample_move() { return {1.5, -64.25, 1e6, 0.5f, -9.8f, 0.0f, 1.25f, -0.5f, 3, 0x05, 42}; }

std::vector<PacketBlockUpdate> largest_batch() {
    // The batch holds PACKET_BLOCK_UPDATE_BATCH_MAX updates, each with the maximum layer and gas
    // counts, so it encodes to the largest form.
    std::vector<PacketBlockUpdate> updates(PACKET_BLOCK_UPDATE_BATCH_MAX);
    for (size_t i = 0; i < updates.size(); i++) {
        PacketBlockUpdate &u = updates[i];
        u.x = (int32_t)i;
        u.y = 64;
        u.z = -(int32_t)i;
        // Shifting i into the word makes every update in the batch carry a different word.
        packet_block_update_word_set(&u, 0x4000000000000123ull | (i << 16));
        u.temperature_offset = 1.5f;
        u.layer_count = PACKET_BLOCK_UPDATE_LAYERS_MAX;
        for (size_t l = 0; l < PACKET_BLOCK_UPDATE_LAYERS_MAX; l++)
            u.layers[l] = {(uint16_t)(l + 1), (uint8_t)(l * 16), 0};
        u.gas_count = PACKET_BLOCK_UPDATE_GASES_MAX;
        for (size_t g = 0; g < PACKET_BLOCK_UPDATE_GASES_MAX; g++)
            u.gases[g] = {(uint16_t)(g + 100), 500, 2};
    }
    return updates;
}

// This is the upper bound of an encoded batch: 2 bytes plus the maximum size of each update. It
// sizes the buffers and also serves as the byte count for throughput, rather than the number of
// bytes actually written.
constexpr size_t BATCH_BYTES = 2 + PACKET_BLOCK_UPDATE_BATCH_MAX * PACKET_BLOCK_UPDATE_MAX_SIZE;

} // namespace

static void BM_PacketPlayerMoveWrite(benchmark::State &state) {
    PacketPlayerMove move = sample_move();
    uint8_t storage[64];
    for (auto _ : state) {
        NetBuffer buffer;
        // The writer is re-created over the same 64 bytes on each iteration, so every write starts
        // at offset 0.
        net_buffer_write_init(&buffer, storage, sizeof storage);
        bool ok = packet_player_move_write(&buffer, &move);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(storage);
    }
    // Throughput is counted with PACKET_PLAYER_MOVE_SIZE per iteration.
    state.SetBytesProcessed(state.iterations() * PACKET_PLAYER_MOVE_SIZE);
}
BENCHMARK(BM_PacketPlayerMoveWrite);

static void BM_PacketPlayerMoveRead(benchmark::State &state) {
    PacketPlayerMove move = sample_move();
    uint8_t storage[64];
    NetBuffer writer;
    net_buffer_write_init(&writer, storage, sizeof storage);
    // The move is encoded once. Each iteration reads exactly writer.position bytes of it.
    packet_player_move_write(&writer, &move);
    PacketPlayerMove got;
    for (auto _ : state) {
        NetBuffer buffer;
        net_buffer_read_init(&buffer, storage, writer.position);
        bool ok = packet_player_move_read(&buffer, &got);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(state.iterations() * PACKET_PLAYER_MOVE_SIZE);
}
BENCHMARK(BM_PacketPlayerMoveRead);

static void BM_PacketBlockUpdateBatchWrite(benchmark::State &state) {
    std::vector<PacketBlockUpdate> updates = largest_batch();
    std::vector<uint8_t> storage(BATCH_BYTES);
    for (auto _ : state) {
        NetBuffer buffer;
        net_buffer_write_init(&buffer, storage.data(), storage.size());
        bool ok = packet_block_update_batch_write(&buffer, updates.data(), updates.size());
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(storage.data());
    }
    state.SetBytesProcessed(state.iterations() * BATCH_BYTES);
}
BENCHMARK(BM_PacketBlockUpdateBatchWrite);

static void BM_PacketBlockUpdateBatchRead(benchmark::State &state) {
    std::vector<PacketBlockUpdate> updates = largest_batch();
    std::vector<uint8_t> storage(BATCH_BYTES);
    NetBuffer writer;
    net_buffer_write_init(&writer, storage.data(), storage.size());
    // If the batch cannot be encoded, the benchmark is reported as skipped.
    if (!packet_block_update_batch_write(&writer, updates.data(), updates.size())) state.SkipWithError("write failed");
    std::vector<PacketBlockUpdate> got;
    // The output vector has room for a full batch before timing begins.
    got.reserve(PACKET_BLOCK_UPDATE_BATCH_MAX);
    for (auto _ : state) {
        NetBuffer buffer;
        net_buffer_read_init(&buffer, storage.data(), writer.position);
        bool ok = packet_block_update_batch_read(&buffer, &got);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(got.data());
    }
    state.SetBytesProcessed(state.iterations() * BATCH_BYTES);
}
BENCHMARK(BM_PacketBlockUpdateBatchRead);
