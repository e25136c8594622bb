// packet_world: the bodies of the packets that carry the world — chunks and
// height summaries, cell edits and cell updates, items, players, time,
// climate, weather and atmosphere, dimensions, block entities and
// multiblocks. Type numbers, directions and transports are in the catalogue
// of packet.h; the rules for writers and readers are the same (see there).
//
// Conventions: cell positions are three i32 within ±2^30; chunk and height
// region coordinates are i32 within ±2^24, climate-region coordinates within
// ±2^19; a dimension is a u16 index; block and item ids are u16 registry
// indices (0 = none); phase is a u8 (0 solid, 1 liquid, 2 gas); floats and
// doubles must be finite. Fixed-size bodies have a PACKET_*_SIZE constant.
//
// Stateless; any thread may call anything with its own buffers and records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/packet.h"

// -- Fixed sizes and limits -----------------------------------------------------------

constexpr size_t PACKET_CHUNK_REQUEST_SIZE = 14;
constexpr size_t PACKET_CHUNK_DATA_HEADER_SIZE = 18;
constexpr size_t PACKET_HEIGHT_REGION_REQUEST_SIZE = 10;
constexpr size_t PACKET_HEIGHT_REGION_DATA_SIZE = 3595;
constexpr size_t PACKET_BLOCK_ACTION_SIZE = 24;
constexpr size_t PACKET_LAYER_ACTION_SIZE = 23;
constexpr size_t PACKET_BLOCK_PHYSICS_QUERY_SIZE = 14;
constexpr size_t PACKET_BLOCK_PHYSICS_RESPONSE_SIZE = 34;
constexpr size_t PACKET_BLOCK_UPDATE_MIN_SIZE = 33;
constexpr size_t PACKET_BLOCK_UPDATE_MAX_SIZE = 133;
constexpr size_t PACKET_ITEM_USE_SIZE = 18;
constexpr size_t PACKET_ITEM_PLACE_SIZE = 35;
constexpr size_t PACKET_ITEM_SPAWN_SIZE = 38;
constexpr size_t PACKET_ITEM_DESPAWN_SIZE = 4;
constexpr size_t PACKET_ITEM_PICKUP_SIZE = 9;
constexpr size_t PACKET_PLAYER_MOVE_SIZE = 51;
constexpr size_t PACKET_PLAYER_STATE_SIZE = 67;
constexpr size_t PACKET_PLAYER_LEAVE_SIZE = 16;
constexpr size_t PACKET_GODMODE_SIZE = 1;
constexpr size_t PACKET_PLAYER_ACTION_SIZE = 17;
constexpr size_t PACKET_WORLD_TIME_SIZE = 12;
constexpr size_t PACKET_CLIMATE_CELLS_SIZE = 2058;
constexpr size_t PACKET_WEATHER_EVENT_SIZE = 39;
constexpr size_t PACKET_WIND_OVERRIDE_SIZE = 11;
constexpr size_t PACKET_ATMOSPHERE_STATE_SIZE = 10;
constexpr size_t PACKET_DIMENSION_INFO_SIZE = 14;
constexpr size_t PACKET_BLOCK_ENTITY_VIEW_HEADER_SIZE = 18;

constexpr size_t PACKET_HEIGHT_SAMPLES = 256;      // 16 rows of 16
constexpr size_t PACKET_CLIMATE_CELL_COUNT = 1024; // 32 × 32
constexpr size_t PACKET_BLOCK_UPDATE_LAYERS_MAX = 15;
constexpr size_t PACKET_BLOCK_UPDATE_GASES_MAX = 8;
// Entries per batch packet, as the senders cut them.
constexpr uint16_t PACKET_BLOCK_UPDATE_BATCH_MAX = 64;
constexpr uint16_t PACKET_ITEM_SPAWN_BATCH_MAX = 128;
constexpr uint8_t PACKET_INVENTORY_SLOTS_MAX = 32;
constexpr uint16_t NET_WEATHER_ENTRIES_MAX = 64;
constexpr uint32_t PACKET_BLOCK_ENTITY_VIEW_MAX = 65536;
// Largest serialized chunk a CHUNK_DATA may announce (raw size); bounds the
// receiver's decompression buffer.
constexpr uint32_t PACKET_CHUNK_RAW_MAX = 64u << 20;

