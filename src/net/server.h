// server: the server network. Owns every client connection: one TCP port and
// the UDP port of the same number (plus a discovery socket on 1983 when the
// server listens elsewhere), one worker thread that waits on epoll, accepts
// and hand-shakes clients, reads and dispatches frames, streams asset syncs,
// flushes queued output and expires idle sessions. It keeps each session's
// state (0 connected, 1 handshaken, 2 syncing, 3 in game), position, god mode
// and rate counters, checks that requests are within reach, relays movement
// and chat, and hands every world request to a hook. Log category
// "NetServer"; chat lines "Chat".
//
// Threads: any thread may send, broadcast, query or change a session; those
// calls take the client-table mutex and wake the worker (an eventfd), so
// queued frames leave at once. Hooks run without the mutex held: the
// authenticate, god-mode and rename hooks (which write player records) on
// the network's session job thread, in arrival order; every other hook on
// the worker thread. Only the worker reads sockets and frees connections.
// A background thread compresses the asset bundles once per asset version.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/packet.h"
#include "net/packet_world.h"

struct ServerNetwork;

// -- Records --------------------------------------------------------------------

// The session summary of a connected player: payload of "net:client_connected"
// and "net:client_disconnected" and element of server_network_players_get.
// Layout (160 bytes):
//   0    16  player uuid
//   16   64  name, zero-terminated
//   80   46  remote address text, zero-terminated
//   126   2  remote TCP port
//   128  24  x, y, z (doubles): last accepted position
//   152   2  dimension index
//   154   6  zero padding
struct NetPlayerInfo {
    uint8_t player_uuid[16];
    char name[64];
    char address[46];
    uint16_t port;
    double x, y, z;
    uint16_t dimension;
};
static_assert(sizeof(NetPlayerInfo) == 160);
static_assert(offsetof(NetPlayerInfo, name) == 16);
static_assert(offsetof(NetPlayerInfo, address) == 80);
static_assert(offsetof(NetPlayerInfo, port) == 126);
static_assert(offsetof(NetPlayerInfo, x) == 128);
static_assert(offsetof(NetPlayerInfo, dimension) == 152);

// What the authenticate hook is told about a joining client. Name and texts
// are already free of control characters.
struct NetSessionInfo {
    uint8_t client_uuid[16]; // from the handshake
    char name[64];
    char address[46];
    char password[128]; // never log it
};

// Filled by the authenticate hook (cleared before the call).
struct SpawnAnswer {
    bool valid; // position and dimension given
    double x, y, z;
    uint16_t dimension;
    bool godmode;
};

// -- Hooks ------------------------------------------------------------------------
// Every hook is optional; `user` is passed last. They run without the
// client-table mutex (threads: see above). A missing world hook means the
// request is dropped after its checks; a missing authenticate hook admits
// everyone under the client uuid; a missing god-mode hook answers off.

// Returns the handshake status (0 accepts, 3 banned, 4 refused, 5 password).
// `player_uuid` holds the client uuid on entry and gets the player's uuid.
using NetAuthenticateFn = uint8_t (*)(const NetSessionInfo *session, uint8_t player_uuid[16], SpawnAnswer *spawn,
                                      void *user);
