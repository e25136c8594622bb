// packet: the client protocol's envelope and vocabulary. It owns the 6-byte
// frame header of the TCP stream, the datagram header, the catalogue of packet
// types (name, direction, transport, fixed body size) and the bodies of the
// session packets: handshake, status, ping, discovery, chat, remote commands,
// asset sync and plugin channels. World packet bodies are in packet_world.h.
//
// Every body is written and read through a NetBuffer. Each packet has a writer
// and a reader named after it; both return net_buffer_ok after the last field.
// A writer returns false (and sends nothing worth sending) when its record is
// missing, a value is out of range or the buffer overflowed. A reader zeroes
// its record first and returns false, with the record zeroed again (vectors
// emptied, nothing left allocated), when the body is short, a count or length
// goes beyond its limit or beyond the bytes that have arrived, a float is not
// finite, a coordinate lies beyond the world, or a check named with the packet
// fails. Counts and lengths are bounded before anything is allocated.
//
// Stateless; any thread may call anything with its own buffers and records.
//
// Frame on the TCP stream (6-byte header, then the body):
//   0  u32  payload length, not counting the header (at most 8,388,608)
//   4  u16  packet type
// Datagram (at most 1500 bytes):
//   0  u16  packet type
//   2  u32  session token: only in a PING, PLAYER_MOVE or PLUGIN sent by a
//           client for its session; server datagrams carry none
//   .. body
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/buffer.h"

// -- Catalogue --------------------------------------------------------------------

enum PacketType : uint16_t {
    PACKET_HANDSHAKE_REQUEST = 1,
    PACKET_HANDSHAKE_RESPONSE = 2,
    PACKET_REGISTRY_SYNC = 3,
    PACKET_ASSETS_REQUEST = 4,
    PACKET_ASSETS_MANIFEST = 5,
    PACKET_PING = 6,
    PACKET_PONG = 7,
    PACKET_CHUNK_REQUEST = 8,
    PACKET_CHUNK_DATA = 9,
    PACKET_COMMAND_REQUEST = 10,
    PACKET_COMMAND_RESPONSE = 11,
    PACKET_MESSAGE = 12,
    PACKET_BLOCK_ACTION = 13,
    PACKET_BLOCK_UPDATE = 14,
    PACKET_PLAYER_MOVE = 15,
    PACKET_PLAYER_STATE = 16,
    PACKET_PLAYER_JOIN = 17,
    PACKET_PLAYER_LEAVE = 18,
    PACKET_WORLD_TIME = 19,
    PACKET_GODMODE = 20,
    PACKET_BLOCK_PHYSICS_QUERY = 21,
    PACKET_BLOCK_PHYSICS_RESPONSE = 22,
    PACKET_SERVER_STATUS = 23,
    PACKET_ASSETS_CHUNK = 24,
    PACKET_ASSETS_END = 25,
    PACKET_PLAYER_RENAME = 26,
    PACKET_COMMAND_MANIFEST = 27,
    PACKET_LAYER_ACTION = 28,
    PACKET_PLAYER_INVENTORY = 29,
    PACKET_ITEM_USE = 30,
    PACKET_ITEM_PLACE = 31,
    PACKET_ITEM_SPAWN = 32,
    PACKET_ITEM_DESPAWN = 33,
    PACKET_ITEM_PICKUP = 34,
    PACKET_INVENTORY_SET = 35,
    PACKET_HEIGHT_REGION_REQUEST = 36,
    PACKET_HEIGHT_REGION_DATA = 37,
    PACKET_CLIMATE_CELLS = 38,
    PACKET_WEATHER_STATE = 39,
    PACKET_WEATHER_EVENT = 40,
    PACKET_WIND_OVERRIDE = 41,
    PACKET_ATMOSPHERE_STATE = 42,
    PACKET_DIMENSION_INFO = 43,
    PACKET_PLAYER_ACTION = 44,
    PACKET_BLOCK_UPDATE_BATCH = 45,
    PACKET_ITEM_SPAWN_BATCH = 46,
    PACKET_BLOCK_ENTITY_VIEW = 47,
    PACKET_BLOCK_ENTITY_INTERACT = 48,
    PACKET_MULTIBLOCK_STATE = 49,
    PACKET_PLUGIN_CHANNELS = 50,
    PACKET_PLUGIN = 51,
    PACKET_DISCOVERY_REQUEST = 100,
    PACKET_DISCOVERY_RESPONSE = 101,
};