// -- Chunks and heights ---------------------------------------------------------------

// CHUNK_REQUEST, 14 bytes: u16 dimension, i32 chunk x, y, z.
struct PacketChunkRequest {
    uint16_t dimension;
    int32_t x, y, z; // chunk coordinates
    bool operator==(const PacketChunkRequest &) const = default;
};
bool packet_chunk_request_write(NetBuffer *buffer, const PacketChunkRequest *request);
bool packet_chunk_request_read(NetBuffer *buffer, PacketChunkRequest *request);

// CHUNK_DATA: u16 dimension, i32 chunk x, y, z, u32 raw size, then the chunk
// bytes to the end of the frame: the serialized chunk, zstd-compressed when
// raw size is not 0 (raw size is then its size before compression, and the
// compressed bytes are strictly fewer: 0 < length < raw size).
struct PacketChunkData {
    uint16_t dimension;
    int32_t x, y, z;      // chunk coordinates
    uint32_t raw_size;    // 0 plain, else the uncompressed size (at most PACKET_CHUNK_RAW_MAX)
    const uint8_t *bytes; // reader: points into the received payload
    uint32_t length;      // bytes at `bytes`
    bool operator==(const PacketChunkData &) const = default;
};
// Writes the 18-byte header only (bytes and length are not written, but are
// checked against raw size); the caller appends the chunk bytes.
bool packet_chunk_data_header_write(NetBuffer *buffer, const PacketChunkData *data);
// Writes the header and the bytes.
bool packet_chunk_data_write(NetBuffer *buffer, const PacketChunkData *data);
// Reads the header and points `bytes` at the rest of the payload.
bool packet_chunk_data_read(NetBuffer *buffer, PacketChunkData *data);

// HEIGHT_REGION_REQUEST, 10 bytes: u16 dimension, i32 region x, region z.
struct PacketHeightRegionRequest {
    uint16_t dimension;
    int32_t region_x, region_z; // first column (region x · 64, region z · 64)
    bool operator==(const PacketHeightRegionRequest &) const = default;
};
bool packet_height_region_request_write(NetBuffer *buffer, const PacketHeightRegionRequest *request);
bool packet_height_region_request_read(NetBuffer *buffer, PacketHeightRegionRequest *request);

// HEIGHT_REGION_DATA, 3,595 bytes: u16 dimension, i32 region x, region z,
// u8 step (never 0), then each array in sample order: 256 × i32 ground y,
// 256 × u16 ground block, 256 × u8 ground phase, 256 × i32 top y, 256 × u16
// top block, 256 × u8 top phase. Sample i·16 + j is the column
// (region x · 64 + j · step + step / 2, region z · 64 + i · step + step / 2).
struct PacketHeightRegionData {
    uint16_t dimension;
    int32_t region_x, region_z;
    uint8_t step;                            // the server sends 4
    int32_t ground_y[PACKET_HEIGHT_SAMPLES]; // first cell above the ground
    uint16_t ground_block[PACKET_HEIGHT_SAMPLES];
    uint8_t ground_phase[PACKET_HEIGHT_SAMPLES];
    int32_t top_y[PACKET_HEIGHT_SAMPLES]; // 0 where nothing covers the column
    uint16_t top_block[PACKET_HEIGHT_SAMPLES];
    uint8_t top_phase[PACKET_HEIGHT_SAMPLES];
    bool operator==(const PacketHeightRegionData &) const = default;
};
bool packet_height_region_data_write(NetBuffer *buffer, const PacketHeightRegionData *data);
bool packet_height_region_data_read(NetBuffer *buffer, PacketHeightRegionData *data);

// -- Cell edits -------------------------------------------------------------------------

// BLOCK_ACTION, 24 bytes: u8 action, i32 x, y, z, u16 block, u8 shape,
// u8 axis, u16 colour, f32 temperature, u8 flag.
struct PacketBlockAction {
    uint8_t action; // 0 set the cell to a block, 1 clear the cell
    int32_t x, y, z;
    uint16_t block;
    uint8_t shape;
    uint8_t axis;      // orientation index
    uint16_t colour;   // colour bits of the block word
    float temperature; // 0 for the default
    uint8_t flag;
    bool operator==(const PacketBlockAction &) const = default;
};
bool packet_block_action_write(NetBuffer *buffer, const PacketBlockAction *action);
bool packet_block_action_read(NetBuffer *buffer, PacketBlockAction *action);

