// World packet bodies. Each body is described once (io_* below) and the
// description drives both its writer and its reader (see packet_io.h).
// Layouts, fields in wire order (i32 coordinates, u16 dimension first where
// there is one):
//
//   CHUNK_REQUEST          u16 dim | i32 cx, cy, cz                          14
//   CHUNK_DATA             u16 dim | i32 cx, cy, cz | u32 raw size | bytes...
//   HEIGHT_REGION_REQUEST  u16 dim | i32 rx, rz                              10
//   HEIGHT_REGION_DATA     u16 dim | i32 rx, rz | u8 step | 256 × i32 ground y |
//                          256 × u16 ground block | 256 × u8 ground phase |
//                          256 × i32 top y | 256 × u16 top block |
//                          256 × u8 top phase                              3595
//   BLOCK_ACTION           u8 action | i32 x, y, z | u16 block | u8 shape |
//                          u8 axis | u16 colour | f32 temperature | u8 flag  24
//   LAYER_ACTION           u8 action | i32 x, y, z | u8 layer | u16 block |
//                          u8 phase | u8 flag | u8 axis | f32 temperature    23
//   BLOCK_PHYSICS_QUERY    u16 dim | i32 x, y, z                             14
//   BLOCK_PHYSICS_RESPONSE i32 x, y, z | u8 present, phase, awake, chunk
//                          awake | u16 burn id, wet | f32 temperature,
//                          pressure, mass | u8 supported, support detail     34
//   BLOCK_UPDATE           i32 x, y, z | u16 block | u8 shape | u8 orientation |
//                          u16 colour | u8 fill | u8 phase | u8 member |
//                          f32 temperature offset | u16 burn id | u16 wet |
//                          u8 fall[1] | u8 fall[0] | u8 n | n × (u16 block,
//                          u8 top, u8 phase) | u8 m | m × (u16 gas,
//                          u16 quantity, u8 phase)                     33..133
//   BLOCK_UPDATE_BATCH     u16 n | n × BLOCK_UPDATE
//   ITEM_USE               i32 x, y, z | u8 unused | u8 hand | u8 shape |
//                          u8 slot | u16 action                              18
//   ITEM_PLACE             i32 x, y, z | u8 face | u8 hand | f32 ox, oy, oz |
//                          u8 orientation | u32 target | u32 count           35
//   ITEM_SPAWN             u32 id | u16 dim | i32 x, y, z | f32 ox, oy, oz |
//                          u8 face | u8 orient | u16 item | u32 count        38
//   ITEM_SPAWN_BATCH       u16 n | n × ITEM_SPAWN
//   ITEM_DESPAWN           u32 id                                             4
//   ITEM_PICKUP            u32 id | u32 count | u8 flag                       9
//   INVENTORY_SET          str slot | str item | u32 count
//   PLAYER_INVENTORY       u8 n | n × (str slot | str item | u32 count)
//   PLAYER_MOVE            f64 x, y, z | f32 vx, vy, vz | f32 yaw, pitch |
//                          u16 dim | u8 flags | u32 sequence                 51
//   PLAYER_STATE           16 uuid | PLAYER_MOVE                             67
//   PLAYER_JOIN            16 uuid | str name | f64 x, y, z | f32 yaw, pitch |
//                          u16 dim
//   PLAYER_LEAVE           16 uuid                                           16
//   PLAYER_RENAME          16 uuid | str name
//   GODMODE                u8 enabled                                         1
//   PLAYER_ACTION          u16 dim | u8 kind | i32 x, y, z | u16 id          17
//   WORLD_TIME             u64 tick | u16 rate | u16 duration                12
//   CLIMATE_CELLS          u16 dim | i32 rx, rz | 1024 × u16               2058
//   WEATHER_STATE          u16 dim | i32 sx, sz | u16 n | n × (u16 climate |
//                          u16 weather | u64 start | u64 end)
//   WEATHER_EVENT          u16 dim | u8 kind | i32 x, y, z | f32 r, g, b |
//                          f32 intensity | u64 tick                          39
//   WIND_OVERRIDE          u16 dim | u8 pinned | f32 speed | f32 direction   11
//   ATMOSPHERE_STATE       u16 dim | f32 pollution | f32 greenhouse          10
//   DIMENSION_INFO         u16 dim | u16 empty block | u16 blob cells |
//                          u32 day length | u32 year length                  14
//   BLOCK_ENTITY_VIEW      u16 dim | i32 x, y, z | u32 n | n bytes of JSON
//   BLOCK_ENTITY_INTERACT  i32 x, y, z | u8 action | u16 slot | u8 hand |
//                          u32 count [| str name | str argument, action 4]
//   MULTIBLOCK_STATE       u16 dim | i32 x, y, z | u8 rotation | u8 formed |
//                          u8 state | str pattern
#include "net/packet_world.h"

