// Packet catalogue, frame and datagram headers, and the session packet bodies.
// Each body is described once (io_* below) and the description drives both
// its writer and its reader (see packet_io.h). Layouts, fields in wire order:
//
//   HANDSHAKE_REQUEST   u32 version | 16 client uuid | str name | str password
//   HANDSHAKE_RESPONSE  u8 status | 16 player uuid | 16 world uuid |
//                       f64 spawn x, y, z | u16 dimension | u32 tick rate |
//                       u64 world tick | u32 session token          (75 bytes)
//   SERVER_STATUS       u8 state | u16 step | u16 step count | f32 progress |
//                       str text | u64 asset hash
//   PING, PONG          u64 value                                     (8 bytes)
//   DISCOVERY_REQUEST   u32 magic "QUAR"                              (4 bytes)
//   DISCOVERY_RESPONSE  u32 magic | u16 port | str name | str description |
//                       str icon | u16 players | u16 max players
//   MESSAGE             u8 kind | str name | str text
//   COMMAND_REQUEST     u32 request id | str text
//   COMMAND_RESPONSE    u32 request id | u8 final | u8 error | u32 n | n bytes
//   COMMAND_MANIFEST    u32 n | n bytes
//   ASSETS_REQUEST      u64 hash | u32 n | n × u64 key
//   ASSETS_MANIFEST     u32 n | n × (str name | u64 key | u32 size |
//                       u32 stored size | u8 compressed) | u32 m | m × u64 key
//   ASSETS_CHUNK        u32 bundle index | u32 offset | u32 n | n bytes
//   ASSETS_END          (empty)
//   PLUGIN_CHANNELS     u16 n | n × (u16 id | str name)
//   PLUGIN              u16 channel id | payload to the end
// (str = u16 byte count and the bytes.)
#include "net/packet.h"

#include <cstring>

#include "net/packet_io.h"
#include "net/packet_world.h"

using packet_io::PacketReader;
using packet_io::PacketWriter;

// -- Catalogue ----------------------------------------------------------------------