using NetChunkRequestFn = void (*)(const uint8_t player[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                   void *user);
using NetHeightRequestFn = void (*)(const uint8_t player[16], uint16_t dimension, int32_t region_x, int32_t region_z,
                                    void *user);
// May change the move (a corrected position); false rejects it.
using NetMoveValidateFn = bool (*)(const uint8_t player[16], PacketPlayerMove *move, void *user);
using NetBlockActionFn = void (*)(const uint8_t player[16], uint16_t dimension, const PacketBlockAction *action,
                                  bool godmode, void *user);
using NetLayerActionFn = void (*)(const uint8_t player[16], uint16_t dimension, const PacketLayerAction *action,
                                  bool godmode, void *user);
using NetItemUseFn = void (*)(const uint8_t player[16], uint16_t dimension, const PacketItemUse *use, bool godmode,
                              const double position[3], void *user);
using NetItemPlaceFn = void (*)(const uint8_t player[16], uint16_t dimension, const PacketItemPlace *place,
                                bool godmode, void *user);
using NetItemPickupFn = void (*)(const uint8_t player[16], uint16_t dimension, uint32_t entity_id, bool flag,
                                 uint32_t count, void *user);
using NetInventorySetFn = void (*)(const uint8_t player[16], const char *slot, const char *item, uint32_t count,
                                   void *user);
using NetBlockEntityInteractFn = void (*)(const uint8_t player[16], uint16_t dimension,
                                          const PacketBlockEntityInteract *interact, bool godmode, void *user);
// Returns the god-mode state that results.
using NetGodmodeFn = bool (*)(const uint8_t player[16], const char *name, bool requested, bool current, void *user);
// Returns whether the rename is allowed (and persisted).
using NetRenameFn = bool (*)(const uint8_t player[16], const char *new_name, void *user);
using NetPhysicsQueryFn = void (*)(const uint8_t player[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                   void *user);
using NetCommandRequestFn = void (*)(const uint8_t player[16], const char *name, uint32_t request_id,
                                     const char *text, void *user);
using NetPlayerReadyFn = void (*)(const uint8_t player[16], void *user);
// Prints one line for the operator (the text console); control characters
// are already removed.
using NetConsolePrintFn = void (*)(const char *line, void *user);

template <class F> struct NetHook {
    F fn = nullptr;
    void *user = nullptr;
};

// The hook table, in the order the entry point connects it.
struct ServerNetworkHooks {
    NetHook<NetAuthenticateFn> authenticate;
    NetHook<NetChunkRequestFn> chunk_request;
    NetHook<NetHeightRequestFn> height_request;
    NetHook<NetMoveValidateFn> move_validate;
    NetHook<NetBlockActionFn> block_action;
    NetHook<NetLayerActionFn> layer_action;
    NetHook<NetItemUseFn> item_use;
    NetHook<NetItemPlaceFn> item_place;
    NetHook<NetItemPickupFn> item_pickup;
    NetHook<NetInventorySetFn> inventory_set;
    NetHook<NetBlockEntityInteractFn> block_entity_interact;
    NetHook<NetGodmodeFn> godmode;
    NetHook<NetRenameFn> rename;
    NetHook<NetPhysicsQueryFn> physics_query;
    NetHook<NetCommandRequestFn> command_request;
    NetHook<NetPlayerReadyFn> player_ready;
    NetHook<NetConsolePrintFn> console_print;
};

// Copied by server_network_create.
struct ServerNetworkConfig {
    uint16_t port;         // TCP and UDP; 0 means 1983
    char bind_address[46]; // empty binds every address
    char name[64];         // discovery
    char description[256];
    char icon[256];
    uint16_t max_players; // handshaken sessions; 0 means 16
    bool discoverable;
    uint32_t tick_rate; // sent in handshake responses
    ServerNetworkHooks hooks;
    double spawn_x, spawn_y, spawn_z; // when the authenticate hook gives none
    uint16_t spawn_dimension;
    uint8_t world_uuid[16];
};

constexpr uint16_t SERVER_NETWORK_DEFAULT_PORT = 1983;

// -- Lifecycle ------------------------------------------------------------------------

// Binds the ports, starts the worker and installs the plugin channel
// transport. Null (error logged) when a port cannot be bound or the worker
// cannot start.
ServerNetwork *server_network_create(const ServerNetworkConfig *config);
// Stops the worker and closes every connection without notifications.
void server_network_destroy(ServerNetwork *network);
// The TCP (and UDP) port the network listens on.
uint16_t server_network_port_get(const ServerNetwork *network);

// Replaces the hook table (world services plug in after creation). Returns
// once no hook call from the previous table is running, unless called from a
// hook. `hooks_get` copies the current table.
void server_network_hooks_set(ServerNetwork *network, const ServerNetworkHooks *hooks);
void server_network_hooks_get(ServerNetwork *network, ServerNetworkHooks *out);

// -- Sending (any thread; false when nothing was queued) -------------------------------

// One frame to the handshaken connection of that player.
bool server_network_send_reliable(ServerNetwork *network, const uint8_t player[16], uint16_t type,
                                  const void *bytes, size_t length);
// One frame to every handshaken connection (states 1 to 3).
void server_network_broadcast_reliable(ServerNetwork *network, uint16_t type, const void *bytes, size_t length);
// One frame to every in-game connection except that player's (null: none).
void server_network_broadcast_reliable_except(ServerNetwork *network, const uint8_t player[16], uint16_t type,
                                              const void *bytes, size_t length);
// One datagram to the player's UDP address; false when its UDP port is not
// known yet or length + 2 exceeds 1500.
bool server_network_send_unreliable(ServerNetwork *network, const uint8_t player[16], uint16_t type,
                                    const void *bytes, size_t length);
// A datagram to every handshaken connection whose UDP port is known.
void server_network_broadcast_unreliable(ServerNetwork *network, uint16_t type, const void *bytes, size_t length);

// -- Queries ----------------------------------------------------------------------------

// Unsent bytes of that player's connection (0 when none).
uint64_t server_network_client_backlog(ServerNetwork *network, const uint8_t player[16]);
// Handshaken, live connections (a superseded session is not counted).
uint32_t server_network_client_count_get(ServerNetwork *network);
// A new array (free with mem_free) of every handshaken, live session; the
// count, or 0 with *out null when there are none.
size_t server_network_players_get(ServerNetwork *network, NetPlayerInfo **out);

// -- Session control ---------------------------------------------------------------------

// Closes the player's connection once its queue has drained.
void server_network_client_kick(ServerNetwork *network, const uint8_t player[16]);
// Moves the player and tells its client; false when not connected.
bool server_network_player_teleport(ServerNetwork *network, const uint8_t player[16], double x, double y, double z,
                                    uint16_t dimension);
bool server_network_godmode_set(ServerNetwork *network, const uint8_t player[16], bool enabled);
// Renames the player's session (control characters removed) and tells every
// client; false when not connected or the name is empty.
bool server_network_player_rename(ServerNetwork *network, const uint8_t player[16], const char *name);

// -- Status ------------------------------------------------------------------------------

void server_network_world_tick_set(ServerNetwork *network, uint64_t tick);
// Loading at a numbered step (status state 0).
void server_network_loading_set(ServerNetwork *network, uint16_t step, uint16_t step_count, const char *text);
// Loading with a fraction (status state 1); an empty text keeps the last one.
void server_network_progress_set(ServerNetwork *network, const char *text, float fraction);
// Ready for asset sync (status state 2), or busy again.
void server_network_ready_set(ServerNetwork *network, bool ready);

// -- Helpers -----------------------------------------------------------------------------

// Removes control characters (bytes below 0x20, 0x7f and the two-byte forms
// of U+0080..U+009F) from `text` in place; returns the new length.
size_t server_network_text_clean(char *text);

// The key of an asset bundle: FNV-1a 64 of the bundle name, XOR the content
// hash, then the SplitMix64 finaliser.
uint64_t net_asset_bundle_key(const char *bundle_name, uint64_t content_hash);
// The bundle name of an asset: its key with the first ':' replaced by '/',
// then (except for shaders) the extension of its file name. False (no name)
// for a key without ':', a non-shader without a file extension, or a name of
// 256 bytes or more.
bool net_asset_bundle_name(const char *key, int type, const char *file, char *out, size_t out_size);