#include "net/packet_io.h"

using packet_io::CHUNK_LIMIT;
using packet_io::CLIMATE_REGION_LIMIT;

namespace {

template <class IO, class P> void io_cell(IO &io, P &p) {
    io.coord(p.x);
    io.coord(p.y);
    io.coord(p.z);
}

template <class IO, class P> void io_dimension_cell(IO &io, P &p) {
    io.u16(p.dimension);
    io_cell(io, p);
}

// -- Chunks and heights ---------------------------------------------------------------

template <class IO, class P> void io_chunk_request(IO &io, P &p) {
    io.u16(p.dimension);
    io.coord(p.x, CHUNK_LIMIT);
    io.coord(p.y, CHUNK_LIMIT);
    io.coord(p.z, CHUNK_LIMIT);
}

// The header; `length` is the number of chunk bytes behind it (the rest of the
// payload for a reader). Compressed bytes are strictly fewer than the raw size.
template <class IO, class P> void io_chunk_data_header(IO &io, P &p) {
    io_chunk_request(io, p);
    io.u32(p.raw_size);
    io.require(p.raw_size <= PACKET_CHUNK_RAW_MAX);
    if constexpr (IO::reading) p.length = (uint32_t)std::min<uint64_t>(io.remaining(), UINT32_MAX);
    io.require(p.raw_size == 0 || (p.length > 0 && p.length < p.raw_size));
}

template <class IO, class P> void io_chunk_data(IO &io, P &p) {
    io_chunk_data_header(io, p);
    io.require(p.length <= PACKET_FRAME_PAYLOAD_MAX);
    io.view(p.bytes, io.ok() ? p.length : 0);
}

template <class IO, class P> void io_height_region_request(IO &io, P &p) {
    io.u16(p.dimension);
    io.coord(p.region_x, CHUNK_LIMIT);
    io.coord(p.region_z, CHUNK_LIMIT);
}

template <class IO, class P> void io_height_region_data(IO &io, P &p) {
    io_height_region_request(io, p);
    io.u8(p.step);
    io.require(p.step != 0);
    for (auto &v : p.ground_y)
        io.coord(v);
    for (auto &v : p.ground_block)
        io.u16(v);
    io.raw(p.ground_phase);
    for (auto &v : p.top_y)
        io.coord(v);
    for (auto &v : p.top_block)
        io.u16(v);
    io.raw(p.top_phase);
}

// -- Cell edits -------------------------------------------------------------------------

template <class IO, class P> void io_block_action(IO &io, P &p) {
    io.u8(p.action);
    io_cell(io, p);
    io.u16(p.block);
    io.u8(p.shape);
    io.u8(p.axis);
    io.u16(p.colour);
    io.f32(p.temperature);
    io.u8(p.flag);
}

template <class IO, class P> void io_layer_action(IO &io, P &p) {
    io.u8(p.action);
    io_cell(io, p);
    io.u8(p.layer);
    io.u16(p.block);
    io.u8(p.phase);
    io.u8(p.flag);
    io.u8(p.axis);
    io.f32(p.temperature);
}

template <class IO, class P> void io_block_physics_response(IO &io, P &p) {
    io_cell(io, p);
    io.u8(p.present);
    io.u8(p.phase);
    io.u8(p.awake);
    io.u8(p.chunk_awake);
    io.u16(p.burn_id);
    io.u16(p.wet);
    io.f32(p.temperature);
    io.f32(p.pressure);
    io.f32(p.mass);
    io.u8(p.supported);
    io.u8(p.support_detail);
}

// -- Cell updates ------------------------------------------------------------------------

constexpr size_t LAYER_SIZE = 4;
constexpr size_t GAS_SIZE = 5;

template <class IO, class P> void io_block_update(IO &io, P &p) {
    io_cell(io, p);
    io.u16(p.block);
    io.u8(p.shape);
    io.u8(p.orientation);
    io.u16(p.colour);
    io.u8(p.fill);
    io.u8(p.phase);
    io.u8(p.member);
    io.f32(p.temperature_offset);
    io.u16(p.burn_id);
    io.u16(p.wet);
    io.u8(p.fall[1]);
    io.u8(p.fall[0]);
    // A longer layer list is cut to its first 15 entries (a reader reads past
    // the rest); more than 8 gases are refused by a reader.
    packet_io::list(io, p.layer_count, p.layers, 255, LAYER_SIZE, [](auto &io, auto &layer) {
        io.u16(layer.block);
        io.u8(layer.top);
        io.u8(layer.phase);
    });
    packet_io::list(io, p.gas_count, p.gases, IO::reading ? PACKET_BLOCK_UPDATE_GASES_MAX : 255, GAS_SIZE,
                    [](auto &io, auto &gas) {
                        io.u16(gas.gas);
                        io.u16(gas.quantity);
                        io.u8(gas.phase);
                    });
}

// A batch count: at most `limit`, and no more bodies than could fit.
template <class IO, class C> void io_batch_count(IO &io, C &count, uint16_t limit, size_t min_body) {
    io.count(count, limit, min_body);
}

template <class IO, class T, class F> void io_batch(IO &io, T &items, uint16_t limit, size_t min_body, F body) {
    packet_io::vector<IO, uint16_t>(io, items, limit, min_body, body);
}

// -- Items -----------------------------------------------------------------------------

template <class IO, class P> void io_item_use(IO &io, P &p) {
    io_cell(io, p);
    io.u8(p.unused);
    io.u8(p.hand);
    io.u8(p.shape);
    io.u8(p.slot);
    io.u16(p.action);
}

template <class IO, class P> void io_item_place(IO &io, P &p) {
    io_cell(io, p);
    io.u8(p.face);
    io.u8(p.hand);
    io.f32(p.offset_x);
    io.f32(p.offset_y);
    io.f32(p.offset_z);
    io.u8(p.orientation);
    io.u32(p.target);
    io.u32(p.count);
}

template <class IO, class P> void io_item_spawn(IO &io, P &p) {
    io.u32(p.entity_id);
    io.u16(p.dimension);
    io_cell(io, p);
    io.f32(p.ox);
    io.f32(p.oy);
    io.f32(p.oz);
    io.u8(p.face);
    io.u8(p.orient);
    io.u16(p.item);
    io.u32(p.count);
}

template <class IO, class P> void io_item_despawn(IO &io, P &p) { io.u32(p.entity_id); }

template <class IO, class P> void io_item_pickup(IO &io, P &p) {
    io.u32(p.entity_id);
    io.u32(p.count);
    io.u8(p.flag);
}

template <class IO, class P> void io_inventory_slot(IO &io, P &p) {
    io.str(p.slot);
    io.str(p.item);
    io.u32(p.count);
}

template <class IO, class P> void io_player_inventory(IO &io, P &p) {
    io.require(p.count <= PACKET_INVENTORY_SLOTS_MAX);
    packet_io::list(io, p.count, p.slots, PACKET_INVENTORY_SLOTS_MAX, 2 + 2 + 4,
                    [](auto &io, auto &slot) { io_inventory_slot(io, slot); });
}

// -- Players -----------------------------------------------------------------------------

template <class IO, class P> void io_player_move(IO &io, P &p) {
    io.position(p.x);
    io.position(p.y);
    io.position(p.z);
    io.f32(p.vx);
    io.f32(p.vy);
    io.f32(p.vz);
    io.f32(p.yaw);
    io.f32(p.pitch);
    io.u16(p.dimension);
    io.u8(p.flags);
    io.u32(p.sequence);
}

template <class IO, class P> void io_player_state(IO &io, P &p) {
    io.raw(p.player_uuid);
    io_player_move(io, p.move);
}

template <class IO, class P> void io_player_join(IO &io, P &p) {
    io.raw(p.player_uuid);
    io.str(p.name);
    io.position(p.x);
    io.position(p.y);
    io.position(p.z);
    io.f32(p.yaw);
    io.f32(p.pitch);
    io.u16(p.dimension);
}

template <class IO, class P> void io_player_leave(IO &io, P &p) { io.raw(p.player_uuid); }

template <class IO, class P> void io_player_rename(IO &io, P &p) {
    io.raw(p.player_uuid);
    io.str(p.name);
}

template <class IO, class P> void io_godmode(IO &io, P &p) { io.u8(p.enabled); }

template <class IO, class P> void io_player_action(IO &io, P &p) {
    io.u16(p.dimension);
    io.u8(p.kind);
    io_cell(io, p);
    io.u16(p.id);
}

// -- Time, climate, weather, dimensions ---------------------------------------------------

template <class IO, class P> void io_world_time(IO &io, P &p) {
    io.u64(p.tick);
    io.u16(p.tick_rate);
    io.u16(p.tick_duration);
}

template <class IO, class P> void io_climate_cells(IO &io, P &p) {
    io.u16(p.dimension);
    io.coord(p.region_x, CLIMATE_REGION_LIMIT);
    io.coord(p.region_z, CLIMATE_REGION_LIMIT);
    for (auto &v : p.cells)
        io.u16(v);
}

template <class IO, class P> void io_weather_state(IO &io, P &p) {
    io.u16(p.dimension);
    io.coord(p.site_x, CHUNK_LIMIT);
    io.coord(p.site_z, CHUNK_LIMIT);
    io.require(p.count <= NET_WEATHER_ENTRIES_MAX);
    packet_io::list(io, p.count, p.entries, NET_WEATHER_ENTRIES_MAX, 20, [](auto &io, auto &entry) {
        io.u16(entry.climate);
        io.u16(entry.weather);
        io.u64(entry.start_tick);
        io.u64(entry.end_tick);
    });
}

template <class IO, class P> void io_weather_event(IO &io, P &p) {
    io.u16(p.dimension);
    io.u8(p.kind);
    io_cell(io, p);
    io.f32(p.red);
    io.f32(p.green);
    io.f32(p.blue);
    io.f32(p.intensity);
    io.u64(p.tick);
}

template <class IO, class P> void io_wind_override(IO &io, P &p) {
    io.u16(p.dimension);
    io.u8(p.pinned);
    io.f32(p.speed);
    io.f32(p.direction);
}

template <class IO, class P> void io_atmosphere_state(IO &io, P &p) {
    io.u16(p.dimension);
    io.f32(p.pollution);
    io.f32(p.greenhouse);
}

template <class IO, class P> void io_dimension_info(IO &io, P &p) {
    io.u16(p.dimension);
    io.u16(p.empty_block);
    io.u16(p.weather_blob_cells);
    io.u32(p.day_length);
    io.u32(p.year_length);
}

// -- Block entities and multiblocks -------------------------------------------------------

template <class IO, class P> void io_block_entity_view_header(IO &io, P &p) {
    io_dimension_cell(io, p);
    io.u32(p.view_length);
    io.require(p.view_length <= PACKET_BLOCK_ENTITY_VIEW_MAX);
    if constexpr (IO::reading) io.require(p.view_length <= io.remaining());
}

template <class IO, class P> void io_block_entity_view(IO &io, P &p) {
    io_block_entity_view_header(io, p);
    io.view(p.view, io.ok() ? p.view_length : 0);
}

template <class IO, class P> void io_block_entity_interact(IO &io, P &p) {
    io_cell(io, p);
    io.u8(p.action);
    io.require(p.action <= 4);
    io.u16(p.slot);
    io.u8(p.hand);
    io.require(p.hand <= 1);
    io.u32(p.count);
    if (p.action == 4 && io.ok()) {
        // Refused when empty (up to its first zero) or longer than its field.
        size_t name = io.str(p.action_name);
        io.require(p.action_name[0] != 0 && name < sizeof p.action_name);
        size_t argument = io.str(p.argument);
        io.require(p.argument[0] != 0 && argument < sizeof p.argument);
    }
}

template <class IO, class P> void io_multiblock_state(IO &io, P &p) {
    io_dimension_cell(io, p);
    io.u8_masked(p.rotation, 3);
    io.u8(p.formed);
    io.u8(p.state);
    size_t name = io.str(p.pattern);
    io.require(p.pattern[0] != 0 && name < sizeof p.pattern);
}

} // namespace