namespace {

// Transport masks are kept separately for each direction, so a packet may use TCP one way and
// either transport the other way.
constexpr uint8_t TCP = PACKET_TCP;
constexpr uint8_t UDP = PACKET_UDP;
constexpr uint8_t ANY = PACKET_TCP | PACKET_UDP;
// VAR marks a body whose length is not fixed, so a size check against this entry does not apply.
constexpr int32_t VAR = PACKET_SIZE_VARIABLE;

// S, C and B fill type, name, direction, to-server mask, to-client mask and size. For a one-way
// packet the unused direction gets mask 0, so no transport is valid for it.
constexpr PacketInfo S(uint16_t type, const char *name, uint8_t transport, int32_t size) {
    return {type, name, PACKET_TO_SERVER, transport, 0, size};
}
constexpr PacketInfo C(uint16_t type, const char *name, uint8_t transport, int32_t size) {
    return {type, name, PACKET_TO_CLIENT, 0, transport, size};
}
constexpr PacketInfo B(uint16_t type, const char *name, uint8_t to_server, uint8_t to_client, int32_t size) {
    return {type, name, PACKET_BOTH, to_server, to_client, size};
}

// Types 1..51 by index type - 1; 100 and 101 after them.
constexpr PacketInfo CATALOGUE[] = {
    S(PACKET_HANDSHAKE_REQUEST, "HANDSHAKE_REQUEST", TCP, VAR),
    C(PACKET_HANDSHAKE_RESPONSE, "HANDSHAKE_RESPONSE", TCP, (int32_t)PACKET_HANDSHAKE_RESPONSE_SIZE),
    C(PACKET_REGISTRY_SYNC, "REGISTRY_SYNC", TCP, VAR),
    S(PACKET_ASSETS_REQUEST, "ASSETS_REQUEST", TCP, VAR),
    C(PACKET_ASSETS_MANIFEST, "ASSETS_MANIFEST", TCP, VAR),
    S(PACKET_PING, "PING", ANY, (int32_t)PACKET_PING_SIZE),
    C(PACKET_PONG, "PONG", ANY, (int32_t)PACKET_PING_SIZE),
    S(PACKET_CHUNK_REQUEST, "CHUNK_REQUEST", TCP, (int32_t)PACKET_CHUNK_REQUEST_SIZE),
    C(PACKET_CHUNK_DATA, "CHUNK_DATA", TCP, VAR),
    S(PACKET_COMMAND_REQUEST, "COMMAND_REQUEST", TCP, VAR),
    C(PACKET_COMMAND_RESPONSE, "COMMAND_RESPONSE", TCP, VAR),
    B(PACKET_MESSAGE, "MESSAGE", TCP, TCP, VAR),
    S(PACKET_BLOCK_ACTION, "BLOCK_ACTION", TCP, (int32_t)PACKET_BLOCK_ACTION_SIZE),
    C(PACKET_BLOCK_UPDATE, "BLOCK_UPDATE", TCP, VAR),
    B(PACKET_PLAYER_MOVE, "PLAYER_MOVE", ANY, TCP, (int32_t)PACKET_PLAYER_MOVE_SIZE),
    C(PACKET_PLAYER_STATE, "PLAYER_STATE", UDP, (int32_t)PACKET_PLAYER_STATE_SIZE),
    C(PACKET_PLAYER_JOIN, "PLAYER_JOIN", TCP, VAR),
    C(PACKET_PLAYER_LEAVE, "PLAYER_LEAVE", TCP, (int32_t)PACKET_PLAYER_LEAVE_SIZE),
    C(PACKET_WORLD_TIME, "WORLD_TIME", TCP, (int32_t)PACKET_WORLD_TIME_SIZE),
    B(PACKET_GODMODE, "GODMODE", TCP, TCP, (int32_t)PACKET_GODMODE_SIZE),
    S(PACKET_BLOCK_PHYSICS_QUERY, "BLOCK_PHYSICS_QUERY", TCP, (int32_t)PACKET_BLOCK_PHYSICS_QUERY_SIZE),
    C(PACKET_BLOCK_PHYSICS_RESPONSE, "BLOCK_PHYSICS_RESPONSE", TCP, (int32_t)PACKET_BLOCK_PHYSICS_RESPONSE_SIZE),
    C(PACKET_SERVER_STATUS, "SERVER_STATUS", TCP, VAR),
    C(PACKET_ASSETS_CHUNK, "ASSETS_CHUNK", TCP, VAR),
    C(PACKET_ASSETS_END, "ASSETS_END", TCP, 0),
    B(PACKET_PLAYER_RENAME, "PLAYER_RENAME", TCP, TCP, VAR),
    C(PACKET_COMMAND_MANIFEST, "COMMAND_MANIFEST", TCP, VAR),
    S(PACKET_LAYER_ACTION, "LAYER_ACTION", TCP, (int32_t)PACKET_LAYER_ACTION_SIZE),
    C(PACKET_PLAYER_INVENTORY, "PLAYER_INVENTORY", TCP, VAR),
    S(PACKET_ITEM_USE, "ITEM_USE", TCP, (int32_t)PACKET_ITEM_USE_SIZE),
    S(PACKET_ITEM_PLACE, "ITEM_PLACE", TCP, (int32_t)PACKET_ITEM_PLACE_SIZE),
    C(PACKET_ITEM_SPAWN, "ITEM_SPAWN", TCP, (int32_t)PACKET_ITEM_SPAWN_SIZE),
    C(PACKET_ITEM_DESPAWN, "ITEM_DESPAWN", TCP, (int32_t)PACKET_ITEM_DESPAWN_SIZE),
    S(PACKET_ITEM_PICKUP, "ITEM_PICKUP", TCP, (int32_t)PACKET_ITEM_PICKUP_SIZE),
    S(PACKET_INVENTORY_SET, "INVENTORY_SET", TCP, VAR),
    S(PACKET_HEIGHT_REGION_REQUEST, "HEIGHT_REGION_REQUEST", TCP, (int32_t)PACKET_HEIGHT_REGION_REQUEST_SIZE),
    C(PACKET_HEIGHT_REGION_DATA, "HEIGHT_REGION_DATA", TCP, (int32_t)PACKET_HEIGHT_REGION_DATA_SIZE),
    C(PACKET_CLIMATE_CELLS, "CLIMATE_CELLS", TCP, (int32_t)PACKET_CLIMATE_CELLS_SIZE),
    C(PACKET_WEATHER_STATE, "WEATHER_STATE", TCP, VAR),
    C(PACKET_WEATHER_EVENT, "WEATHER_EVENT", TCP, (int32_t)PACKET_WEATHER_EVENT_SIZE),
    C(PACKET_WIND_OVERRIDE, "WIND_OVERRIDE", TCP, (int32_t)PACKET_WIND_OVERRIDE_SIZE),
    C(PACKET_ATMOSPHERE_STATE, "ATMOSPHERE_STATE", TCP, (int32_t)PACKET_ATMOSPHERE_STATE_SIZE),
    C(PACKET_DIMENSION_INFO, "DIMENSION_INFO", TCP, (int32_t)PACKET_DIMENSION_INFO_SIZE),
    C(PACKET_PLAYER_ACTION, "PLAYER_ACTION", TCP, (int32_t)PACKET_PLAYER_ACTION_SIZE),
    C(PACKET_BLOCK_UPDATE_BATCH, "BLOCK_UPDATE_BATCH", TCP, VAR),
    C(PACKET_ITEM_SPAWN_BATCH, "ITEM_SPAWN_BATCH", TCP, VAR),
    C(PACKET_BLOCK_ENTITY_VIEW, "BLOCK_ENTITY_VIEW", TCP, VAR),
    S(PACKET_BLOCK_ENTITY_INTERACT, "BLOCK_ENTITY_INTERACT", TCP, VAR),
    C(PACKET_MULTIBLOCK_STATE, "MULTIBLOCK_STATE", TCP, VAR),
    C(PACKET_PLUGIN_CHANNELS, "PLUGIN_CHANNELS", TCP, VAR),
    B(PACKET_PLUGIN, "PLUGIN", ANY, ANY, VAR),
    S(PACKET_DISCOVERY_REQUEST, "DISCOVERY_REQUEST", UDP, (int32_t)PACKET_DISCOVERY_REQUEST_SIZE),
    C(PACKET_DISCOVERY_RESPONSE, "DISCOVERY_RESPONSE", UDP, VAR),
};
constexpr size_t CATALOGUE_COUNT = sizeof CATALOGUE / sizeof CATALOGUE[0];
// This is both the highest low type and the index of the first discovery entry (51), because low
// types occupy indices 0..50.
constexpr size_t CATALOGUE_LOW = PACKET_PLUGIN; // types 1..51

// This runs at compile time. Entry i must hold type i + 1, and the two discovery types must fill
// exactly the last two slots, so an entry inserted out of order breaks the build and not the
// lookups.
constexpr bool catalogue_in_order() {
    for (size_t i = 0; i < CATALOGUE_LOW; i++)
        if (CATALOGUE[i].type != i + 1) return false;
    return CATALOGUE[CATALOGUE_LOW].type == PACKET_DISCOVERY_REQUEST &&
           CATALOGUE[CATALOGUE_LOW + 1].type == PACKET_DISCOVERY_RESPONSE && CATALOGUE_COUNT == CATALOGUE_LOW + 2;
}
static_assert(catalogue_in_order(), "the catalogue is indexed by type");

} // namespace