// LAYER_ACTION, 23 bytes: u8 action, i32 x, y, z, u8 layer, u16 block,
// u8 phase, u8 flag, u8 axis, f32 temperature.
struct PacketLayerAction {
    uint8_t action; // 0 set one layer, 1 clear one layer, 2 fill layers
    int32_t x, y, z;
    uint8_t layer; // 1..16
    uint16_t block;
    uint8_t phase;
    uint8_t flag;
    uint8_t axis;
    float temperature;
    bool operator==(const PacketLayerAction &) const = default;
};
bool packet_layer_action_write(NetBuffer *buffer, const PacketLayerAction *action);
bool packet_layer_action_read(NetBuffer *buffer, PacketLayerAction *action);

// BLOCK_PHYSICS_QUERY, 14 bytes: u16 dimension, i32 x, y, z.
struct PacketBlockPhysicsQuery {
    uint16_t dimension;
    int32_t x, y, z;
    bool operator==(const PacketBlockPhysicsQuery &) const = default;
};
bool packet_block_physics_query_write(NetBuffer *buffer, const PacketBlockPhysicsQuery *query);
bool packet_block_physics_query_read(NetBuffer *buffer, PacketBlockPhysicsQuery *query);

// BLOCK_PHYSICS_RESPONSE, 34 bytes: i32 x, y, z, u8 present, u8 phase,
// u8 awake, u8 chunk awake, u16 burn id, u16 wet, f32 temperature,
// f32 pressure, f32 mass, u8 supported, u8 support detail.
struct PacketBlockPhysicsResponse {
    int32_t x, y, z;
    uint8_t present;     // 1 when the cell holds a block
    uint8_t phase;       // bits 62-63 of the block word
    uint8_t awake;       // the cell's dynamics entry carries a tier flag
    uint8_t chunk_awake; // the chunk has dynamics entries in any tier
    uint16_t burn_id;
    uint16_t wet;
    float temperature;
    float pressure;
    float mass;
    uint8_t supported;
    uint8_t support_detail;
    bool operator==(const PacketBlockPhysicsResponse &) const = default;
};
bool packet_block_physics_response_write(NetBuffer *buffer, const PacketBlockPhysicsResponse *response);
bool packet_block_physics_response_read(NetBuffer *buffer, PacketBlockPhysicsResponse *response);

// -- Cell updates ------------------------------------------------------------------------

// One layer of a layered cell: u16 block id, u8 top, u8 phase.
struct PacketLayer {
    uint16_t block;
    uint8_t top; // height of the layer's top in 1/255 of the cell
    uint8_t phase;
    bool operator==(const PacketLayer &) const = default;
};

// One gas of a cell: u16 gas id, u16 quantity, u8 phase.
struct PacketGas {
    uint16_t gas;
    uint16_t quantity;
    uint8_t phase;
    bool operator==(const PacketGas &) const = default;
};

// BLOCK_UPDATE, 33 to 133 bytes: i32 x, y, z, u16 block, u8 shape,
// u8 orientation, u16 colour, u8 fill, u8 phase, u8 member (4 or 0),
// f32 temperature offset, u16 burn id, u16 wet, u8 fall[1], u8 fall[0],
// u8 layer count (<= 15) and the layers, u8 gas count (<= 8) and the gases.
// The writer sends at most 15 layers and 8 gases; a reader keeps the first 15
// of a longer layer list (reading past the rest) and refuses more than 8 gases.
struct PacketBlockUpdate {
    int32_t x, y, z;
    uint16_t block;      // block word bits 0-15; 0 for an empty cell (word fields then 0)
    uint8_t shape;       // bits 16-23
    uint8_t orientation; // bits 24-29
    uint16_t colour;     // bits 30-42
    uint8_t fill;        // bits 51-58
    uint8_t phase;       // bits 62-63
    uint8_t member;      // 4 when bit 61 is set, else 0
    float temperature_offset;
    uint16_t burn_id;
    uint16_t wet;
    uint8_t fall[2]; // the dynamics entry's two fall bytes; the wire sends fall[1] first
    uint8_t layer_count;
    PacketLayer layers[PACKET_BLOCK_UPDATE_LAYERS_MAX];
    uint8_t gas_count;
    PacketGas gases[PACKET_BLOCK_UPDATE_GASES_MAX];
    bool operator==(const PacketBlockUpdate &) const = default;
};