// -- Public writers and readers -----------------------------------------------------------

PACKET_IO_PAIR(chunk_request, PacketChunkRequest, io_chunk_request)
PACKET_IO_PAIR(chunk_data, PacketChunkData, io_chunk_data)
PACKET_IO_PAIR(height_region_request, PacketHeightRegionRequest, io_height_region_request)
PACKET_IO_PAIR(height_region_data, PacketHeightRegionData, io_height_region_data)
PACKET_IO_PAIR(block_action, PacketBlockAction, io_block_action)
PACKET_IO_PAIR(layer_action, PacketLayerAction, io_layer_action)
PACKET_IO_PAIR(block_physics_query, PacketBlockPhysicsQuery, io_dimension_cell)
PACKET_IO_PAIR(block_physics_response, PacketBlockPhysicsResponse, io_block_physics_response)
PACKET_IO_PAIR(block_update, PacketBlockUpdate, io_block_update)
PACKET_IO_PAIR(item_use, PacketItemUse, io_item_use)
PACKET_IO_PAIR(item_place, PacketItemPlace, io_item_place)
PACKET_IO_PAIR(item_spawn, PacketItemSpawn, io_item_spawn)
PACKET_IO_PAIR(item_despawn, PacketItemDespawn, io_item_despawn)
PACKET_IO_PAIR(item_pickup, PacketItemPickup, io_item_pickup)
PACKET_IO_PAIR(inventory_set, PacketInventorySet, io_inventory_slot)
PACKET_IO_PAIR(player_inventory, PacketPlayerInventory, io_player_inventory)
PACKET_IO_PAIR(player_move, PacketPlayerMove, io_player_move)
PACKET_IO_PAIR(player_state, PacketPlayerState, io_player_state)
PACKET_IO_PAIR(player_join, PacketPlayerJoin, io_player_join)
PACKET_IO_PAIR(player_leave, PacketPlayerLeave, io_player_leave)
PACKET_IO_PAIR(player_rename, PacketPlayerRename, io_player_rename)
PACKET_IO_PAIR(godmode, PacketGodmode, io_godmode)
PACKET_IO_PAIR(player_action, PacketPlayerAction, io_player_action)
PACKET_IO_PAIR(world_time, PacketWorldTime, io_world_time)
PACKET_IO_PAIR(climate_cells, PacketClimateCells, io_climate_cells)
PACKET_IO_PAIR(weather_state, PacketWeatherState, io_weather_state)
PACKET_IO_PAIR(weather_event, PacketWeatherEvent, io_weather_event)
PACKET_IO_PAIR(wind_override, PacketWindOverride, io_wind_override)
PACKET_IO_PAIR(atmosphere_state, PacketAtmosphereState, io_atmosphere_state)
PACKET_IO_PAIR(dimension_info, PacketDimensionInfo, io_dimension_info)
PACKET_IO_PAIR(block_entity_view, PacketBlockEntityView, io_block_entity_view)
PACKET_IO_PAIR(block_entity_interact, PacketBlockEntityInteract, io_block_entity_interact)
PACKET_IO_PAIR(multiblock_state, PacketMultiblockState, io_multiblock_state)