// This is a constant-time lookup. For example, type 12 gives CATALOGUE[11] (MESSAGE), and
// DISCOVERY_RESPONSE gives CATALOGUE[51 + 1]. Type 0 and every type between the two ranges or
// above them give null.
const PacketInfo *packet_info(uint16_t type) {
    if (type >= 1 && type <= CATALOGUE_LOW) return &CATALOGUE[type - 1];
    if (type == PACKET_DISCOVERY_REQUEST || type == PACKET_DISCOVERY_RESPONSE)
        return &CATALOGUE[CATALOGUE_LOW + (type - PACKET_DISCOVERY_REQUEST)];
    return nullptr;
}

const char *packet_type_name(uint16_t type) {
    const PacketInfo *info = packet_info(type);
    // The result is never null, so it can be handed straight to a log format.
    return info ? info->name : "UNKNOWN";
}

// -- Frames and datagrams -----------------------------------------------------------

bool packet_frame_header_write(uint8_t bytes[PACKET_FRAME_HEADER_SIZE], uint32_t length, uint16_t type) {
    // An oversize length is refused before anything is written. The final buffer check confirms
    // that the u32 length and the u16 type both fit the header bytes.
    if (!bytes || length > PACKET_FRAME_PAYLOAD_MAX) return false;
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, PACKET_FRAME_HEADER_SIZE);
    net_buffer_write_u32(&buffer, length);
    net_buffer_write_u16(&buffer, type);
    return net_buffer_ok(&buffer);
}