// Fills the word fields of `update` (block, shape, orientation, colour, fill,
// phase, member) from a cell's 64-bit block word; an empty word (block id 0)
// leaves them all 0.
void packet_block_update_word_set(PacketBlockUpdate *update, uint64_t block_word);
// Encoded size of `update` (33 + 4 per layer sent + 5 per gas sent).
size_t packet_block_update_size(const PacketBlockUpdate *update);
bool packet_block_update_write(NetBuffer *buffer, const PacketBlockUpdate *update);
bool packet_block_update_read(NetBuffer *buffer, PacketBlockUpdate *update);

// BLOCK_UPDATE_BATCH: u16 count (at most PACKET_BLOCK_UPDATE_BATCH_MAX), then
// count BLOCK_UPDATE bodies back to back.
bool packet_block_update_batch_header_write(NetBuffer *buffer, uint16_t count);
// Reads the count; refuses one above the limit or one whose smallest bodies
// would not fit in what remains. *count is 0 on failure.
bool packet_block_update_batch_header_read(NetBuffer *buffer, uint16_t *count);
bool packet_block_update_batch_write(NetBuffer *buffer, const PacketBlockUpdate *updates, size_t count);
// Reads a whole batch into `updates` (replaced; emptied on failure). The
// vector keeps its capacity, so a reused vector does not allocate.
bool packet_block_update_batch_read(NetBuffer *buffer, std::vector<PacketBlockUpdate> *updates);

// -- Items -----------------------------------------------------------------------------

// ITEM_USE, 18 bytes: i32 x, y, z, u8 unused, u8 hand, u8 shape, u8 slot,
// u16 action.
struct PacketItemUse {
    int32_t x, y, z;
    uint8_t unused;  // carried, never read by the item-use handling
    uint8_t hand;    // 1 right hand, otherwise left
    uint8_t shape;   // 0 none
    uint8_t slot;    // cell slot to harvest
    uint16_t action; // 65535 none
    bool operator==(const PacketItemUse &) const = default;
};
bool packet_item_use_write(NetBuffer *buffer, const PacketItemUse *use);
bool packet_item_use_read(NetBuffer *buffer, PacketItemUse *use);

// ITEM_PLACE, 35 bytes: i32 x, y, z, u8 face, u8 hand, f32 offset x, y, z,
// u8 orientation, u32 target item entity, u32 count.
struct PacketItemPlace {
    int32_t x, y, z;
    uint8_t face;
    uint8_t hand; // 1 right hand, otherwise left
    float offset_x, offset_y, offset_z;
    uint8_t orientation;
    uint32_t target; // item entity to add to, 0 none
    uint32_t count;  // 0 everything in the hand
    bool operator==(const PacketItemPlace &) const = default;
};
bool packet_item_place_write(NetBuffer *buffer, const PacketItemPlace *place);
bool packet_item_place_read(NetBuffer *buffer, PacketItemPlace *place);

// ITEM_SPAWN, 38 bytes: u32 entity id, u16 dimension, i32 x, y, z,
// f32 ox, oy, oz, u8 face, u8 orient, u16 item, u32 count.
struct PacketItemSpawn {
    uint32_t entity_id;
    uint16_t dimension;
    int32_t x, y, z;
    float ox, oy, oz; // offset inside the cell
    uint8_t face;
    uint8_t orient;
    uint16_t item;
    uint32_t count;
    bool operator==(const PacketItemSpawn &) const = default;
};
bool packet_item_spawn_write(NetBuffer *buffer, const PacketItemSpawn *spawn);
bool packet_item_spawn_read(NetBuffer *buffer, PacketItemSpawn *spawn);

// ITEM_SPAWN_BATCH: u16 count (at most PACKET_ITEM_SPAWN_BATCH_MAX), then
// count ITEM_SPAWN bodies.
bool packet_item_spawn_batch_header_write(NetBuffer *buffer, uint16_t count);
bool packet_item_spawn_batch_header_read(NetBuffer *buffer, uint16_t *count);
bool packet_item_spawn_batch_write(NetBuffer *buffer, const PacketItemSpawn *spawns, size_t count);
bool packet_item_spawn_batch_read(NetBuffer *buffer, std::vector<PacketItemSpawn> *spawns);