// Who sends a packet.
enum PacketDirection : uint8_t {
    PACKET_TO_SERVER = 1, // sent by clients
    PACKET_TO_CLIENT = 2, // sent by the server
    PACKET_BOTH = 3,
};

// Transport bits.
enum PacketTransport : uint8_t {
    PACKET_TCP = 1, // a frame on the stream
    PACKET_UDP = 2, // a datagram
};

// Body size of a packet whose body has no fixed size.
constexpr int32_t PACKET_SIZE_VARIABLE = -1;

// One catalogue entry. `to_server` and `to_client` are the transports a packet
// travels by in each direction (0 when it never travels that way); a PONG
// uses the transport its PING came by.
struct PacketInfo {
    uint16_t type;
    const char *name;
    uint8_t direction;  // PacketDirection
    uint8_t to_server;  // PacketTransport bits
    uint8_t to_client;  // PacketTransport bits
    int32_t fixed_size; // body bytes, or PACKET_SIZE_VARIABLE
};

// The catalogue entry of `type`, or null for an unassigned number (0, 52..99,
// above 101).
const PacketInfo *packet_info(uint16_t type);
// The packet's name as in the catalogue ("HANDSHAKE_REQUEST", ...), or
// "UNKNOWN" for an unassigned number. Never null; static storage.
const char *packet_type_name(uint16_t type);

// -- Limits -------------------------------------------------------------------------

constexpr uint32_t PACKET_PROTOCOL_VERSION = 48;
constexpr size_t PACKET_FRAME_HEADER_SIZE = 6;
constexpr uint32_t PACKET_FRAME_PAYLOAD_MAX = 0x800000; // 8,388,608
constexpr size_t PACKET_DATAGRAM_MAX = 1500;
constexpr size_t PACKET_DATAGRAM_BODY_MAX = PACKET_DATAGRAM_MAX - 2;
// "QUAR" from the most significant byte down: on the wire R, A, U, Q.
constexpr uint32_t PACKET_DISCOVERY_MAGIC = 0x51554152u;
// Longest text of a COMMAND_RESPONSE or COMMAND_MANIFEST.
constexpr uint32_t PACKET_COMMAND_TEXT_MAX = 8388608;
// Longest piece of a bundle in one ASSETS_CHUNK.
constexpr uint32_t PACKET_ASSETS_CHUNK_MAX = 1048576;
// Longest payload behind the channel id of a PLUGIN frame or datagram.
constexpr uint32_t PACKET_PLUGIN_RELIABLE_MAX = 8388606;
constexpr uint32_t PACKET_PLUGIN_DATAGRAM_MAX = 1400;
// Channel slots of the PLUGIN_CHANNELS table (ids 1..64).
constexpr uint16_t PACKET_PLUGIN_CHANNELS_MAX = 64;

// Magnitude limits of coordinates in packets: cells and player positions stay
// within ±2^30; chunk, height-region and climate-cell coordinates within
// ±2^24 (64 cells each); climate-region coordinates within ±2^19 (2048 cells).
constexpr int32_t PACKET_COORD_MAX = 1 << 30;
constexpr int32_t PACKET_CHUNK_COORD_MAX = 1 << 24;
constexpr int32_t PACKET_CLIMATE_REGION_COORD_MAX = 1 << 19;

// Initial size and attempt count of packet_write_grow (4096 · 2^11 = 8 MiB).
constexpr size_t PACKET_GROW_INITIAL = 4096;
constexpr int PACKET_GROW_ATTEMPTS = 12;

// -- Frames and datagrams -----------------------------------------------------------

// Writes the 6-byte frame header of a `length`-byte payload of `type` into
// `bytes`. False, writing nothing, when length exceeds PACKET_FRAME_PAYLOAD_MAX.
bool packet_frame_header_write(uint8_t bytes[PACKET_FRAME_HEADER_SIZE], uint32_t length, uint16_t type);
// Decodes a frame header; *length and *type are always filled (either may be
// null). False when the length exceeds PACKET_FRAME_PAYLOAD_MAX (the frame is
// then not to be received).
bool packet_frame_header_read(const uint8_t bytes[PACKET_FRAME_HEADER_SIZE], uint32_t *length, uint16_t *type);

// True for the types whose client datagrams carry the session token: PING,
// PLAYER_MOVE and PLUGIN.
bool packet_datagram_has_token(uint16_t type);

