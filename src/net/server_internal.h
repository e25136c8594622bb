// server_internal: the records the server network's source files share
// (server.cpp: lifecycle, worker, sockets, sending; server_session.cpp: the
// frame handler and session rules; server_sync.cpp: asset bundles and the
// asset sync). Not for other modules.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "net/socket.h"
#include "net/stream.h"

struct Socket;

// Session states.
enum : uint32_t { SESSION_CONNECTED = 0, SESSION_HANDSHAKEN = 1, SESSION_SYNCING = 2, SESSION_IN_GAME = 3 };

// -- Asset bundles -------------------------------------------------------------------

// One asset as streamed to clients: its bundle name, key and stored bytes
// (compressed when that is smaller).
struct AssetBundle {
    std::string name;
    uint64_t key;
    uint32_t size;
    bool compressed;
    std::string stored;
};

// Every bundle of one asset-store version, compressed once and shared by all
// the syncs that use it. Immutable once published.
struct AssetBundleCache {
    uint64_t version = 0;
    uint64_t manifest_hash = 0;
    std::vector<AssetBundle> bundles; // store order
};

// The asset sync of one connection (worker thread only). At most one is in
// flight per connection: from the request until its last frame has left the
// out queue.
struct AssetSync {
    enum Phase { NONE, WAITING, STREAMING, DRAINING } phase = NONE;
    uint64_t client_hash = 0;
    std::vector<uint64_t> client_keys;
    std::shared_ptr<const AssetBundleCache> cache;
    PacketAssetsManifest manifest; // as sent
    std::vector<uint32_t> order;   // cache index of each manifest bundle
    size_t bundle = 0;             // next bundle to stream
    uint64_t offset = 0;           // into its stored bytes
};

// -- Connections ---------------------------------------------------------------------

struct ClientConnection {
    NetStream stream{};
    uint64_t id = 0;                    // unique for the network's life
    bool authenticating = false;        // the authenticate hook runs (worker only); reading pauses
    uint32_t state = SESSION_CONNECTED; // written under the mutex, by the worker only
    uint8_t player_uuid[16]{};
    char name[64]{};
    char address[46]{};
    uint16_t port = 0;
    uint16_t udp_port = 0;
    SocketAddress udp_to{};             // address:udp_port resolved (length 0 until a datagram arrives)
    uint32_t session_token = 0;
    double x = 0, y = 0, z = 0;
    float vx = 0, vy = 0, vz = 0, yaw = 0, pitch = 0;
    uint16_t dimension = 0;
    uint8_t move_flags = 0;
    uint32_t last_sequence = 0;
    double teleport[3]{};
    uint64_t teleport_ms = 0;
    uint64_t height_window_ms = 0;
    uint32_t height_count = 0;
    uint64_t chunk_window_ms = 0;
    uint32_t chunk_count = 0;
    std::atomic<bool> godmode{false};
    std::atomic<bool> kicked{false};
    std::atomic<bool> dead{false};
    bool superseded = false; // a newer login of the same player took over: leaves silently
    uint32_t interest = 0;   // epoll events registered (worker only)
    AssetSync sync;          // worker only
};

// -- The network ---------------------------------------------------------------------

using HooksPtr = std::shared_ptr<const ServerNetworkHooks>;

// The verdict of an authenticate hook run on the session job thread, applied
// by the worker to the connection with that id (if it is still there).
struct AuthResult {
    uint64_t connection_id;
    uint8_t status;
    uint8_t player[16];
    SpawnAnswer spawn;
    PacketHandshakeResponse response; // prepared before the hook ran
};

struct ServerNetwork {
    ServerNetworkConfig config{};
    std::atomic<std::shared_ptr<const ServerNetworkHooks>> hooks;
    std::atomic<uint64_t> world_tick{0};

    std::mutex mutex; // the client-table mutex: everything below unless noted
    bool ready = false;
    PacketServerStatus status{};
    uint64_t hash_version = 0; // asset-store version the manifest hash is for
    uint64_t manifest_hash = 0;
    std::shared_ptr<const AssetBundleCache> cache;
    std::vector<ClientConnection *> clients;
    uint32_t unhandshaken = 0; // connections in state 0