// ITEM_DESPAWN, 4 bytes: u32 entity id.
struct PacketItemDespawn {
    uint32_t entity_id;
    bool operator==(const PacketItemDespawn &) const = default;
};
bool packet_item_despawn_write(NetBuffer *buffer, const PacketItemDespawn *despawn);
bool packet_item_despawn_read(NetBuffer *buffer, PacketItemDespawn *despawn);

// ITEM_PICKUP, 9 bytes: u32 entity id, u32 count, u8 flag.
struct PacketItemPickup {
    uint32_t entity_id;
    uint32_t count;
    uint8_t flag; // only the lowest bit is used
    bool operator==(const PacketItemPickup &) const = default;
};
bool packet_item_pickup_write(NetBuffer *buffer, const PacketItemPickup *pickup);
bool packet_item_pickup_read(NetBuffer *buffer, PacketItemPickup *pickup);

// INVENTORY_SET: string slot, string item (a registry name), u32 count.
struct PacketInventorySet {
    char slot[32];
    char item[128];
    uint32_t count;
    bool operator==(const PacketInventorySet &) const = default;
};
bool packet_inventory_set_write(NetBuffer *buffer, const PacketInventorySet *set);
bool packet_inventory_set_read(NetBuffer *buffer, PacketInventorySet *set);

// PLAYER_INVENTORY: u8 count (at most 32; more is refused), then per slot:
// string slot, string item, u32 count.
struct PacketInventorySlot {
    char slot[32]; // "slot.righthand", ...
    char item[128];
    uint32_t count;
    bool operator==(const PacketInventorySlot &) const = default;
};
struct PacketPlayerInventory {
    uint8_t count;
    PacketInventorySlot slots[PACKET_INVENTORY_SLOTS_MAX];
    bool operator==(const PacketPlayerInventory &) const = default;
};
bool packet_player_inventory_write(NetBuffer *buffer, const PacketPlayerInventory *inventory);
bool packet_player_inventory_read(NetBuffer *buffer, PacketPlayerInventory *inventory);

// -- Players -----------------------------------------------------------------------------

// PLAYER_MOVE, 51 bytes: f64 x, y, z, f32 vx, vy, vz, f32 yaw, pitch,
// u16 dimension, u8 flags, u32 sequence. Over UDP from a client the session
// token comes first (packet_datagram_header_write).
struct PacketPlayerMove {
    double x, y, z; // within ±2^30
    float vx, vy, vz;
    float yaw, pitch;
    uint16_t dimension;
    uint8_t flags;     // movement state bits, relayed unchanged
    uint32_t sequence; // 0 unnumbered
    bool operator==(const PacketPlayerMove &) const = default;
};
bool packet_player_move_write(NetBuffer *buffer, const PacketPlayerMove *move);
bool packet_player_move_read(NetBuffer *buffer, PacketPlayerMove *move);

// PLAYER_STATE, 67 bytes: 16 bytes player uuid, then a PLAYER_MOVE body.
struct PacketPlayerState {
    uint8_t player_uuid[16];
    PacketPlayerMove move;
    bool operator==(const PacketPlayerState &) const = default;
};
bool packet_player_state_write(NetBuffer *buffer, const PacketPlayerState *state);
bool packet_player_state_read(NetBuffer *buffer, PacketPlayerState *state);

// PLAYER_JOIN: 16 bytes player uuid, string name, f64 x, y, z, f32 yaw,
// pitch, u16 dimension.
struct PacketPlayerJoin {
    uint8_t player_uuid[16];
    char name[64];
    double x, y, z;
    float yaw, pitch;
    uint16_t dimension;
    bool operator==(const PacketPlayerJoin &) const = default;
};
bool packet_player_join_write(NetBuffer *buffer, const PacketPlayerJoin *join);
bool packet_player_join_read(NetBuffer *buffer, PacketPlayerJoin *join);

// PLAYER_LEAVE, 16 bytes: player uuid.
struct PacketPlayerLeave {
    uint8_t player_uuid[16];
    bool operator==(const PacketPlayerLeave &) const = default;
};
bool packet_player_leave_write(NetBuffer *buffer, const PacketPlayerLeave *leave);
bool packet_player_leave_read(NetBuffer *buffer, PacketPlayerLeave *leave);