struct PacketDatagramHeader {
    uint16_t type;
    uint32_t token; // 0 unless from a client and packet_datagram_has_token(type)
    bool operator==(const PacketDatagramHeader &) const = default;
};

// Writes the datagram header: the type, then, when `from_client` and the type
// carries one, the token. The body follows in the same buffer.
bool packet_datagram_header_write(NetBuffer *buffer, const PacketDatagramHeader *header, bool from_client);
// Reads the datagram header from a buffer opened over the whole datagram,
// leaving the cursor at the body. False for a datagram above 1500 bytes or
// too short for its header.
bool packet_datagram_header_read(NetBuffer *buffer, PacketDatagramHeader *header, bool from_client);

// Writes an unbounded body (asset manifest, registry sync): calls
// `write(NetBuffer *)` -> bool on a buffer of PACKET_GROW_INITIAL bytes,
// doubling it after each failure, at most PACKET_GROW_ATTEMPTS attempts. On
// success `out` holds exactly the body; on failure it is empty and the result
// false.
template <class F> bool packet_write_grow(std::vector<uint8_t> &out, F &&write) {
    size_t capacity = PACKET_GROW_INITIAL;
    for (int attempt = 0; attempt < PACKET_GROW_ATTEMPTS; attempt++, capacity *= 2) {
        out.resize(capacity);
        NetBuffer buffer;
        net_buffer_write_init(&buffer, out.data(), out.size());
        if (write(&buffer) && net_buffer_ok(&buffer)) {
            out.resize(buffer.position);
            return true;
        }
    }
    out.clear();
    out.shrink_to_fit();
    return false;
}

// Stores `count` as the u16 at `offset` of the bytes already written to a
// writing buffer (the count of a batch whose bodies were appended one by one).
// The cursor does not move. False when those two bytes were not written yet.
bool packet_batch_count_patch(NetBuffer *buffer, size_t offset, uint16_t count);

// -- Session packets ------------------------------------------------------------------
// Strings shown as char[n + 1] are "strings ≤ n": a reader keeps the first n
// bytes of a longer text and always terminates; a writer sends the text up to
// the first zero.

// HANDSHAKE_REQUEST: u32 protocol version, 16 bytes client uuid, string name,
// string password.
struct PacketHandshakeRequest {
    uint32_t protocol_version; // PACKET_PROTOCOL_VERSION
    uint8_t client_uuid[16];   // the client installation's uuid
    char name[64];             // requested player name
    char password[128];        // server password, empty when none
    bool operator==(const PacketHandshakeRequest &) const = default;
};
bool packet_handshake_request_write(NetBuffer *buffer, const PacketHandshakeRequest *request);
bool packet_handshake_request_read(NetBuffer *buffer, PacketHandshakeRequest *request);

enum PacketHandshakeStatus : uint8_t {
    PACKET_HANDSHAKE_ACCEPTED = 0,
    PACKET_HANDSHAKE_BAD_VERSION = 1,
    PACKET_HANDSHAKE_SERVER_FULL = 2,
    PACKET_HANDSHAKE_BANNED = 3,
    PACKET_HANDSHAKE_NOT_WHITELISTED = 4,
    PACKET_HANDSHAKE_BAD_PASSWORD = 5,
};

// HANDSHAKE_RESPONSE, 75 bytes: u8 status, 16 player uuid, 16 world uuid,
// 3 × double spawn, u16 dimension, u32 tick rate, u64 world tick, u32 token.
struct PacketHandshakeResponse {
    uint8_t status;          // PacketHandshakeStatus
    uint8_t player_uuid[16]; // all zero when rejected
    uint8_t world_uuid[16];
    double spawn_x, spawn_y, spawn_z; // finite, within ±2^30
    uint16_t dimension;
    uint32_t tick_rate;
    uint64_t world_tick;
    uint32_t session_token; // 0 when rejected
    bool operator==(const PacketHandshakeResponse &) const = default;
};
constexpr size_t PACKET_HANDSHAKE_RESPONSE_SIZE = 75;
bool packet_handshake_response_write(NetBuffer *buffer, const PacketHandshakeResponse *response);
bool packet_handshake_response_read(NetBuffer *buffer, PacketHandshakeResponse *response);

// SERVER_STATUS: u8 state, u16 step, u16 step count, float progress, string
// text, u64 asset hash.
struct PacketServerStatus {
    uint8_t state; // 0 loading at a step, 1 loading with a fraction, 2 ready
    uint16_t step;
    uint16_t step_count;
    float progress; // 0..1, or -1 when there is no fraction (finite)
    char text[128];
    uint64_t asset_hash; // when ready, else 0
    bool operator==(const PacketServerStatus &) const = default;
};
bool packet_server_status_write(NetBuffer *buffer, const PacketServerStatus *status);
bool packet_server_status_read(NetBuffer *buffer, PacketServerStatus *status);