    Socket *listener = nullptr;
    Socket *udp = nullptr;
    Socket *discovery = nullptr;
    int epoll_fd = -1;
    int wake_fd = -1;
    std::atomic<bool> wake_pending{false};
    std::thread worker;
    std::atomic<bool> running{false};
    uint64_t accept_retry_ms = 0; // worker only

    uint32_t connected_type = 0;
    uint32_t disconnected_type = 0;
    uint64_t assets_listener = 0;

    // Bundle builder: compresses the bundles of a new asset version off the
    // worker thread. Guarded by `mutex` too.
    std::thread builder;
    std::condition_variable builder_cv;
    bool builder_stop = false;
    bool builder_wanted = false;
    bool builder_busy = false;

    std::vector<uint8_t> scratch; // worker only: one ASSETS_CHUNK body
    uint64_t next_connection_id = 1; // worker only

    // Session jobs: hooks that may write files (authenticate, god mode,
    // rename) run here, in arrival order, off the worker. Guarded by `mutex`.
    std::thread jobs_thread;
    std::condition_variable jobs_cv;
    std::deque<std::function<void()>> jobs;
    bool jobs_stop = false;
    std::vector<AuthResult> auth_results;
};

// -- server.cpp --------------------------------------------------------------------------

// Whether the calling thread is this network's worker.
bool server_on_worker(const ServerNetwork *network);
// Wakes the worker (from any other thread).
void server_wake(ServerNetwork *network);
// Queues a frame on a connection; marks it dead when the queue refuses it.
// Caller holds the mutex.
bool server_queue_locked(ServerNetwork *network, ClientConnection *client, uint16_t type, const void *bytes,
                         size_t length);
// Queues a frame on one connection, taking the mutex.
bool server_queue(ServerNetwork *network, ClientConnection *client, uint16_t type, const void *bytes,
                  size_t length);
// Sends SERVER_STATUS to one connection (null: every handshaken one). Caller
// holds the mutex.
void server_status_send_locked(ServerNetwork *network, ClientConnection *only);
// Marks a connection dead (any thread).
void server_condemn(ClientConnection *client);
// The connection summary.
NetPlayerInfo server_player_info(const ClientConnection *client);
// Sends one datagram to address:port from the main UDP socket.
bool server_datagram_send(ServerNetwork *network, const char *address, uint16_t port, uint16_t type,
                          const void *bytes, size_t length);
// The current hook table (never null while the network exists).
HooksPtr server_hooks(ServerNetwork *network);
// Logs a chat line and prints it for the operator.
void server_chat_line(ServerNetwork *network, const HooksPtr &hooks, const char *line);

// Queues a session job (any thread); false once the job thread stopped.
bool server_job_post(ServerNetwork *network, std::function<void()> job);

// -- server_session.cpp -------------------------------------------------------------------

// Finishes the handshakes whose authentication ended (worker thread).
void server_auth_results_apply(ServerNetwork *network);
// Frame handler of net_stream_recv; `user` is the connection being read (the
// network is reached through a thread-local set by the worker).
bool server_frame_handle(ServerNetwork *network, ClientConnection *client, uint16_t type, const uint8_t *payload,
                         uint32_t length);
// One datagram received on a UDP socket.
void server_datagram_handle(ServerNetwork *network, Socket *socket, const uint8_t *bytes, size_t length,
                            const char *address, uint16_t port);
// Movement of an in-game session (TCP or datagram).
void server_move_apply(ServerNetwork *network, ClientConnection *client, const PacketPlayerMove *move);
// Enters the game after ASSETS_END.
void server_enter_game(ServerNetwork *network, ClientConnection *client);

// -- server_sync.cpp -----------------------------------------------------------------------

// The manifest hash of the current asset store, recomputed (outside the
// mutex) when the store's version changed. Takes the mutex.
uint64_t server_manifest_hash(ServerNetwork *network);
// ASSETS_REQUEST from a connection (worker thread).
void server_assets_request(ServerNetwork *network, ClientConnection *client, const uint8_t *payload,
                           uint32_t length);
// Streams more of every running sync whose connection has room, and starts
// syncs that waited for the bundle cache (worker thread).
void server_syncs_pump(ServerNetwork *network);
// Starts the bundle builder thread / asks it for the current version / stops it.
bool server_builder_start(ServerNetwork *network);
void server_builder_request(ServerNetwork *network);
void server_builder_stop(ServerNetwork *network);