bool packet_chunk_data_header_write(NetBuffer *buffer, const PacketChunkData *data) {
    return packet_io::write(buffer, data, [](auto &io, auto &p) { io_chunk_data_header(io, p); });
}

bool packet_block_entity_view_header_write(NetBuffer *buffer, const PacketBlockEntityView *view) {
    return packet_io::write(buffer, view, [](auto &io, auto &p) { io_block_entity_view_header(io, p); });
}

bool packet_block_entity_view_header_read(NetBuffer *buffer, PacketBlockEntityView *view) {
    return packet_io::read(buffer, view, [](auto &io, auto &p) { io_block_entity_view_header(io, p); });
}

// -- Cell update helpers and batches -------------------------------------------------------

void packet_block_update_word_set(PacketBlockUpdate *update, uint64_t word) {
    if (!update) return;
    uint16_t block = (uint16_t)(word & 0xFFFF);
    bool empty = block == 0;
    update->block = block;
    update->shape = empty ? 0 : (uint8_t)((word >> 16) & 0xFF);
    update->orientation = empty ? 0 : (uint8_t)((word >> 24) & 0x3F);
    update->colour = empty ? 0 : (uint16_t)((word >> 30) & 0x1FFF);
    update->fill = empty ? 0 : (uint8_t)((word >> 51) & 0xFF);
    update->phase = empty ? 0 : (uint8_t)((word >> 62) & 0x3);
    update->member = empty ? 0 : ((word >> 61) & 1) ? 4 : 0;
}