bool packet_frame_header_read(const uint8_t bytes[PACKET_FRAME_HEADER_SIZE], uint32_t *length, uint16_t *type) {
    NetBuffer buffer;
    // A null header becomes an empty buffer, so both reads fail and the function returns false
    // without touching memory.
    net_buffer_read_init(&buffer, bytes, bytes ? PACKET_FRAME_HEADER_SIZE : 0);
    uint32_t n = net_buffer_read_u32(&buffer);
    uint16_t t = net_buffer_read_u16(&buffer);
    // The outputs are assigned even when the read failed or the length is too large, so callers
    // must test the result before using them.
    if (length) *length = n;
    if (type) *type = t;
    // A header whose length exceeds the frame payload maximum is reported as bad, although *length
    // still receives that value.
    return net_buffer_ok(&buffer) && n <= PACKET_FRAME_PAYLOAD_MAX;
}

bool packet_datagram_has_token(uint16_t type) {
    // Only these three types carry the session token, and only when the client sends them.
    return type == PACKET_PING || type == PACKET_PLAYER_MOVE || type == PACKET_PLUGIN;
}

template <class IO, class P> static void io_datagram_header(IO &io, P &p, bool from_client) {
    // On reading, the buffer's capacity is the whole datagram, so a datagram larger than the
    // maximum is rejected before any field is used.
    if constexpr (IO::reading) io.require(io.buffer->capacity <= PACKET_DATAGRAM_MAX);
    io.u16(p.type);
    // Writer and reader must pass the same from_client value. Otherwise the token's four bytes
    // would be taken as body or dropped from it.
    if (from_client && packet_datagram_has_token(p.type)) io.u32(p.token);
}

bool packet_datagram_header_write(NetBuffer *buffer, const PacketDatagramHeader *header, bool from_client) {
    return packet_io::write(buffer, header, [&](auto &io, auto &p) { io_datagram_header(io, p, from_client); });
}

bool packet_datagram_header_read(NetBuffer *buffer, PacketDatagramHeader *header, bool from_client) {
    return packet_io::read(buffer, header, [&](auto &io, auto &p) { io_datagram_header(io, p, from_client); });
}

// This overwrites a u16 count that was already written at offset, once the number of entries is
// known. It works only on a healthy writing buffer with both bytes already behind position.
bool packet_batch_count_patch(NetBuffer *buffer, size_t offset, uint16_t count) {
    if (!net_buffer_ok(buffer) || !buffer->writing || !buffer->data || offset > buffer->position ||
        buffer->position - offset < 2)
        return false;
    // The low byte goes first. For example, count 300 is stored as 0x2C and then 0x01, which must
    // match how the placeholder count was written.
    buffer->data[offset] = (uint8_t)count;
    buffer->data[offset + 1] = (uint8_t)(count >> 8);
    return true;
}

// -- Handshake, status, ping, discovery ------------------------------------------------

template <class IO, class P> static void io_handshake_request(IO &io, P &p) {
    io.u32(p.protocol_version);
    // The uuid is written as its raw fixed-size bytes, with no length prefix.
    io.raw(p.client_uuid);
    io.str(p.name);
    io.str(p.password);
}
PACKET_IO_PAIR(handshake_request, PacketHandshakeRequest, io_handshake_request)