// PING and PONG, 8 bytes: the u64 chosen by the client, echoed unchanged.
struct PacketPing {
    uint64_t value;
    bool operator==(const PacketPing &) const = default;
};
constexpr size_t PACKET_PING_SIZE = 8;
bool packet_ping_write(NetBuffer *buffer, const PacketPing *ping);
bool packet_ping_read(NetBuffer *buffer, PacketPing *ping);

// DISCOVERY_REQUEST, 4 bytes: the magic. Both directions refuse any other value.
struct PacketDiscoveryRequest {
    uint32_t magic; // PACKET_DISCOVERY_MAGIC
    bool operator==(const PacketDiscoveryRequest &) const = default;
};
constexpr size_t PACKET_DISCOVERY_REQUEST_SIZE = 4;
bool packet_discovery_request_write(NetBuffer *buffer, const PacketDiscoveryRequest *request);
bool packet_discovery_request_read(NetBuffer *buffer, PacketDiscoveryRequest *request);

// DISCOVERY_RESPONSE: u32 magic (refused unless it matches, before anything
// else is read), u16 port, strings name, description, icon, u16 players,
// u16 max players.
struct PacketDiscoveryResponse {
    uint32_t magic; // PACKET_DISCOVERY_MAGIC
    uint16_t port;
    char name[64];
    char description[256];
    char icon[256];
    uint16_t players;
    uint16_t max_players;
    bool operator==(const PacketDiscoveryResponse &) const = default;
};
bool packet_discovery_response_write(NetBuffer *buffer, const PacketDiscoveryResponse *response);
bool packet_discovery_response_read(NetBuffer *buffer, PacketDiscoveryResponse *response);

// MESSAGE: u8 kind, string name, string text.
struct PacketMessage {
    uint8_t kind;   // to a client: 0 server message, 1 a player's chat line
    char name[64];  // to a client: speaker; to the server: private recipient
    char text[512]; // may hold colour markup "<c #8f8>...</c>"
    bool operator==(const PacketMessage &) const = default;
};
bool packet_message_write(NetBuffer *buffer, const PacketMessage *message);
bool packet_message_read(NetBuffer *buffer, PacketMessage *message);

// COMMAND_REQUEST: u32 request id, string text (a console line).
struct PacketCommandRequest {
    uint32_t request_id;
    char text[4096];
    bool operator==(const PacketCommandRequest &) const = default;
};
bool packet_command_request_write(NetBuffer *buffer, const PacketCommandRequest *request);
bool packet_command_request_read(NetBuffer *buffer, PacketCommandRequest *request);

// COMMAND_RESPONSE: u32 request id, u8 final, u8 error, u32 text length (at
// most PACKET_COMMAND_TEXT_MAX), the text bytes without terminator.
struct PacketCommandResponse {
    uint32_t request_id;
    uint8_t final; // 1 on the last response to the request
    uint8_t error; // 1 when the text is an error message
    std::string text;
    bool operator==(const PacketCommandResponse &) const = default;
};
bool packet_command_response_write(NetBuffer *buffer, const PacketCommandResponse *response);
// Reads into `response` (its text is allocated only once its length has been
// checked against the limit and the received bytes).
bool packet_command_response_read_alloc(NetBuffer *buffer, PacketCommandResponse *response);
// Releases what a read allocated and zeroes the record.
void packet_command_response_free(PacketCommandResponse *response);

// COMMAND_MANIFEST: u32 length (at most PACKET_COMMAND_TEXT_MAX), then the
// text (a JSON array of commands; empty withdraws them).
struct PacketCommandManifest {
    std::string text;
    bool operator==(const PacketCommandManifest &) const = default;
};
bool packet_command_manifest_write(NetBuffer *buffer, const PacketCommandManifest *manifest);
bool packet_command_manifest_read_alloc(NetBuffer *buffer, PacketCommandManifest *manifest);
void packet_command_manifest_free(PacketCommandManifest *manifest);