// PLAYER_RENAME: 16 bytes player uuid, string new name.
struct PacketPlayerRename {
    uint8_t player_uuid[16];
    char name[64];
    bool operator==(const PacketPlayerRename &) const = default;
};
bool packet_player_rename_write(NetBuffer *buffer, const PacketPlayerRename *rename);
bool packet_player_rename_read(NetBuffer *buffer, PacketPlayerRename *rename);

// GODMODE, 1 byte: u8 enabled (0 or 1).
struct PacketGodmode {
    uint8_t enabled;
    bool operator==(const PacketGodmode &) const = default;
};
bool packet_godmode_write(NetBuffer *buffer, const PacketGodmode *godmode);
bool packet_godmode_read(NetBuffer *buffer, PacketGodmode *godmode);

// PLAYER_ACTION, 17 bytes: u16 dimension, u8 kind, i32 x, y, z, u16 id.
struct PacketPlayerAction {
    uint16_t dimension;
    uint8_t kind; // 0 placement or edit, 1 use that cleared or took layers, 2 other use, 3 pickup
    int32_t x, y, z;
    uint16_t id; // item or block involved, 0 none
    bool operator==(const PacketPlayerAction &) const = default;
};
bool packet_player_action_write(NetBuffer *buffer, const PacketPlayerAction *action);
bool packet_player_action_read(NetBuffer *buffer, PacketPlayerAction *action);

// -- Time, climate, weather, dimensions ---------------------------------------------------

// WORLD_TIME, 12 bytes: u64 tick, u16 tick rate measure, u16 tick duration
// measure (65535 when the value does not fit).
struct PacketWorldTime {
    uint64_t tick;
    uint16_t tick_rate;
    uint16_t tick_duration;
    bool operator==(const PacketWorldTime &) const = default;
};
bool packet_world_time_write(NetBuffer *buffer, const PacketWorldTime *time);
bool packet_world_time_read(NetBuffer *buffer, PacketWorldTime *time);

// CLIMATE_CELLS, 2,058 bytes: u16 dimension, i32 region x, region z, then
// 1024 × u16 climate cell values, 32 × 32 in row order.
struct PacketClimateCells {
    uint16_t dimension;
    int32_t region_x, region_z; // climate regions, within ±2^19
    uint16_t cells[PACKET_CLIMATE_CELL_COUNT];
    bool operator==(const PacketClimateCells &) const = default;
};
bool packet_climate_cells_write(NetBuffer *buffer, const PacketClimateCells *cells);
bool packet_climate_cells_read(NetBuffer *buffer, PacketClimateCells *cells);

// One WEATHER_STATE entry, 20 bytes: u16 climate, u16 weather, u64 start
// tick, u64 end tick.
struct PacketWeatherEntry {
    uint16_t climate;
    uint16_t weather; // 0 none
    uint64_t start_tick;
    uint64_t end_tick; // all ones when open-ended
    bool operator==(const PacketWeatherEntry &) const = default;
};

// WEATHER_STATE: u16 dimension, i32 site x, site z (climate cells), u16 count
// (at most NET_WEATHER_ENTRIES_MAX; both directions refuse more), entries.
struct PacketWeatherState {
    uint16_t dimension;
    int32_t site_x, site_z;
    uint16_t count;
    PacketWeatherEntry entries[NET_WEATHER_ENTRIES_MAX];
    bool operator==(const PacketWeatherState &) const = default;
};
bool packet_weather_state_write(NetBuffer *buffer, const PacketWeatherState *state);
bool packet_weather_state_read(NetBuffer *buffer, PacketWeatherState *state);

// WEATHER_EVENT, 39 bytes: u16 dimension, u8 kind, i32 x, y, z, f32 red,
// green, blue, f32 intensity, u64 tick.
struct PacketWeatherEvent {
    uint16_t dimension;
    uint8_t kind; // 0 lightning strike
    int32_t x, y, z;
    float red, green, blue;
    float intensity;
    uint64_t tick; // the weather service's last update
    bool operator==(const PacketWeatherEvent &) const = default;
};
bool packet_weather_event_write(NetBuffer *buffer, const PacketWeatherEvent *event);
bool packet_weather_event_read(NetBuffer *buffer, PacketWeatherEvent *event);