template <class IO, class P> static void io_handshake_response(IO &io, P &p) {
    // The encoding is a fixed 75 bytes: 1 + 16 + 16 + 3 × 8 + 2 + 4 + 8 + 4, which matches
    // PACKET_HANDSHAKE_RESPONSE_SIZE in the catalogue.
    io.u8(p.status);
    io.raw(p.player_uuid);
    io.raw(p.world_uuid);
    io.position(p.spawn_x);
    io.position(p.spawn_y);
    io.position(p.spawn_z);
    io.u16(p.dimension);
    io.u32(p.tick_rate);
    io.u64(p.world_tick);
    io.u32(p.session_token);
}
PACKET_IO_PAIR(handshake_response, PacketHandshakeResponse, io_handshake_response)

template <class IO, class P> static void io_server_status(IO &io, P &p) {
    io.u8(p.state);
    io.u16(p.step);
    io.u16(p.step_count);
    io.f32(p.progress);
    io.str(p.text);
    io.u64(p.asset_hash);
}
PACKET_IO_PAIR(server_status, PacketServerStatus, io_server_status)

template <class IO, class P> static void io_ping(IO &io, P &p) { io.u64(p.value); }
PACKET_IO_PAIR(ping, PacketPing, io_ping)

template <class IO, class P> static void io_discovery_request(IO &io, P &p) {
    io.u32(p.magic);
    // The magic is checked on both paths, so a request carrying any other value fails as a whole.
    io.require(p.magic == PACKET_DISCOVERY_MAGIC);
}
PACKET_IO_PAIR(discovery_request, PacketDiscoveryRequest, io_discovery_request)

template <class IO, class P> static void io_discovery_response(IO &io, P &p) {
    io.u32(p.magic);
    io.require(p.magic == PACKET_DISCOVERY_MAGIC); // nothing more is read past a wrong magic
    io.u16(p.port);
    io.str(p.name);
    io.str(p.description);
    io.str(p.icon);
    io.u16(p.players);
    io.u16(p.max_players);
}
PACKET_IO_PAIR(discovery_response, PacketDiscoveryResponse, io_discovery_response)

// -- Chat and remote commands ---------------------------------------------------------

template <class IO, class P> static void io_message(IO &io, P &p) {
    io.u8(p.kind);
    io.str(p.name);
    io.str(p.text);
}
PACKET_IO_PAIR(message, PacketMessage, io_message)

template <class IO, class P> static void io_command_request(IO &io, P &p) {
    io.u32(p.request_id);
    io.str(p.text);
}
PACKET_IO_PAIR(command_request, PacketCommandRequest, io_command_request)

template <class IO, class P> static void io_command_response(IO &io, P &p) {
    io.u32(p.request_id);
    io.u8(p.final);
    io.u8(p.error);
    // The text is a u32 byte count and then the bytes, capped at PACKET_COMMAND_TEXT_MAX. Unlike
    // str's u16 count, this lets a response exceed 65535 bytes.
    io.blob32(p.text, PACKET_COMMAND_TEXT_MAX);
}

bool packet_command_response_write(NetBuffer *buffer, const PacketCommandResponse *response) {
    return packet_io::write(buffer, response, [](auto &io, auto &p) { io_command_response(io, p); });
}

bool packet_command_response_read_alloc(NetBuffer *buffer, PacketCommandResponse *response) {
    return packet_io::read(buffer, response, [](auto &io, auto &p) { io_command_response(io, p); });
}

void packet_command_response_free(PacketCommandResponse *response) {
    // The struct is reset by assigning a value-initialised one, which replaces whatever the
    // members held. A null pointer is ignored.
    if (response) *response = PacketCommandResponse{};
}

template <class IO, class P> static void io_command_manifest(IO &io, P &p) {
    io.blob32(p.text, PACKET_COMMAND_TEXT_MAX);
}

bool packet_command_manifest_write(NetBuffer *buffer, const PacketCommandManifest *manifest) {
    return packet_io::write(buffer, manifest, [](auto &io, auto &p) { io_command_manifest(io, p); });
}

bool packet_command_manifest_read_alloc(NetBuffer *buffer, PacketCommandManifest *manifest) {
    return packet_io::read(buffer, manifest, [](auto &io, auto &p) { io_command_manifest(io, p); });
}

