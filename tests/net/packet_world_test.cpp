// World packet bodies: golden bytes in both directions, the list cuts and
// limits, and the range checks on coordinates and floats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "net/packet_world.h"
#include "packet_golden.h"

using golden::Bytes;
using golden::Row;

namespace {

// Inclusive bounds: cell coordinates may reach ±2^30 and chunk coordinates ±2^24. The range cases
// below accept exactly these values and refuse anything one past them.
constexpr int32_t CELL_MAX = 1 << 30;
constexpr int32_t CHUNK_MAX = 1 << 24;

// Every field gets a distinct non-zero value, including a negative x, a negative float, two layers
// and one gas, so a dropped or swapped field changes the bytes. The encoding is
// PACKET_BLOCK_UPDATE_MIN_SIZE plus 2 × 4 layer bytes plus 1 × 5 gas bytes.
PacketBlockUpdate sample_update() {
    PacketBlockUpdate u{};
    u.x = -5;
    u.y = 70;
    u.z = 1 << 20;
    u.block = 0x0123;
    u.shape = 2;
    u.orientation = 0x2A;
    u.colour = 0x1ABC;
    u.fill = 0x80;
    u.phase = 1;
    u.member = 4;
    u.temperature_offset = -3.5f;
    u.burn_id = 9;
    u.wet = 10;
    u.fall[0] = 0x11;
    u.fall[1] = 0x22;
    u.layer_count = 2;
    u.layers[0] = {7, 128, 0};
    u.layers[1] = {8, 255, 1};
    u.gas_count = 1;
    u.gases[0] = {40, 1000, 2};
    return u;
}

// Hand encoding in field order: three i32 coordinates, the cell fields, then a count byte before
// each list. A layer is u16, u8, u8 and a gas is u16, u16, u8. The 31 bytes before the layer count
// form the fixed prefix that other cases fill with zeros.
Bytes sample_update_bytes() {
    return Bytes()
        .i32(-5)
        .i32(70)
        .i32(1 << 20)
        .u16(0x0123)
        .u8(2)
        .u8(0x2A)
        .u16(0x1ABC)
        .u8(0x80)
        .u8(1)
        .u8(4)
        .f32(-3.5f)
        .u16(9)
        .u16(10)
        .u8(0x22) // the second fall byte goes first
        .u8(0x11)
        .u8(2)
        .u16(7)
        .u8(128)
        .u8(0)
        .u16(8)
        .u8(255)
        .u8(1)
        .u8(1)
        .u16(40)
        .u16(1000)
        .u8(2);
}

// Only the id varies, so the batch rows can show that bodies keep their order.
PacketItemSpawn sample_spawn(uint32_t id) { return {id, 1, -100, 64, 100, 0.25f, 0.0f, 0.75f, 1, 3, 500, 64}; }

// 38 bytes: 4 + 2 + 3 × 4 + 3 × 4 + 1 + 1 + 2 + 4, the fixed size checked for PACKET_ITEM_SPAWN
// below.
Bytes sample_spawn_bytes(uint32_t id) {
    return Bytes().u32(id).u16(1).i32(-100).i32(64).i32(100).f32(0.25f).f32(0.0f).f32(0.75f).u8(1).u8(3).u16(500).u32(
        64);
}

// Three doubles, five floats, a u16, a u8 and a u32: 24 + 20 + 2 + 1 + 4 = 51 bytes, the
// PACKET_PLAYER_MOVE fixed size.
PacketPlayerMove sample_move() { return {1.5, -64.25, 1e6, 0.5f, -9.8f, 0.0f, 1.25f, -0.5f, 3, 0x05, 42}; }

Bytes sample_move_bytes() {
    return Bytes()
        .f64(1.5)
        .f64(-64.25)
        .f64(1e6)
        .f32(0.5f)
        .f32(-9.8f)
        .f32(0.0f)
        .f32(1.25f)
        .f32(-0.5f)
        .u16(3)
        .u8(0x05)
        .u32(42);
}

// The record refers to its chunk bytes instead of holding them, so content is compared through the
// pointers. The lengths are compared first; && stops there on a mismatch, so memcmp never reads
// past the shorter run.
bool chunk_data_equal(const PacketChunkData &a, const PacketChunkData &b) {
    return a.dimension == b.dimension && a.x == b.x && a.y == b.y && a.z == b.z && a.raw_size == b.raw_size &&
           a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// Same scheme as chunk_data_equal: fields first, then view_length bytes of content through the
// view pointers.
bool view_equal(const PacketBlockEntityView &a, const PacketBlockEntityView &b) {
    return a.dimension == b.dimension && a.x == b.x && a.y == b.y && a.z == b.z && a.view_length == b.view_length &&
           std::memcmp(a.view, b.view, a.view_length) == 0;
}

// A batch "record" for the golden table: the bodies of one batch packet.
template <class T> struct Batch {
    // The bodies in wire order. The defaulted == compares the vectors element by element, which
    // also relies on == for the element type, as used for PacketBlockUpdate further down.
    std::vector<T> items;
    bool operator==(const Batch &) const = default;
};

// One row per packet type: a name, the type id, a record, its writer and reader, and the expected
// body bytes. GoldenBytesBothWays hands each row to golden::check_row.
std::vector<Row> world_rows() {
    std::vector<Row> rows;
    uint8_t uuid[16];
    // This one uuid is shared by the PLAYER_STATE, JOIN, LEAVE and RENAME rows, each of which
    // expects the same 16 raw bytes at the start of its body.
    golden::uuid_fill(uuid, 0x40);

    rows.push_back(golden::row("CHUNK_REQUEST", PACKET_CHUNK_REQUEST, PacketChunkRequest{2, -1, 0, CHUNK_MAX},
                               packet_chunk_request_write, packet_chunk_request_read,
                               Bytes().u16(2).i32(-1).i32(0).i32(CHUNK_MAX)));

    // Opaque payload, placed verbatim after the 18-byte header. raw_size 0 in the record below
    // marks it as plain rather than compressed.
    static const uint8_t chunk_bytes[] = {14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    PacketChunkData data{1, 3, -4, 5, 0, chunk_bytes, sizeof chunk_bytes};
    rows.push_back(golden::row_with(
        "CHUNK_DATA", PACKET_CHUNK_DATA, data, packet_chunk_data_write, packet_chunk_data_read,
        Bytes().u16(1).i32(3).i32(-4).i32(5).u32(0).raw(chunk_bytes, sizeof chunk_bytes), chunk_data_equal, true));

    rows.push_back(golden::row("HEIGHT_REGION_REQUEST", PACKET_HEIGHT_REGION_REQUEST,
                               PacketHeightRegionRequest{0, -7, 12}, packet_height_region_request_write,
                               packet_height_region_request_read, Bytes().u16(0).i32(-7).i32(12)));

    // The body is laid out array after array, not sample by sample: all 256 ground_y, then all 256
    // ground_block, and so on. That gives 11 header bytes + 256 × (4 + 2 + 1 + 4 + 2 + 1) = 3595.
    // step is set non-zero because a step of 0 is refused (RecordChecks).
    PacketHeightRegionData heights{};
    heights.dimension = 4;
    heights.region_x = -2;
    heights.region_z = 3;
    heights.step = 4;
    Bytes height_bytes = Bytes().u16(4).i32(-2).i32(3).u8(4);
    for (int i = 0; i < 256; i++)
        heights.ground_y[i] = 60 - i;
    for (int i = 0; i < 256; i++)
        heights.ground_block[i] = (uint16_t)(1000 + i);
    for (int i = 0; i < 256; i++)
        heights.ground_phase[i] = (uint8_t)(i % 3);
    for (int i = 0; i < 256; i++)
        heights.top_y[i] = i % 5 == 0 ? 0 : 64;
    for (int i = 0; i < 256; i++)
        heights.top_block[i] = (uint16_t)(i * 7);
    for (int i = 0; i < 256; i++)
        heights.top_phase[i] = (uint8_t)(i % 2);
    for (int i = 0; i < 256; i++)
        height_bytes.i32(60 - i);
    for (int i = 0; i < 256; i++)
        height_bytes.u16(1000 + i);
    for (int i = 0; i < 256; i++)
        height_bytes.u8(i % 3);
    for (int i = 0; i < 256; i++)
        height_bytes.i32(i % 5 == 0 ? 0 : 64);
    for (int i = 0; i < 256; i++)
        height_bytes.u16(i * 7);
    for (int i = 0; i < 256; i++)
        height_bytes.u8(i % 2);
    rows.push_back(golden::row("HEIGHT_REGION_DATA", PACKET_HEIGHT_REGION_DATA, heights,
                               packet_height_region_data_write, packet_height_region_data_read, height_bytes));

    // 1 + 3 × 4 + 2 + 1 + 1 + 2 + 4 + 1 = 24 bytes.
    rows.push_back(golden::row(
        "BLOCK_ACTION", PACKET_BLOCK_ACTION, PacketBlockAction{0, 10, -20, 30, 0x0456, 3, 5, 0x1F0F, 300.5f, 1},
        packet_block_action_write, packet_block_action_read,
        Bytes().u8(0).i32(10).i32(-20).i32(30).u16(0x0456).u8(3).u8(5).u16(0x1F0F).f32(300.5f).u8(1)));

    rows.push_back(golden::row("LAYER_ACTION", PACKET_LAYER_ACTION,
                               PacketLayerAction{2, -1, 2, -3, 16, 77, 1, 1, 2, 0.0f}, packet_layer_action_write,
                               packet_layer_action_read,
                               Bytes().u8(2).i32(-1).i32(2).i32(-3).u8(16).u16(77).u8(1).u8(1).u8(2).f32(0.0f)));

    // Both cell bounds appear in one row, so the inclusive ±2^30 edges must round-trip.
    rows.push_back(golden::row("BLOCK_PHYSICS_QUERY", PACKET_BLOCK_PHYSICS_QUERY,
                               PacketBlockPhysicsQuery{1, CELL_MAX, -CELL_MAX, 0}, packet_block_physics_query_write,
                               packet_block_physics_query_read, Bytes().u16(1).i32(CELL_MAX).i32(-CELL_MAX).i32(0)));

    rows.push_back(
        golden::row("BLOCK_PHYSICS_RESPONSE", PACKET_BLOCK_PHYSICS_RESPONSE,
                    PacketBlockPhysicsResponse{4, 5, 6, 1, 1, 1, 0, 12, 13, 293.0f, 101325.0f, 1000.0f, 1, 6},
                    packet_block_physics_response_write, packet_block_physics_response_read,
                    Bytes()
                        .i32(4)
                        .i32(5)
                        .i32(6)
                        .u8(1)
                        .u8(1)
                        .u8(1)
                        .u8(0)
                        .u16(12)
                        .u16(13)
                        .f32(293.0f)
                        .f32(101325.0f)
                        .f32(1000.0f)
                        .u8(1)
                        .u8(6)));

    rows.push_back(golden::row("BLOCK_UPDATE", PACKET_BLOCK_UPDATE, sample_update(), packet_block_update_write,
                               packet_block_update_read, sample_update_bytes()));

    // The second body is an all-zero record, which encodes as PACKET_BLOCK_UPDATE_MIN_SIZE zero
    // bytes. The batch is a u16 count followed by the bodies back to back, with no per-body
    // length, so each body's list counts decide where the next one starts.
    Batch<PacketBlockUpdate> updates{{sample_update(), PacketBlockUpdate{}}};
    Bytes empty_update = Bytes().fill(PACKET_BLOCK_UPDATE_MIN_SIZE, 0);
    rows.push_back(golden::row(
        "BLOCK_UPDATE_BATCH", PACKET_BLOCK_UPDATE_BATCH, updates,
        [](NetBuffer *b, const Batch<PacketBlockUpdate> *u) {
            return packet_block_update_batch_write(b, u->items.data(), u->items.size());
        },
        [](NetBuffer *b, Batch<PacketBlockUpdate> *u) { return packet_block_update_batch_read(b, &u->items); },
        Bytes().u16(2).cat(sample_update_bytes()).cat(empty_update)));

    rows.push_back(golden::row("ITEM_USE", PACKET_ITEM_USE, PacketItemUse{1, 2, 3, 0xAA, 1, 4, 2, 65535},
                               packet_item_use_write, packet_item_use_read,
                               Bytes().i32(1).i32(2).i32(3).u8(0xAA).u8(1).u8(4).u8(2).u16(65535)));

    rows.push_back(
        golden::row("ITEM_PLACE", PACKET_ITEM_PLACE, PacketItemPlace{-8, 9, 10, 1, 0, 0.5f, 0.0f, 0.125f, 3, 77, 0},
                    packet_item_place_write, packet_item_place_read,
                    Bytes().i32(-8).i32(9).i32(10).u8(1).u8(0).f32(0.5f).f32(0.0f).f32(0.125f).u8(3).u32(77).u32(0)));

    rows.push_back(golden::row("ITEM_SPAWN", PACKET_ITEM_SPAWN, sample_spawn(9), packet_item_spawn_write,
                               packet_item_spawn_read, sample_spawn_bytes(9)));

    // Ids 1, 2 and 3 make a reordering of bodies visible in the bytes.
    Batch<PacketItemSpawn> spawns{{sample_spawn(1), sample_spawn(2), sample_spawn(3)}};
    rows.push_back(golden::row(
        "ITEM_SPAWN_BATCH", PACKET_ITEM_SPAWN_BATCH, spawns,
        [](NetBuffer *b, const Batch<PacketItemSpawn> *s) {
            return packet_item_spawn_batch_write(b, s->items.data(), s->items.size());
        },
        [](NetBuffer *b, Batch<PacketItemSpawn> *s) { return packet_item_spawn_batch_read(b, &s->items); },
        Bytes().u16(3).cat(sample_spawn_bytes(1)).cat(sample_spawn_bytes(2)).cat(sample_spawn_bytes(3))));

    rows.push_back(golden::row("ITEM_DESPAWN", PACKET_ITEM_DESPAWN, PacketItemDespawn{0xCAFEBABE},
                               packet_item_despawn_write, packet_item_despawn_read, Bytes().u32(0xCAFEBABE)));

    rows.push_back(golden::row("ITEM_PICKUP", PACKET_ITEM_PICKUP, PacketItemPickup{5, 16, 1}, packet_item_pickup_write,
                               packet_item_pickup_read, Bytes().u32(5).u32(16).u8(1)));

    // Each text field is written with str() in field order, followed by the u32 count.
    PacketInventorySet set{};
    TEXT_SET(set.slot, "slot.righthand");
    TEXT_SET(set.item, "base:stone");
    set.count = 64;
    rows.push_back(golden::row("INVENTORY_SET", PACKET_INVENTORY_SET, set, packet_inventory_set_write,
                               packet_inventory_set_read, Bytes().str("slot.righthand").str("base:stone").u32(64)));

    // A u8 slot count, then per slot two strings and a u32. The second slot keeps an empty item
    // and count 0 from zero-initialisation, yet it is still encoded as a full entry.
    PacketPlayerInventory inventory{};
    inventory.count = 2;
    TEXT_SET(inventory.slots[0].slot, "slot.righthand");
    TEXT_SET(inventory.slots[0].item, "base:torch");
    inventory.slots[0].count = 3;
    TEXT_SET(inventory.slots[1].slot, "slot.lefthand");
    TEXT_SET(inventory.slots[1].item, "");
    rows.push_back(
        golden::row("PLAYER_INVENTORY", PACKET_PLAYER_INVENTORY, inventory, packet_player_inventory_write,
                    packet_player_inventory_read,
                    Bytes().u8(2).str("slot.righthand").str("base:torch").u32(3).str("slot.lefthand").str("").u32(0)));

    rows.push_back(golden::row("PLAYER_MOVE", PACKET_PLAYER_MOVE, sample_move(), packet_player_move_write,
                               packet_player_move_read, sample_move_bytes()));

    // PLAYER_STATE is the uuid followed by the unchanged move body, so any change to the move
    // layout shows up in both rows.
    PacketPlayerState state{};
    std::memcpy(state.player_uuid, uuid, 16);
    state.move = sample_move();
    rows.push_back(golden::row("PLAYER_STATE", PACKET_PLAYER_STATE, state, packet_player_state_write,
                               packet_player_state_read, Bytes().raw(uuid, 16).cat(sample_move_bytes())));

    PacketPlayerJoin join{};
    std::memcpy(join.player_uuid, uuid, 16);
    TEXT_SET(join.name, "carol");
    join.x = -0.5;
    join.y = 80;
    join.z = 12345.75;
    join.yaw = 3.0f;
    join.pitch = -1.0f;
    join.dimension = 1;
    rows.push_back(
        golden::row("PLAYER_JOIN", PACKET_PLAYER_JOIN, join, packet_player_join_write, packet_player_join_read,
                    Bytes().raw(uuid, 16).str("carol").f64(-0.5).f64(80).f64(12345.75).f32(3.0f).f32(-1.0f).u16(1)));

    PacketPlayerLeave leave{};
    std::memcpy(leave.player_uuid, uuid, 16);
    rows.push_back(golden::row("PLAYER_LEAVE", PACKET_PLAYER_LEAVE, leave, packet_player_leave_write,
                               packet_player_leave_read, Bytes().raw(uuid, 16)));

    PacketPlayerRename rename{};
    std::memcpy(rename.player_uuid, uuid, 16);
    TEXT_SET(rename.name, "dave");
    rows.push_back(golden::row("PLAYER_RENAME", PACKET_PLAYER_RENAME, rename, packet_player_rename_write,
                               packet_player_rename_read, Bytes().raw(uuid, 16).str("dave")));

    rows.push_back(golden::row("GODMODE", PACKET_GODMODE, PacketGodmode{1}, packet_godmode_write, packet_godmode_read,
                               Bytes().u8(1)));

    rows.push_back(golden::row("PLAYER_ACTION", PACKET_PLAYER_ACTION, PacketPlayerAction{2, 3, -4, 5, -6, 321},
                               packet_player_action_write, packet_player_action_read,
                               Bytes().u16(2).u8(3).i32(-4).i32(5).i32(-6).u16(321)));

    // Every byte of the u64 differs, so writing it in any other byte order changes the expected
    // bytes. The last field is the u16 maximum.
    rows.push_back(golden::row("WORLD_TIME", PACKET_WORLD_TIME, PacketWorldTime{0x0102030405060708ull, 20, 65535},
                               packet_world_time_write, packet_world_time_read,
                               Bytes().u64(0x0102030405060708ull).u16(20).u16(65535)));

    // The region sits at ±2^19 and carries 1024 u16 cells: 2 + 4 + 4 + 2048 = 2058 bytes.
    PacketClimateCells climate{};
    climate.dimension = 0;
    climate.region_x = -(1 << 19);
    climate.region_z = 1 << 19;
    Bytes climate_bytes = Bytes().u16(0).i32(-(1 << 19)).i32(1 << 19);
    for (int i = 0; i < 1024; i++) {
        climate.cells[i] = (uint16_t)(i * 31);
        climate_bytes.u16(i * 31);
    }
    rows.push_back(golden::row("CLIMATE_CELLS", PACKET_CLIMATE_CELLS, climate, packet_climate_cells_write,
                               packet_climate_cells_read, climate_bytes));

    // A u16 count, then 20-byte entries (u16, u16, u64, u64). The second entry ends in an all-ones
    // u64, so all 64 bits must survive.
    PacketWeatherState weather{};
    weather.dimension = 1;
    weather.site_x = -3;
    weather.site_z = 4;
    weather.count = 2;
    weather.entries[0] = {5, 0, 100, 200};
    weather.entries[1] = {6, 2, 300, ~0ull};
    rows.push_back(golden::row(
        "WEATHER_STATE", PACKET_WEATHER_STATE, weather, packet_weather_state_write, packet_weather_state_read,
        Bytes().u16(1).i32(-3).i32(4).u16(2).u16(5).u16(0).u64(100).u64(200).u16(6).u16(2).u64(300).u64(~0ull)));

    rows.push_back(golden::row(
        "WEATHER_EVENT", PACKET_WEATHER_EVENT, PacketWeatherEvent{1, 0, 10, 90, -10, 0.75f, 0.8f, 1.0f, 2.5f, 99999},
        packet_weather_event_write, packet_weather_event_read,
        Bytes().u16(1).u8(0).i32(10).i32(90).i32(-10).f32(0.75f).f32(0.8f).f32(1.0f).f32(2.5f).u64(99999)));

    rows.push_back(golden::row("WIND_OVERRIDE", PACKET_WIND_OVERRIDE, PacketWindOverride{0, 3, 12.5f, 1.5707964f},
                               packet_wind_override_write, packet_wind_override_read,
                               Bytes().u16(0).u8(3).f32(12.5f).f32(1.5707964f)));

    rows.push_back(golden::row("ATMOSPHERE_STATE", PACKET_ATMOSPHERE_STATE, PacketAtmosphereState{2, 0.125f, 1.5f},
                               packet_atmosphere_state_write, packet_atmosphere_state_read,
                               Bytes().u16(2).f32(0.125f).f32(1.5f)));

    rows.push_back(golden::row("DIMENSION_INFO", PACKET_DIMENSION_INFO, PacketDimensionInfo{1, 12, 9, 24000, 8760000},
                               packet_dimension_info_write, packet_dimension_info_read,
                               Bytes().u16(1).u16(12).u16(9).u32(24000).u32(8760000)));

    // The length is sizeof - 1, so the terminating NUL of the literal is never sent. view_equal
    // compares the content, not the pointer.
    static const char json[] = R"({"slots":[]})";
    PacketBlockEntityView view{3, 1, 2, 3, (uint32_t)(sizeof json - 1), (const uint8_t *)json};
    rows.push_back(golden::row_with("BLOCK_ENTITY_VIEW", PACKET_BLOCK_ENTITY_VIEW, view, packet_block_entity_view_write,
                                    packet_block_entity_view_read,
                                    Bytes().u16(3).i32(1).i32(2).i32(3).u32(sizeof json - 1).raw(json, sizeof json - 1),
                                    view_equal));

    // Action 4 is the one action whose two strings are read (RecordChecks), so this row exercises
    // the longest interact body.
    PacketBlockEntityInteract interact{};
    interact.x = 7;
    interact.y = -8;
    interact.z = 9;
    interact.action = 4;
    interact.slot = 2;
    interact.hand = 1;
    interact.count = 5;
    TEXT_SET(interact.action_name, "craft");
    TEXT_SET(interact.argument, R"({"n":1})");
    rows.push_back(golden::row("BLOCK_ENTITY_INTERACT", PACKET_BLOCK_ENTITY_INTERACT, interact,
                               packet_block_entity_interact_write, packet_block_entity_interact_read,
                               Bytes().i32(7).i32(-8).i32(9).u8(4).u16(2).u8(1).u32(5).str("craft").str(R"({"n":1})")));

    // The pattern name must be non-empty and at most 127 bytes (RecordChecks).
    PacketMultiblockState multiblock{};
    multiblock.dimension = 1;
    multiblock.x = 100;
    multiblock.y = 50;
    multiblock.z = -100;
    multiblock.rotation = 3;
    multiblock.formed = 1;
    multiblock.state = 7;
    TEXT_SET(multiblock.pattern, "base:furnace");
    rows.push_back(golden::row("MULTIBLOCK_STATE", PACKET_MULTIBLOCK_STATE, multiblock, packet_multiblock_state_write,
                               packet_multiblock_state_read,
                               Bytes().u16(1).i32(100).i32(50).i32(-100).u8(3).u8(1).u8(7).str("base:furnace")));
    return rows;
}

// Each packet row above is checked against its expected bytes by golden::check_row.
TEST(PacketWorld, GoldenBytesBothWays) {
    for (const Row &r : world_rows())
        golden::check_row(r);
}

// Each size is the sum of the field widths, e.g. CHUNK_REQUEST is 2 + 3 × 4 = 14 and CLIMATE_CELLS
// is 10 + 1024 × 2 = 2058. The last two entries are checked only against the table.
TEST(PacketWorld, FixedSizesMatchTheLayouts) {
    // ground_y holds 4-byte entries, so this counts its samples. The count must match
    // PACKET_HEIGHT_SAMPLES, the 256 that the loops above rely on.
    EXPECT_EQ(sizeof(PacketHeightRegionData::ground_y) / 4, PACKET_HEIGHT_SAMPLES);
    const std::pair<uint16_t, size_t> sizes[] = {
        {PACKET_CHUNK_REQUEST, 14},
        {PACKET_HEIGHT_REGION_DATA, 3595},
        {PACKET_BLOCK_ACTION, 24},
        {PACKET_LAYER_ACTION, 23},
        {PACKET_BLOCK_PHYSICS_RESPONSE, 34},
        {PACKET_ITEM_USE, 18},
        {PACKET_ITEM_PLACE, 35},
        {PACKET_ITEM_SPAWN, 38},
        {PACKET_PLAYER_MOVE, 51},
        {PACKET_CLIMATE_CELLS, 2058},
        {PACKET_WEATHER_EVENT, 39},
        {PACKET_DIMENSION_INFO, 14},
        {PACKET_HANDSHAKE_RESPONSE, 75},
        {PACKET_ASSETS_END, 0},
    };
    // On a failure, the packet type name is printed with the mismatch.
    for (auto [type, size] : sizes)
        EXPECT_EQ(packet_info(type)->fixed_size, (int32_t)size) << packet_type_name(type);
}

// -- Cell updates ----------------------------------------------------------------------------

TEST(PacketWorld, BlockUpdateFromWord) {
    // block 0x0123, shape 2, orientation 0x2A, colour 0x1ABC, reserved 0xFF,
    // fill 0x80, member bit, phase 1.
    uint64_t word = 0x0123ull | (2ull << 16) | (0x2Aull << 24) | (0x1ABCull << 30) | (0xFFull << 43) | (0x80ull << 51) |
                    (1ull << 61) | (1ull << 62);
    // Per the shifts above: block in bits 0–15, shape from 16, orientation from 24, colour from
    // 30, the ignored 0xFF from 43, fill from 51, and bits 61 and 62 set.
    PacketBlockUpdate update{};
    packet_block_update_word_set(&update, word);
    EXPECT_EQ(update.block, 0x0123);
    EXPECT_EQ(update.shape, 2);
    EXPECT_EQ(update.orientation, 0x2A);
    EXPECT_EQ(update.colour, 0x1ABC);
    EXPECT_EQ(update.fill, 0x80);
    EXPECT_EQ(update.member, 4);
    EXPECT_EQ(update.phase, 1);

    // An empty cell: block 0 and zero cell fields, yet its gases are listed.
    PacketBlockUpdate empty{};
    empty.gas_count = 1;
    empty.gases[0] = {40, 1000, 2};
    // Only the low 16 bits are cleared, so every other field's bits stay set in the word. Yet
    // every cell field reads back 0: a zero block blanks the cell. The gas list is left as it was.
    packet_block_update_word_set(&empty, word & ~0xFFFFull);
    EXPECT_EQ(empty.block, 0);
    EXPECT_EQ(empty.shape | empty.orientation | empty.colour | empty.fill | empty.phase | empty.member, 0);
    // All MIN_SIZE - 1 bytes are zero, including the layer count. Then come gas count 1 and the
    // one gas, so the gases are still written for an empty cell.
    Bytes expected = Bytes().fill(PACKET_BLOCK_UPDATE_MIN_SIZE - 1, 0).u8(1).u16(40).u16(1000).u8(2);
    EXPECT_EQ(golden::written([&](NetBuffer *b) { return packet_block_update_write(b, &empty); }), expected.v);
}

TEST(PacketWorld, LayerListCutTo15WhileEveryEntryIsConsumed) {
    // The writer cuts a longer list.
    PacketBlockUpdate update{};
    // The count claims 20 layers, but only 15 are filled; the writer sends 15.
    update.layer_count = 20;
    for (int i = 0; i < 15; i++)
        update.layers[i] = {(uint16_t)(i + 1), (uint8_t)i, 0};
    std::vector<uint8_t> bytes = golden::written([&](NetBuffer *b) { return packet_block_update_write(b, &update); });
    // 33 + 15 × 4 = 93 bytes. Offset 31 is the layer count, after the 31-byte prefix.
    ASSERT_EQ(bytes.size(), PACKET_BLOCK_UPDATE_MIN_SIZE + 15 * 4);
    EXPECT_EQ(bytes[31], 15);
    // The size function applies the same cut as the writer, so buffers sized from it fit exactly.
    EXPECT_EQ(packet_block_update_size(&update), bytes.size());

    // A reader of 20 declared layers keeps 15, then still finds the gases
    // and the next body of the batch in the right place.
    Bytes body = Bytes().fill(31, 0).u8(20);
    for (int i = 0; i < 20; i++)
        body.u16(i + 1).u8(i).u8(i % 3);
    body.u8(1).u16(40).u16(7).u8(2);
    Bytes batch = Bytes().u16(2).cat(body).cat(sample_update_bytes());
    NetBuffer reader = golden::reader_over(batch);
    std::vector<PacketBlockUpdate> updates;
    ASSERT_TRUE(packet_block_update_batch_read(&reader, &updates));
    ASSERT_EQ(updates.size(), 2u);
    // Layers past 15 are read and dropped. The gas quantity 7 and the intact second body below
    // prove all 20 × 4 bytes were consumed.
    EXPECT_EQ(updates[0].layer_count, 15);
    EXPECT_EQ(updates[0].layers[14].block, 15);
    EXPECT_EQ(updates[0].gas_count, 1);
    EXPECT_EQ(updates[0].gases[0].quantity, 7);
    EXPECT_EQ(updates[1], sample_update());
    // Nothing is left unread, so neither body's list counts left bytes behind.
    EXPECT_EQ(reader.position, batch.size());
}

TEST(PacketWorld, GasListLimit) {
    PacketBlockUpdate update{};
    // Nine exceeds the gas list maximum. The writer cuts it to 8, like the layer list, but the
    // reader refuses a count of 9 instead of cutting.
    update.gas_count = 9;
    std::vector<uint8_t> bytes = golden::written([&](NetBuffer *b) { return packet_block_update_write(b, &update); });
    ASSERT_EQ(bytes.size(), PACKET_BLOCK_UPDATE_MIN_SIZE + 8 * 5) << "the writer sends 8";

    // Layer count 0, gas count 9, then all 45 bytes for nine gases. The refusal therefore comes
    // from the count itself, not from a shortage of bytes.
    Bytes body = Bytes().fill(31, 0).u8(0).u8(9).fill(45, 0);
    NetBuffer reader = golden::reader_over(body);
    PacketBlockUpdate got{};
    EXPECT_FALSE(packet_block_update_read(&reader, &got)) << "a reader refuses 9 gases";
}

TEST(PacketWorld, BatchLimits) {
    // BATCH_MAX + 1 zero-initialised records, enough for the refused write of 65.
    std::vector<PacketBlockUpdate> updates(PACKET_BLOCK_UPDATE_BATCH_MAX + 1);
    auto write_n = [&](size_t n) {
        return golden::written([&](NetBuffer *b) { return packet_block_update_batch_write(b, updates.data(), n); },
                               65536);
    };
    // 64 zero bodies take 2 + 64 × 33 bytes. Asking for 65 writes nothing at all.
    EXPECT_EQ(write_n(64).size(), 2 + 64 * PACKET_BLOCK_UPDATE_MIN_SIZE);
    EXPECT_TRUE(write_n(65).empty());

    // 65 declared with all bodies present; 3 declared with room for 2.
    Bytes over = Bytes().u16(65).fill(65 * PACKET_BLOCK_UPDATE_MIN_SIZE, 0);
    NetBuffer reader = golden::reader_over(over);
    std::vector<PacketBlockUpdate> got;
    EXPECT_FALSE(packet_block_update_batch_read(&reader, &got));
    // 3 are declared but only 2 × 33 + 10 = 76 bytes follow, fewer than the 99 that three minimum
    // bodies need. The header read fails before any body is read and resets count from 9 to 0.
    Bytes short_batch = Bytes().u16(3).fill(2 * PACKET_BLOCK_UPDATE_MIN_SIZE + 10, 0);
    reader = golden::reader_over(short_batch);
    uint16_t count = 9;
    EXPECT_FALSE(packet_block_update_batch_header_read(&reader, &count));
    EXPECT_EQ(count, 0);
    reader = golden::reader_over(short_batch);
    // The full batch read fails on the same input and leaves the output vector empty.
    EXPECT_FALSE(packet_block_update_batch_read(&reader, &got));
    EXPECT_TRUE(got.empty());

    // 129 spawns are refused; after pop_back the remaining 128 are written as 2 + 128 × 38 bytes.
    std::vector<PacketItemSpawn> spawns(PACKET_ITEM_SPAWN_BATCH_MAX + 1, sample_spawn(1));
    auto write_spawns = [&](NetBuffer *b) { return packet_item_spawn_batch_write(b, spawns.data(), spawns.size()); };
    EXPECT_TRUE(golden::written(write_spawns, 65536).empty());
    spawns.pop_back();
    EXPECT_EQ(golden::written(write_spawns, 65536).size(), 2 + 128 * PACKET_ITEM_SPAWN_SIZE);
    // 129 complete spawn bodies: refused by count, as with block updates.
    Bytes spawn_over = Bytes().u16(129);
    for (int i = 0; i < 129; i++)
        spawn_over.cat(sample_spawn_bytes(i));
    reader = golden::reader_over(spawn_over);
    std::vector<PacketItemSpawn> got_spawns;
    EXPECT_FALSE(packet_item_spawn_batch_read(&reader, &got_spawns));
}

// -- Range checks --------------------------------------------------------------------------

TEST(PacketWorld, CoordinatesAndFloatsOutOfRangeRefusedBothWays) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each case pairs a writer over a record with a hand encoding of that same record for the
    // reader. ok is the expected result for both, so writer and reader must agree on every bound.
    struct Case {
        const char *what;
        std::function<bool(NetBuffer *)> write;
        Bytes bytes; // the same record as encoded by hand
        std::function<bool(NetBuffer *)> read;
        bool ok;
    };
    // Only x and the temperature float vary; every other field is a fixed in-range value.
    auto action = [](int32_t x, float t) { return PacketBlockAction{0, x, 0, 0, 1, 0, 0, 0, t, 0}; };
    auto action_bytes = [](int32_t x, float t) {
        return Bytes().u8(0).i32(x).i32(0).i32(0).u16(1).u8(0).u8(0).u16(0).f32(t).u8(0);
    };
    auto read_action = [](NetBuffer *b) {
        PacketBlockAction a{};
        return packet_block_action_read(b, &a);
    };
    auto move = [](double x, float vx) {
        PacketPlayerMove m = sample_move();
        m.x = x;
        m.vx = vx;
        return m;
    };
    // Mirrors sample_move_bytes with x and vx swapped in.
    auto move_bytes = [](double x, float vx) {
        return Bytes().f64(x).f64(-64.25).f64(1e6).f32(vx).f32(-9.8f).f32(0).f32(1.25f).f32(-0.5f).u16(3).u8(5).u32(42);
    };
    auto read_move = [](NetBuffer *b) {
        PacketPlayerMove m{};
        return packet_player_move_read(b, &m);
    };
    // In a chunk request only z varies in these cases.
    auto read_chunk = [](NetBuffer *b) {
        PacketChunkRequest r{};
        return packet_chunk_request_read(b, &r);
    };
    std::vector<Case> cases;
    auto add_action = [&](const char *what, int32_t x, float t, bool ok) {
        PacketBlockAction a = action(x, t);
        cases.push_back({what, [a](NetBuffer *b) { return packet_block_action_write(b, &a); }, action_bytes(x, t),
                         read_action, ok});
    };
    auto add_move = [&](const char *what, double x, float vx, bool ok) {
        PacketPlayerMove m = move(x, vx);
        cases.push_back(
            {what, [m](NetBuffer *b) { return packet_player_move_write(b, &m); }, move_bytes(x, vx), read_move, ok});
    };
    auto add_chunk = [&](const char *what, int32_t z, bool ok) {
        PacketChunkRequest r{0, 0, 0, z};
        cases.push_back({what, [r](NetBuffer *b) { return packet_chunk_request_write(b, &r); },
                         Bytes().u16(0).i32(0).i32(0).i32(z), read_chunk, ok});
    };
    add_action("cell at +2^30", CELL_MAX, 0, true);
    add_action("cell at -2^30", -CELL_MAX, 0, true);
    // 2^30 + 1 is refused, so the upper cell bound is inclusive at exactly 2^30.
    add_action("cell beyond +2^30", CELL_MAX + 1, 0, false);
    // INT32_MIN lies below −2^30 and is refused like any other out-of-range value.
    add_action("cell at INT32_MIN", INT32_MIN, 0, false);
    add_action("NaN temperature", 0, nan, false);
    add_action("infinite temperature", 0, -inf, false);
    add_move("position at 2^30", (double)CELL_MAX, 0, true);
    // Truncated to an integer this would be 2^30, which is accepted. Its refusal shows the check
    // is on the double value itself.
    add_move("position beyond 2^30", (double)CELL_MAX + 0.5, 0, false);
    add_move("NaN position", std::nan(""), 0, false);
    add_move("infinite velocity", 0, inf, false);
    add_chunk("chunk at 2^24", CHUNK_MAX, true);
    add_chunk("chunk beyond 2^24", CHUNK_MAX + 1, false);
    // −2^24 − 1 is refused, so the lower chunk bound is −2^24, inclusive.
    add_chunk("chunk at -2^24 - 1", -CHUNK_MAX - 1, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A non-empty result counts as an accepted write.
        EXPECT_EQ(!golden::written(c.write).empty(), c.ok);
        NetBuffer reader = golden::reader_over(c.bytes);
        EXPECT_EQ(c.read(&reader), c.ok);
    }
}

TEST(PacketWorld, ChunkDataCompressionFields) {
    // raw_size 0 means the bytes are plain. A non-zero raw_size means they are compressed, which
    // requires length > 0 and raw_size > length, and raw_size may not exceed PACKET_CHUNK_RAW_MAX.
    static const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *what;
        uint32_t raw_size;
        uint32_t length;
        bool ok;
    };
    const Case cases[] = {
        {"plain", 0, 8, true},
        {"compressed and smaller", 100, 8, true},
        {"compressed but not smaller", 8, 8, false},
        {"compressed and empty", 100, 0, false},
        {"raw size beyond the limit", PACKET_CHUNK_RAW_MAX + 1, 8, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built from the same eight bytes each time; only raw_size and length change.
        PacketChunkData data{0, 1, 2, 3, c.raw_size, bytes, c.length};
        std::vector<uint8_t> out = golden::written([&](NetBuffer *b) { return packet_chunk_data_write(b, &data); });
        EXPECT_EQ(!out.empty(), c.ok);
        Bytes body = Bytes().u16(0).i32(1).i32(2).i32(3).u32(c.raw_size).raw(bytes, c.length);
        NetBuffer reader = golden::reader_over(body);
        PacketChunkData got{};
        EXPECT_EQ(packet_chunk_data_read(&reader, &got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got.length, c.length);
            // The reader does not copy: got.bytes points into the received body, 18 header bytes
            // in.
            EXPECT_EQ(got.bytes, body.v.data() + PACKET_CHUNK_DATA_HEADER_SIZE);
        }
    }
    // The header writer alone writes 18 bytes; the caller appends the chunk.
    PacketChunkData header{0, 1, 2, 3, 0, nullptr, 8};
    EXPECT_EQ(golden::written([&](NetBuffer *b) { return packet_chunk_data_header_write(b, &header); }).size(),
              PACKET_CHUNK_DATA_HEADER_SIZE);
}

// Inputs the readers must refuse despite a well-formed shape, followed by accepted neighbours that
// pin each limit.
TEST(PacketWorld, RecordChecks) {
    struct Case {
        const char *what;
        Bytes body;
        std::function<bool(NetBuffer *)> read;
    };
    auto read_heights = [](NetBuffer *b) {
        // Allocated on the heap; the record carries six arrays of 256 samples.
        auto h = std::make_unique<PacketHeightRegionData>();
        return packet_height_region_data_read(b, h.get());
    };
    auto read_interact = [](NetBuffer *b) {
        PacketBlockEntityInteract i{};
        return packet_block_entity_interact_read(b, &i);
    };
    auto read_multiblock = [](NetBuffer *b) {
        PacketMultiblockState m{};
        return packet_multiblock_state_read(b, &m);
    };
    auto read_weather = [](NetBuffer *b) {
        PacketWeatherState w{};
        return packet_weather_state_read(b, &w);
    };
    auto read_inventory = [](NetBuffer *b) {
        PacketPlayerInventory i{};
        return packet_player_inventory_read(b, &i);
    };
    auto read_view = [](NetBuffer *b) {
        PacketBlockEntityView v{};
        return packet_block_entity_view_header_read(b, &v);
    };
    // Fixed part of 4 + 4 + 4 + 1 + 2 + 1 + 4 = 20 bytes. The two strings follow only where the
    // cases append them.
    auto interact = [](uint8_t action, uint8_t hand) {
        return Bytes().i32(0).i32(0).i32(0).u8(action).u16(0).u8(hand).u32(0);
    };
    // 65 entries with all 65 × 20 bytes present, so only the count is wrong.
    Bytes weather_65 = Bytes().u16(0).i32(0).i32(0).u16(65).fill(65 * 20, 0);
    Bytes inventory_33 = Bytes().u8(33);
    for (int i = 0; i < 33; i++)
        inventory_33.str("s").str("i").u32(1);
    const Case cases[] = {
        {"height data with step 0", Bytes().u16(0).i32(0).i32(0).u8(0).fill(3584, 0), read_heights},
        {"interact action 5", interact(5, 0), read_interact},
        {"interact hand 2", interact(0, 2), read_interact},
        {"interact action 4, empty name", interact(4, 0).str("").str("{}"), read_interact},
        {"interact action 4, empty argument", interact(4, 0).str("open").str(""), read_interact},
        {"interact action 4, name of 32 bytes", interact(4, 0).str(std::string(32, 'a')).str("{}"), read_interact},
        {"multiblock with an empty name", Bytes().u16(0).i32(0).i32(0).i32(0).u8(0).u8(1).u8(0).str(""),
         read_multiblock},
        {"multiblock name of 128 bytes",
         Bytes().u16(0).i32(0).i32(0).i32(0).u8(0).u8(1).u8(0).str(std::string(128, 'p')), read_multiblock},
        {"multiblock name that is a zero byte",
         Bytes().u16(0).i32(0).i32(0).i32(0).u8(0).u8(1).u8(0).str(std::string(1, '\0')), read_multiblock},
        {"weather with 65 entries", weather_65, read_weather},
        {"inventory of 33 slots", inventory_33, read_inventory},
        {"view longer than 65536", Bytes().u16(0).i32(0).i32(0).i32(0).u32(65537).fill(65537, ' '), read_view},
        {"view longer than received", Bytes().u16(0).i32(0).i32(0).i32(0).u32(10).fill(9, ' '), read_view},
    };
    for (const Case &c : cases) {
        NetBuffer reader = golden::reader_over(c.body);
        EXPECT_FALSE(c.read(&reader)) << c.what;
    }
    // Accepted neighbours of the refused cases.
    Bytes heights_ok = Bytes().u16(0).i32(0).i32(0).u8(1).fill(3584, 0);
    NetBuffer reader = golden::reader_over(heights_ok);
    EXPECT_TRUE(read_heights(&reader));
    // Action 1 is followed by a stray string. Only the 20 fixed bytes are read, so the string is
    // left in the buffer.
    Bytes close = interact(1, 1).str("ignored");
    reader = golden::reader_over(close);
    PacketBlockEntityInteract closing{};
    ASSERT_TRUE(packet_block_entity_interact_read(&reader, &closing));
    EXPECT_EQ(reader.position, 20u) << "names are only read for action 4";
    Bytes name_127 = Bytes().u16(0).i32(0).i32(0).i32(0).u8(0).u8(1).u8(0).str(std::string(127, 'p'));
    reader = golden::reader_over(name_127);
    EXPECT_TRUE(read_multiblock(&reader));
}

TEST(PacketWorld, WritersRefuseWhatReadersRefuse) {
    PacketWeatherState weather{};
    // The same limit the reader applies: one entry too many writes nothing.
    weather.count = NET_WEATHER_ENTRIES_MAX + 1;
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_weather_state_write(b, &weather); }).empty());
    weather.count = NET_WEATHER_ENTRIES_MAX;
    // 64 entries: 12 header bytes (2 + 4 + 4 + 2) + 64 × 20.
    EXPECT_EQ(golden::written([&](NetBuffer *b) { return packet_weather_state_write(b, &weather); }).size(),
              12 + 64 * 20u);

    PacketMultiblockState multiblock{};
    // A zero-initialised pattern is empty, which the reader refuses, so the writer refuses it too.
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_multiblock_state_write(b, &multiblock); }).empty());

    PacketBlockEntityInteract interact{};
    // Action 4 with empty name and argument strings.
    interact.action = 4;
    EXPECT_TRUE(
        golden::written([&](NetBuffer *b) { return packet_block_entity_interact_write(b, &interact); }).empty());
    interact.action = 0;
    interact.hand = 2;
    EXPECT_TRUE(
        golden::written([&](NetBuffer *b) { return packet_block_entity_interact_write(b, &interact); }).empty());

    // A zero step, refused as on the read side.
    PacketHeightRegionData heights{};
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_height_region_data_write(b, &heights); }).empty());

    PacketPlayerInventory inventory{};
    inventory.count = 33;
    EXPECT_TRUE(golden::written([&](NetBuffer *b) { return packet_player_inventory_write(b, &inventory); }).empty());
}

// The reader keeps only the low two bits of rotation, so 0xFE reads as 2. The writer masks 7 to 3
// and places it at offset 14, after the u16 dimension and three i32 coordinates.
TEST(PacketWorld, MultiblockRotationKeepsTheLowTwoBits) {
    Bytes body = Bytes().u16(0).i32(0).i32(0).i32(0).u8(0xFE).u8(1).u8(0).str("p");
    NetBuffer reader = golden::reader_over(body);
    PacketMultiblockState state{};
    ASSERT_TRUE(packet_multiblock_state_read(&reader, &state));
    EXPECT_EQ(state.rotation, 2);
    state.rotation = 7;
    std::vector<uint8_t> out = golden::written([&](NetBuffer *b) { return packet_multiblock_state_write(b, &state); });
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[14], 3);
}

} // namespace