// WIND_OVERRIDE, 11 bytes: u16 dimension, u8 pinned, f32 speed, f32 direction.
struct PacketWindOverride {
    uint16_t dimension;
    uint8_t pinned;  // bit 0 speed pinned, bit 1 direction pinned
    float speed;     // m/s
    float direction; // radians, 0 = +X
    bool operator==(const PacketWindOverride &) const = default;
};
bool packet_wind_override_write(NetBuffer *buffer, const PacketWindOverride *wind);
bool packet_wind_override_read(NetBuffer *buffer, PacketWindOverride *wind);

// ATMOSPHERE_STATE, 10 bytes: u16 dimension, f32 pollution, f32 greenhouse.
struct PacketAtmosphereState {
    uint16_t dimension;
    float pollution;
    float greenhouse;
    bool operator==(const PacketAtmosphereState &) const = default;
};
bool packet_atmosphere_state_write(NetBuffer *buffer, const PacketAtmosphereState *state);
bool packet_atmosphere_state_read(NetBuffer *buffer, PacketAtmosphereState *state);

// DIMENSION_INFO, 14 bytes: u16 dimension, u16 empty block, u16 weather blob
// cells, u32 day length, u32 year length (ticks).
struct PacketDimensionInfo {
    uint16_t dimension;
    uint16_t empty_block;
    uint16_t weather_blob_cells;
    uint32_t day_length;
    uint32_t year_length;
    bool operator==(const PacketDimensionInfo &) const = default;
};
bool packet_dimension_info_write(NetBuffer *buffer, const PacketDimensionInfo *info);
bool packet_dimension_info_read(NetBuffer *buffer, PacketDimensionInfo *info);

// -- Block entities and multiblocks -------------------------------------------------------

// BLOCK_ENTITY_VIEW: header u16 dimension, i32 x, y, z, u32 view length (at
// most PACKET_BLOCK_ENTITY_VIEW_MAX), then that many bytes of JSON text;
// length 0 means the block entity is gone.
struct PacketBlockEntityView {
    uint16_t dimension;
    int32_t x, y, z;
    uint32_t view_length;
    const uint8_t *view; // reader: points into the received payload
    bool operator==(const PacketBlockEntityView &) const = default;
};
// Writes the 18-byte header only; the caller appends view_length bytes.
bool packet_block_entity_view_header_write(NetBuffer *buffer, const PacketBlockEntityView *view);
// Reads the header; refuses a length above the limit or above the remaining
// bytes. `view` is left null.
bool packet_block_entity_view_header_read(NetBuffer *buffer, PacketBlockEntityView *view);
// The header and the view bytes; the reader points `view` into the payload.
bool packet_block_entity_view_write(NetBuffer *buffer, const PacketBlockEntityView *view);
bool packet_block_entity_view_read(NetBuffer *buffer, PacketBlockEntityView *view);

// BLOCK_ENTITY_INTERACT: i32 x, y, z, u8 action (<= 4), u16 slot, u8 hand
// (0 or 1), u32 count, then, only for action 4, string action name (1..31
// bytes) and string argument (1..191 bytes, a JSON text). Empty or longer
// texts are refused.
struct PacketBlockEntityInteract {
    int32_t x, y, z;
    uint8_t action; // 0 open, 1 close, 2 and 3 slot operations, 4 named action
    uint16_t slot;
    uint8_t hand;
    uint32_t count;
    char action_name[32];
    char argument[192];
    bool operator==(const PacketBlockEntityInteract &) const = default;
};
bool packet_block_entity_interact_write(NetBuffer *buffer, const PacketBlockEntityInteract *interact);
bool packet_block_entity_interact_read(NetBuffer *buffer, PacketBlockEntityInteract *interact);

// MULTIBLOCK_STATE: u16 dimension, i32 x, y, z (master cell), u8 rotation
// (low two bits kept), u8 formed, u8 state, string pattern name (1..127
// bytes; empty or longer names are refused).
struct PacketMultiblockState {
    uint16_t dimension;
    int32_t x, y, z;
    uint8_t rotation; // 0..3
    uint8_t formed;
    uint8_t state;
    char pattern[128];
    bool operator==(const PacketMultiblockState &) const = default;
};
bool packet_multiblock_state_write(NetBuffer *buffer, const PacketMultiblockState *state);
bool packet_multiblock_state_read(NetBuffer *buffer, PacketMultiblockState *state);