void packet_command_manifest_free(PacketCommandManifest *manifest) {
    if (manifest) *manifest = PacketCommandManifest{};
}

// -- Asset sync -----------------------------------------------------------------------

// Smallest encoded bundle entry: empty name (2), key, size, stored size, flag.
constexpr size_t BUNDLE_ENTRY_MIN = 2 + 8 + 4 + 4 + 1;
// The 19 is the sum given in the comment above; the manifest cap below divides by it.
static_assert(BUNDLE_ENTRY_MIN == 19);

template <class IO, class K> static void io_key(IO &io, K &key) { io.u64(key); }

template <class IO, class P> static void io_assets_request(IO &io, P &p) {
    io.u64(p.asset_hash);
    // The count cap is the number of 8-byte keys that one frame payload could hold, and 8 is the
    // encoded size of each key.
    packet_io::vector<IO, uint32_t>(io, p.bundle_keys, PACKET_FRAME_PAYLOAD_MAX / 8, 8,
                                    [](auto &io, auto &key) { io_key(io, key); });
}

bool packet_assets_request_write(NetBuffer *buffer, const PacketAssetsRequest *request) {
    return packet_io::write(buffer, request, [](auto &io, auto &p) { io_assets_request(io, p); });
}

bool packet_assets_request_read_alloc(NetBuffer *buffer, PacketAssetsRequest *request) {
    return packet_io::read(buffer, request, [](auto &io, auto &p) { io_assets_request(io, p); });
}

void packet_assets_request_free(PacketAssetsRequest *request) {
    if (request) *request = PacketAssetsRequest{};
}

template <class IO, class P> static void io_asset_bundle(IO &io, P &p) {
    // The name is bounded by PACKET_ASSET_BUNDLE_NAME_MAX on both paths, not only by str's u16
    // count.
    io.text(p.name, PACKET_ASSET_BUNDLE_NAME_MAX);
    io.u64(p.key);
    io.u32(p.size);
    io.u32(p.stored_size);
    io.u8(p.compressed);
}

template <class IO, class P> static void io_assets_manifest(IO &io, P &p) {
    // No entry can be shorter than BUNDLE_ENTRY_MIN, so a payload holds at most
    // PACKET_FRAME_PAYLOAD_MAX / 19 entries. Obsolete keys follow as a second list under the same
    // rule as the request's keys.
    packet_io::vector<IO, uint32_t>(io, p.bundles, PACKET_FRAME_PAYLOAD_MAX / BUNDLE_ENTRY_MIN, BUNDLE_ENTRY_MIN,
                                    [](auto &io, auto &bundle) { io_asset_bundle(io, bundle); });
    packet_io::vector<IO, uint32_t>(io, p.obsolete_keys, PACKET_FRAME_PAYLOAD_MAX / 8, 8,
                                    [](auto &io, auto &key) { io_key(io, key); });
}

bool packet_assets_manifest_write(NetBuffer *buffer, const PacketAssetsManifest *manifest) {
    return packet_io::write(buffer, manifest, [](auto &io, auto &p) { io_assets_manifest(io, p); });
}

bool packet_assets_manifest_read_alloc(NetBuffer *buffer, PacketAssetsManifest *manifest) {
    return packet_io::read(buffer, manifest, [](auto &io, auto &p) { io_assets_manifest(io, p); });
}

void packet_assets_manifest_free(PacketAssetsManifest *manifest) {
    if (manifest) *manifest = PacketAssetsManifest{};
}

template <class IO, class P> static void io_asset_chunk(IO &io, P &p, const PacketAssetsManifest &manifest) {
    io.u32(p.bundle_index);
    io.u32(p.offset);
    io.u32(p.length);
    // A chunk is limited by PACKET_ASSETS_CHUNK_MAX on both paths, separately from the bundle
    // bound checked next.
    io.require(p.length <= PACKET_ASSETS_CHUNK_MAX);
    // The index is checked before the bundle is indexed. The sum is taken in 64 bits, so offset
    // 0xFFFFFFF0 with length 0x20 gives 0x100000010 and fails, where in 32 bits it would wrap to
    // 0x10.
    io.require(p.bundle_index < manifest.bundles.size() &&
               (uint64_t)p.offset + p.length <= manifest.bundles[p.bundle_index].stored_size);
    // After any failed check the view is given length 0, so p.length from the wire never sizes it.
    io.view(p.bytes, io.ok() ? p.length : 0);
}