// ASSETS_REQUEST: u64 asset hash, u32 bundle count, count × u64 bundle keys.
struct PacketAssetsRequest {
    uint64_t asset_hash; // manifest hash last synced, 0 when none
    std::vector<uint64_t> bundle_keys;
    bool operator==(const PacketAssetsRequest &) const = default;
};
bool packet_assets_request_write(NetBuffer *buffer, const PacketAssetsRequest *request);
// Refuses a count above the remaining bytes / 8 before allocating.
bool packet_assets_request_read_alloc(NetBuffer *buffer, PacketAssetsRequest *request);
void packet_assets_request_free(PacketAssetsRequest *request);

// One bundle of ASSETS_MANIFEST: string name (at most 255 bytes), u64 key,
// u32 size, u32 stored size, u8 compressed; 19 bytes at the least.
struct PacketAssetBundle {
    std::string name; // bundle path, at most 255 bytes (a writer refuses more)
    uint64_t key;
    uint32_t size;        // bytes of the content
    uint32_t stored_size; // bytes streamed
    uint8_t compressed;   // 1 when streamed zstd-compressed
    bool operator==(const PacketAssetBundle &) const = default;
};
constexpr size_t PACKET_ASSET_BUNDLE_NAME_MAX = 255;

// ASSETS_MANIFEST: u32 bundle count, the bundles, u32 obsolete count, count ×
// u64 obsolete keys.
struct PacketAssetsManifest {
    std::vector<PacketAssetBundle> bundles;
    std::vector<uint64_t> obsolete_keys;
    bool operator==(const PacketAssetsManifest &) const = default;
};
bool packet_assets_manifest_write(NetBuffer *buffer, const PacketAssetsManifest *manifest);
// Refuses a bundle count above the remaining bytes / 19 and an obsolete count
// above the remaining bytes / 8 before allocating.
bool packet_assets_manifest_read_alloc(NetBuffer *buffer, PacketAssetsManifest *manifest);
void packet_assets_manifest_free(PacketAssetsManifest *manifest);

// ASSETS_CHUNK: u32 bundle index, u32 offset, u32 length, length bytes.
struct PacketAssetChunk {
    uint32_t bundle_index; // position in the manifest
    uint32_t offset;       // into the bundle's stored bytes
    uint32_t length;       // at most PACKET_ASSETS_CHUNK_MAX
    const uint8_t *bytes;  // reader: points into the received payload
    bool operator==(const PacketAssetChunk &) const = default;
};
// Both refuse a bundle index outside `manifest` and a piece that reaches past
// the bundle's announced stored size (offset + length > stored size).
bool packet_asset_chunk_write(NetBuffer *buffer, const PacketAssetChunk *chunk, const PacketAssetsManifest *manifest);
// Does not copy: chunk->bytes points into the buffer's bytes, which must
// outlive it.
bool packet_asset_chunk_read(NetBuffer *buffer, PacketAssetChunk *chunk, const PacketAssetsManifest *manifest);

// ASSETS_END: empty body. The writer writes nothing; both report the buffer's state.
bool packet_assets_end_write(NetBuffer *buffer);
bool packet_assets_end_read(NetBuffer *buffer);

// PLUGIN_CHANNELS: u16 count (at most 64), then per channel u16 id (1..64)
// and string name.
struct PacketPluginChannel {
    uint16_t id;
    char name[64];
    bool operator==(const PacketPluginChannel &) const = default;
};
struct PacketPluginChannels {
    uint16_t count;
    PacketPluginChannel channels[PACKET_PLUGIN_CHANNELS_MAX];
    bool operator==(const PacketPluginChannels &) const = default;
};
bool packet_plugin_channels_write(NetBuffer *buffer, const PacketPluginChannels *table);
bool packet_plugin_channels_read(NetBuffer *buffer, PacketPluginChannels *table);

// PLUGIN: u16 channel id, then the payload to the end of the frame or
// datagram, at most `payload_max` bytes (PACKET_PLUGIN_RELIABLE_MAX or
// PACKET_PLUGIN_DATAGRAM_MAX). The channel id is not judged here.
struct PacketPlugin {
    uint16_t channel;
    uint32_t length;
    const uint8_t *payload; // reader: points into the received bytes
    bool operator==(const PacketPlugin &) const = default;
};
bool packet_plugin_write(NetBuffer *buffer, const PacketPlugin *plugin, uint32_t payload_max);
bool packet_plugin_read(NetBuffer *buffer, PacketPlugin *plugin, uint32_t payload_max);

// REGISTRY_SYNC: the serialized registry set, as long as the frame; written
// and read by the registry set itself (registries_serialize), with
// packet_write_grow.