size_t packet_block_update_size(const PacketBlockUpdate *update) {
    if (!update) return 0;
    size_t layers = std::min<size_t>(update->layer_count, PACKET_BLOCK_UPDATE_LAYERS_MAX);
    size_t gases = std::min<size_t>(update->gas_count, PACKET_BLOCK_UPDATE_GASES_MAX);
    return PACKET_BLOCK_UPDATE_MIN_SIZE + layers * LAYER_SIZE + gases * GAS_SIZE;
}
static_assert(PACKET_BLOCK_UPDATE_MAX_SIZE == PACKET_BLOCK_UPDATE_MIN_SIZE +
                                                  PACKET_BLOCK_UPDATE_LAYERS_MAX * LAYER_SIZE +
                                                  PACKET_BLOCK_UPDATE_GASES_MAX * GAS_SIZE);

// Header-only writers and readers of the batch forms.
static bool batch_header_write(NetBuffer *buffer, uint16_t count, uint16_t limit, size_t min_body) {
    uint16_t n = count;
    return packet_io::write(buffer, &n, [&](auto &io, auto &c) { io_batch_count(io, c, limit, min_body); });
}

static bool batch_header_read(NetBuffer *buffer, uint16_t *count, uint16_t limit, size_t min_body) {
    return packet_io::read(buffer, count, [&](auto &io, auto &c) { io_batch_count(io, c, limit, min_body); });
}