bool packet_asset_chunk_write(NetBuffer *buffer, const PacketAssetChunk *chunk, const PacketAssetsManifest *manifest) {
    // With no manifest the chunk is passed on as null, so the result comes from packet_io::write's
    // handling of a null packet.
    if (!manifest) chunk = nullptr;
    return packet_io::write(buffer, chunk, [&](auto &io, auto &p) { io_asset_chunk(io, p, *manifest); });
}

bool packet_asset_chunk_read(NetBuffer *buffer, PacketAssetChunk *chunk, const PacketAssetsManifest *manifest) {
    // A read without a manifest cannot check bounds, so it clears the output and puts the buffer
    // in the failed state, as a bad body would.
    if (!manifest) {
        if (chunk) *chunk = PacketAssetChunk{};
        packet_io::fail(buffer);
        return false;
    }
    return packet_io::read(buffer, chunk, [&](auto &io, auto &p) { io_asset_chunk(io, p, *manifest); });
}

// ASSETS_END has an empty body. Its write and read only confirm that the buffer is healthy and
// going the expected way.
bool packet_assets_end_write(NetBuffer *buffer) { return net_buffer_ok(buffer) && buffer->writing; }

bool packet_assets_end_read(NetBuffer *buffer) { return net_buffer_ok(buffer) && !buffer->writing; }

// -- Plugin channels ------------------------------------------------------------------

template <class IO, class P> static void io_plugin_channel(IO &io, P &p) {
    io.u16(p.id);
    // Wire ids run from 1 to PACKET_PLUGIN_CHANNELS_MAX. Id 0 stays free, since the channels
    // module treats wire id 0 as a channel the peer does not offer.
    io.require(p.id >= 1 && p.id <= PACKET_PLUGIN_CHANNELS_MAX);
    io.str(p.name);
}

template <class IO, class P> static void io_plugin_channels(IO &io, P &p) {
    // Each entry takes at least 4 bytes: a u16 id and the u16 count of an empty name.
    packet_io::list(io, p.count, p.channels, PACKET_PLUGIN_CHANNELS_MAX, 4,
                    [](auto &io, auto &channel) { io_plugin_channel(io, channel); });
    // The writer checks its own count against the maximum. On reading, the cap passed to list
    // applies instead.
    if constexpr (!IO::reading) io.require(p.count <= PACKET_PLUGIN_CHANNELS_MAX);
}
PACKET_IO_PAIR(plugin_channels, PacketPluginChannels, io_plugin_channels)

template <class IO, class P> static void io_plugin(IO &io, P &p, uint32_t payload_max) {
    io.u16(p.channel);
    // On reading the payload runs to the end of the body. The length is clamped to payload_max +
    // 1, so an oversize body still fails the check below while its length fits in u32: with a
    // maximum of 1400 and 2000 bytes left, the length becomes 1401 and the read fails.
    if constexpr (IO::reading) p.length = (uint32_t)std::min<uint64_t>(io.remaining(), (uint64_t)payload_max + 1);
    io.require(p.length <= payload_max);
    // A failed check leaves an empty view, so the payload never covers bytes the check refused.
    io.view(p.payload, io.ok() ? p.length : 0);
}

// The caller gives the payload limit for each call, so one description serves bodies with
// different limits.
bool packet_plugin_write(NetBuffer *buffer, const PacketPlugin *plugin, uint32_t payload_max) {
    return packet_io::write(buffer, plugin, [&](auto &io, auto &p) { io_plugin(io, p, payload_max); });
}

bool packet_plugin_read(NetBuffer *buffer, PacketPlugin *plugin, uint32_t payload_max) {
    return packet_io::read(buffer, plugin, [&](auto &io, auto &p) { io_plugin(io, p, payload_max); });
}