// A whole batch from a pointer and count (writing) or into a vector (reading).
template <class T, class F>
static bool batch_write(NetBuffer *buffer, const T *items, size_t count, uint16_t limit, size_t min_body, F body) {
    if (!items && count > 0) {
        packet_io::fail(buffer);
        return false;
    }
    // The list description indexes a container; a view over the caller's
    // array avoids copying the bodies.
    struct View {
        const T *data_;
        size_t size_;
        size_t size() const { return size_; }
        const T &operator[](size_t i) const { return data_[i]; }
    } view{items, count};
    return packet_io::write(buffer, &view, [&](auto &io, auto &v) { io_batch(io, v, limit, min_body, body); });
}

template <class T, class F>
static bool batch_read(NetBuffer *buffer, std::vector<T> *items, uint16_t limit, size_t min_body, F body) {
    if (!items) {
        packet_io::fail(buffer);
        return false;
    }
    items->clear();
    if (!net_buffer_ok(buffer)) return false;
    packet_io::PacketReader io{buffer};
    io_batch(io, *items, limit, min_body, body);
    if (io.ok()) return true;
    items->clear();
    return false;
}

static auto block_update_body = [](auto &io, auto &update) { io_block_update(io, update); };
static auto item_spawn_body = [](auto &io, auto &spawn) { io_item_spawn(io, spawn); };

bool packet_block_update_batch_header_write(NetBuffer *buffer, uint16_t count) {
    return batch_header_write(buffer, count, PACKET_BLOCK_UPDATE_BATCH_MAX, PACKET_BLOCK_UPDATE_MIN_SIZE);
}

bool packet_block_update_batch_header_read(NetBuffer *buffer, uint16_t *count) {
    return batch_header_read(buffer, count, PACKET_BLOCK_UPDATE_BATCH_MAX, PACKET_BLOCK_UPDATE_MIN_SIZE);
}

bool packet_block_update_batch_write(NetBuffer *buffer, const PacketBlockUpdate *updates, size_t count) {
    return batch_write(buffer, updates, count, PACKET_BLOCK_UPDATE_BATCH_MAX, PACKET_BLOCK_UPDATE_MIN_SIZE,
                       block_update_body);
}

bool packet_block_update_batch_read(NetBuffer *buffer, std::vector<PacketBlockUpdate> *updates) {
    return batch_read(buffer, updates, PACKET_BLOCK_UPDATE_BATCH_MAX, PACKET_BLOCK_UPDATE_MIN_SIZE, block_update_body);
}

bool packet_item_spawn_batch_header_write(NetBuffer *buffer, uint16_t count) {
    return batch_header_write(buffer, count, PACKET_ITEM_SPAWN_BATCH_MAX, PACKET_ITEM_SPAWN_SIZE);
}

bool packet_item_spawn_batch_header_read(NetBuffer *buffer, uint16_t *count) {
    return batch_header_read(buffer, count, PACKET_ITEM_SPAWN_BATCH_MAX, PACKET_ITEM_SPAWN_SIZE);
}

bool packet_item_spawn_batch_write(NetBuffer *buffer, const PacketItemSpawn *spawns, size_t count) {
    return batch_write(buffer, spawns, count, PACKET_ITEM_SPAWN_BATCH_MAX, PACKET_ITEM_SPAWN_SIZE, item_spawn_body);
}

bool packet_item_spawn_batch_read(NetBuffer *buffer, std::vector<PacketItemSpawn> *spawns) {
    return batch_read(buffer, spawns, PACKET_ITEM_SPAWN_BATCH_MAX, PACKET_ITEM_SPAWN_SIZE, item_spawn_body);
}
