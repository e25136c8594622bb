// server: lifecycle, the worker loop (epoll with an eventfd wake-up),
// accepting, datagram intake, flushing, maintenance, the send and session
// control operations other threads call, the status record and the plugin
// channel transport. Frame handling is in server_session.cpp, the asset sync
// in server_sync.cpp.
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/events.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/string.h"
#include "engine/thread.h"
#include "engine/time.h"
#include "net/channels.h"
#include "net/server_internal.h"
#include "net/socket.h"

namespace {
// epoll tags of the fixed descriptors; connections are tagged by address.
enum : uint64_t { TAG_LISTENER = 1, TAG_UDP = 2, TAG_DISCOVERY = 3, TAG_WAKE = 4 };

// Upper bound on how long one `epoll_wait` blocks. Timeouts, the accept retry and flushing of
// frames queued without a wake-up are checked at least this often.
constexpr int POLL_PERIOD_MS = 50;
// Idle limit for a connection still in SESSION_CONNECTED. Every other state gets
// TIMEOUT_SESSION_MS. Both are measured from `stream.last_receive_ms` in `maintenance`.
constexpr uint64_t TIMEOUT_CONNECTED_MS = 10000;
constexpr uint64_t TIMEOUT_SESSION_MS = 30000;
// Cap on datagrams read per socket per pass. The UDP sockets are registered level-triggered, so
// anything left is reported again on the next `epoll_wait`, and other work is not starved.
constexpr int DATAGRAMS_PER_PASS = 512;
// Used as `MESSAGE_TEXT_MAX + 1` for the copy size, so a departure message holds at most 511
// characters plus its terminator.
constexpr size_t MESSAGE_TEXT_MAX = 511;
// Room for a burst of connections between two worker passes (a full accept
// queue drops SYNs, which costs the client a one-second retry).
constexpr int LISTEN_BACKLOG = 256;

// Set by `worker_main` to the network it serves. `server_on_worker` compares against it, which
// lets `server_wake` skip the eventfd and `server_network_hooks_set` skip its wait on that thread.
thread_local const ServerNetwork *t_worker_of = nullptr;
// Set by `jobs_main`. `server_network_hooks_set` reads it so the job thread never waits on a hook
// table reference it may itself be holding.
thread_local const ServerNetwork *t_jobs_of = nullptr; // the session job thread
// Shared rate limit for the refusal warning in `connections_accept`, so a flood of refused
// connections logs at most once per LOG_THROTTLE_MS.
LogThrottle g_refuse_throttle;
} // namespace

// -- Small helpers ------------------------------------------------------------------------

bool server_on_worker(const ServerNetwork *network) { return t_worker_of == network; }

// Sends a wake-up to the worker by writing 1 to the eventfd, so `epoll_wait` returns TAG_WAKE at
// once instead of after up to POLL_PERIOD_MS. The worker itself is skipped because it flushes
// later in the same pass. A negative `wake_fd` means the descriptors are already closed.
void server_wake(ServerNetwork *n) {
    if (server_on_worker(n) || n->wake_fd < 0) return;
    // Only the first caller after the worker cleared the flag writes. Many sends queued between
    // two passes therefore cost one `write` and one wake-up.
    if (n->wake_pending.exchange(true)) return;
    uint64_t one = 1;
    // The result is ignored. The eventfd only has to be nonzero for epoll to report it readable.
    ssize_t r = write(n->wake_fd, &one, sizeof one);
    (void)r;
}

// Only marks the connection; any thread may call this since the flag is atomic. The worker's
// `maintenance` later unregisters it from epoll, removes it from `clients` and frees it.
void server_condemn(ClientConnection *client) { client->dead.store(true); }

// Returns a counted reference. While a caller holds it, `server_network_hooks_set` on another
// thread keeps waiting before it returns.
HooksPtr server_hooks(ServerNetwork *n) { return n->hooks.load(); }

// Compacts the string in place, dropping C0 controls (below 0x20), DEL and two-byte UTF-8 C1
// controls, and returns the new length. Example: "a\tb" becomes "ab" and returns 2. A null pointer
// returns 0.
size_t server_network_text_clean(char *text) {
    if (!text) return 0;
    size_t out = 0;
    for (size_t i = 0; text[i]; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7f) continue;
        // 0xC2 followed by 0x80..0x9F encodes U+0080..U+009F. Both bytes are dropped, and `i++`
        // skips the second. If 0xC2 is the last byte, `text[i + 1]` is the terminator, which fails
        // the range test.
        if (c == 0xc2 && (unsigned char)text[i + 1] >= 0x80 && (unsigned char)text[i + 1] <= 0x9f) {
            i++;
            continue;
        }
        text[out++] = (char)c;
    }
    // `out` never exceeds `i`, so the new terminator lands at or before the old one.
    text[out] = 0;
    return out;
}

// Snapshot of a connection for events and queries. The memset zeroes padding and the unused tails
// of the strings, because the struct is dispatched as raw bytes in `departure_announce`. Callers
// hold the mutex or own a connection already removed from `clients`.
NetPlayerInfo server_player_info(const ClientConnection *c) {
    NetPlayerInfo info;
    std::memset(&info, 0, sizeof info);
    std::memcpy(info.player_uuid, c->player_uuid, 16);
    string_copy(info.name, c->name, sizeof info.name);
    string_copy(info.address, c->address, sizeof info.address);
    info.port = c->port;
    info.x = c->x;
    info.y = c->y;
    info.z = c->z;
    info.dimension = c->dimension;
    return info;
}

// Counts every state ordered at or after SESSION_HANDSHAKEN as handshaken.
static bool handshaken(const ClientConnection *c) { return c->state >= SESSION_HANDSHAKEN; }

// The live session of a player (the newest when a superseded one lingers).
static ClientConnection *find_player_locked(ServerNetwork *n, const uint8_t player[16]) {
    // A null id matches nothing. Among matches, the first in `clients` order wins. `maintenance`
    // swaps elements on removal, so that order is not arrival order.
    if (!player) return nullptr;
    for (ClientConnection *c : n->clients)
        if (handshaken(c) && !c->dead.load() && !c->superseded && std::memcmp(c->player_uuid, player, 16) == 0)
            return c;
    return nullptr;
}

// Appends one frame to the connection's outbound stream without waking the worker; callers wake
// after unlocking. A dead connection returns false and is left as is. An oversized payload or a
// failed append condemns the client, so the connection is dropped rather than continuing with a
// frame missing from its reliable stream.
bool server_queue_locked(ServerNetwork *n, ClientConnection *c, uint16_t type, const void *bytes, size_t length) {
    if (c->dead.load()) return false;
    if (length > PACKET_FRAME_PAYLOAD_MAX || !net_stream_out_append(&c->stream, type, bytes, (uint32_t)length)) {
        server_condemn(c);
        return false;
    }
    return true;
}

// The wake happens after the lock is released, so the worker is not woken only to block on the
// mutex. Nothing is woken when the frame was refused.
bool server_queue(ServerNetwork *n, ClientConnection *c, uint16_t type, const void *bytes, size_t length) {
    bool ok;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        ok = server_queue_locked(n, c, type, bytes, length);
    }
    if (ok) server_wake(n);
    return ok;
}

// Datagram layout is the 2-byte type in host byte order followed by the payload. Example: a
// 100-byte payload sends 102 bytes. Returns true only if the whole datagram went out. Oversized
// payloads, null bytes with a nonzero length, and port 0 are rejected before sending.
bool server_datagram_send(ServerNetwork *n, const char *address, uint16_t port, uint16_t type, const void *bytes,
                          size_t length) {
    if (length + 2 > PACKET_DATAGRAM_MAX || (length && !bytes) || port == 0) return false;
    uint8_t datagram[PACKET_DATAGRAM_MAX];
    std::memcpy(datagram, &type, 2);
    if (length) std::memcpy(datagram + 2, bytes, length);
    return socket_send_to(n->udp, datagram, length + 2, address, port) == (long)(length + 2);
}

// Logs the line under "Chat" and passes it to the console hook when one is installed. The caller
// supplies the hook table reference.
void server_chat_line(ServerNetwork *n, const HooksPtr &hooks, const char *line) {
    logger_log(LOG_INFO, "Chat", "%s", line);
    if (hooks && hooks->console_print.fn) hooks->console_print.fn(line, hooks->console_print.user);
}

// -- Status -----------------------------------------------------------------------------------

void server_status_send_locked(ServerNetwork *n, ClientConnection *only) {
    // Serializes `n->status` once and queues the same bytes to `only`, or to every handshaken
    // client when `only` is null. The caller holds the mutex. A failed serialization logs and
    // sends nothing.
    uint8_t bytes[512];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    if (!packet_server_status_write(&buffer, &n->status)) {
        logger_log(LOG_ERROR, "NetServer", "Failed to serialize packet type %u for %s", (unsigned)PACKET_SERVER_STATUS,
                   only ? only->address : "every client");
        return;
    }
    if (only) {
        server_queue_locked(n, only, PACKET_SERVER_STATUS, bytes, buffer.position);
        return;
    }
    for (ClientConnection *c : n->clients)
        if (handshaken(c)) server_queue_locked(n, c, PACKET_SERVER_STATUS, bytes, buffer.position);
}

void server_network_world_tick_set(ServerNetwork *n, uint64_t tick) {
    // An atomic store, so no lock is taken.
    if (n) n->world_tick.store(tick);
}

// Replaces the whole status, so no asset hash or progress from an earlier state lingers. State 0
// with progress -1 is the same form `server_network_create` starts with. A null text is stored as
// empty.
void server_network_loading_set(ServerNetwork *n, uint16_t step, uint16_t step_count, const char *text) {
    if (!n) return;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        n->status = PacketServerStatus{};
        n->status.state = 0;
        n->status.step = step;
        n->status.step_count = step_count;
        n->status.progress = -1.0f;
        string_copy(n->status.text, text ? text : "", sizeof n->status.text);
        server_status_send_locked(n, nullptr);
    }
    logger_log(LOG_INFO, "NetServer", "Loading step %u/%u: %s", (unsigned)step, (unsigned)step_count,
               text ? text : "");
    server_wake(n);
}

// Clamps the fraction into 0..1, for example 1.7 becomes 1.0 and -0.2 becomes 0. It also clears
// `asset_hash`.
void server_network_progress_set(ServerNetwork *n, const char *text, float fraction) {
    if (!n) return;
    if (!(fraction >= 0.0f)) fraction = 0.0f; // also catches NaN
    if (fraction > 1.0f) fraction = 1.0f;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        n->status.state = 1;
        n->status.progress = fraction;
        n->status.asset_hash = 0;
        // A null or empty text keeps the previous text, so a caller can update only the fraction.
        if (text && *text) string_copy(n->status.text, text, sizeof n->status.text);
        server_status_send_locked(n, nullptr);
    }
    server_wake(n);
}

void server_network_ready_set(ServerNetwork *n, bool ready) {
    if (!n) return;
    // The manifest hash is computed before the mutex is taken; under the lock it is only stored.
    uint64_t hash = ready ? server_manifest_hash(n) : 0;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        n->ready = ready;
        // Going ready resets the status to state 2 carrying the hash. Going busy keeps the current
        // text and falls back to the preparing-world key only when the text is empty.
        if (ready) {
            n->status = PacketServerStatus{};
            n->status.state = 2;
            n->status.progress = -1.0f;
            n->status.asset_hash = hash;
        } else {
            n->status.state = 0;
            n->status.progress = -1.0f;
            n->status.asset_hash = 0;
            if (!n->status.text[0]) string_copy(n->status.text, "base:loading.preparing_world", sizeof n->status.text);
        }
        server_status_send_locked(n, nullptr);
    }
    if (ready) {
        logger_log(LOG_INFO, "NetServer", "Server ready — clients may sync assets");
        // Runs after the ready status has been queued to all handshaken clients.
        server_builder_request(n);
    } else {
        logger_log(LOG_INFO, "NetServer", "Server busy — clients return to loading");
    }
    server_wake(n);
}

// -- Sending ------------------------------------------------------------------------------------

bool server_network_send_reliable(ServerNetwork *n, const uint8_t player[16], uint16_t type, const void *bytes,
                                  size_t length) {
    if (!n) return false;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (ClientConnection *c = find_player_locked(n, player)) ok = server_queue_locked(n, c, type, bytes, length);
    }
    if (ok) server_wake(n);
    return ok;
}

// Goes to every handshaken connection, superseded ones included. Dead ones are skipped by
// `server_queue_locked`.
void server_network_broadcast_reliable(ServerNetwork *n, uint16_t type, const void *bytes, size_t length) {
    if (!n) return;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        for (ClientConnection *c : n->clients)
            if (handshaken(c)) server_queue_locked(n, c, type, bytes, length);
    }
    server_wake(n);
}

// Only in-game connections receive it. A null `player` excludes nobody, which is how
// `departure_announce` uses it.
void server_network_broadcast_reliable_except(ServerNetwork *n, const uint8_t player[16], uint16_t type,
                                              const void *bytes, size_t length) {
    if (!n) return;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        for (ClientConnection *c : n->clients) {
            if (c->state != SESSION_IN_GAME) continue;
            if (player && std::memcmp(c->player_uuid, player, 16) == 0) continue;
            server_queue_locked(n, c, type, bytes, length);
        }
    }
    server_wake(n);
}

// The address and UDP port are copied under the lock and the datagram is sent after it is
// released, so the socket call never runs with the mutex held. A session with no UDP port yet gets
// nothing and returns false.
bool server_network_send_unreliable(ServerNetwork *n, const uint8_t player[16], uint16_t type, const void *bytes,
                                    size_t length) {
    if (!n || length + 2 > PACKET_DATAGRAM_MAX) return false;
    char address[46];
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        ClientConnection *c = find_player_locked(n, player);
        if (!c || !c->udp_port) return false;
        string_copy(address, c->address, sizeof address);
        port = c->udp_port;
    }
    return server_datagram_send(n, address, port, type, bytes, length);
}

// Gathers the UDP endpoints of live handshaken sessions under the lock, then sends one datagram to
// all of them after unlocking. Sessions whose `udp_to` is empty are skipped.
void server_network_broadcast_unreliable(ServerNetwork *n, uint16_t type, const void *bytes, size_t length) {
    if (!n || length + 2 > PACKET_DATAGRAM_MAX || (length && !bytes)) return;
    std::vector<SocketAddress> recipients;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        recipients.reserve(n->clients.size());
        for (ClientConnection *c : n->clients)
            if (handshaken(c) && !c->dead.load() && c->udp_to.length) recipients.push_back(c->udp_to);
    }
    uint8_t datagram[PACKET_DATAGRAM_MAX];
    std::memcpy(datagram, &type, 2);
    if (length) std::memcpy(datagram + 2, bytes, length);
    socket_send_to_each(n->udp, datagram, length + 2, recipients.data(), recipients.size());
}

// -- Queries -------------------------------------------------------------------------------------

uint64_t server_network_client_backlog(ServerNetwork *n, const uint8_t player[16]) {
    if (!n) return 0;
    std::lock_guard<std::mutex> lock(n->mutex);
    ClientConnection *c = find_player_locked(n, player);
    return c ? net_stream_backlog(&c->stream) : 0;
}

// Counts with the same filter as `server_network_players_get`: handshaken, not dead, not
// superseded.
uint32_t server_network_client_count_get(ServerNetwork *n) {
    if (!n) return 0;
    std::lock_guard<std::mutex> lock(n->mutex);
    uint32_t count = 0;
    for (const ClientConnection *c : n->clients)
        if (handshaken(c) && !c->dead.load() && !c->superseded) count++;
    return count;
}

// Counts and copies in two passes under one lock, so the array size matches what is filled. The
// caller owns the `mem_alloc` array. With no players or a failed allocation, `*out` stays null and
// 0 is returned.
size_t server_network_players_get(ServerNetwork *n, NetPlayerInfo **out) {
    if (!out) return 0;
    *out = nullptr;
    if (!n) return 0;
    std::lock_guard<std::mutex> lock(n->mutex);
    size_t count = 0;
    for (const ClientConnection *c : n->clients)
        if (handshaken(c) && !c->dead.load() && !c->superseded) count++;
    if (!count) return 0;
    NetPlayerInfo *array = (NetPlayerInfo *)mem_alloc(count * sizeof(NetPlayerInfo));
    if (!array) return 0;
    size_t i = 0;
    for (const ClientConnection *c : n->clients)
        if (handshaken(c) && !c->dead.load() && !c->superseded) array[i++] = server_player_info(c);
    *out = array;
    return count;
}

// -- Session control -------------------------------------------------------------------------------

void server_network_client_kick(ServerNetwork *n, const uint8_t player[16]) {
    if (!n) return;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (ClientConnection *c = find_player_locked(n, player)) c->kicked.store(true);
    }
    server_wake(n);
}

// The move packet is serialized before locking, so a failed write leaves the session untouched.
// Under the lock, the server-side position is overwritten, velocity, yaw and move flags are
// zeroed, and the target and time are recorded. The packet is queued last.
bool server_network_player_teleport(ServerNetwork *n, const uint8_t player[16], double x, double y, double z,
                                    uint16_t dimension) {
    if (!n) return false;
    PacketPlayerMove move{};
    move.x = x;
    move.y = y;
    move.z = z;
    move.dimension = dimension;
    uint8_t bytes[PACKET_PLAYER_MOVE_SIZE];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    if (!packet_player_move_write(&buffer, &move)) return false;
    bool ok = false;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        ClientConnection *c = find_player_locked(n, player);
        if (!c) return false;
        c->x = x;
        c->y = y;
        c->z = z;
        c->dimension = dimension;
        c->move_flags = 0;
        c->vx = c->vy = c->vz = 0;
        c->yaw = 0;
        c->teleport[0] = x;
        c->teleport[1] = y;
        c->teleport[2] = z;
        c->teleport_ms = time_monotonic_ms_get();
        // Keeps the recorded time nonzero even if the clock reads 0.
        if (c->teleport_ms == 0) c->teleport_ms = 1;
        ok = server_queue_locked(n, c, PACKET_PLAYER_MOVE, bytes, buffer.position);
    }
    if (ok) server_wake(n);
    return ok;
}

// The flag is set and the packet queued under the lock. The name is copied out so the log line is
// written after unlocking. Returns false when the player has no live session or the queue refused
// the packet.
bool server_network_godmode_set(ServerNetwork *n, const uint8_t player[16], bool enabled) {
    if (!n) return false;
    PacketGodmode packet{(uint8_t)(enabled ? 1 : 0)};
    uint8_t bytes[PACKET_GODMODE_SIZE];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    packet_godmode_write(&buffer, &packet);
    char name[64];
    bool ok;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        ClientConnection *c = find_player_locked(n, player);
        if (!c) return false;
        c->godmode.store(enabled);
        string_copy(name, c->name, sizeof name);
        ok = server_queue_locked(n, c, PACKET_GODMODE, bytes, buffer.position);
    }
    logger_log(LOG_INFO, "NetServer", "God mode %s for %s via server command", enabled ? "enabled" : "disabled", name);
    server_wake(n);
    return ok;
}

// The name is cleaned before anything else, and a name that is empty after cleaning is refused.
// For example, "\x01\x02" cleans to length 0 and returns false. The rename is then sent to every
// handshaken connection, the renamed player included. Returns true once the name is stored,
// whatever individual queues did.
bool server_network_player_rename(ServerNetwork *n, const uint8_t player[16], const char *name) {
    if (!n || !name) return false;
    PacketPlayerRename packet{};
    string_copy(packet.name, name, sizeof packet.name);
    if (server_network_text_clean(packet.name) == 0) return false;
    std::memcpy(packet.player_uuid, player, 16);
    uint8_t bytes[128];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    if (!packet_player_rename_write(&buffer, &packet)) return false;
    char old_name[64];
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        ClientConnection *c = find_player_locked(n, player);
        if (!c) return false;
        string_copy(old_name, c->name, sizeof old_name);
        string_copy(c->name, packet.name, sizeof c->name);
        for (ClientConnection *other : n->clients)
            if (handshaken(other)) server_queue_locked(n, other, PACKET_PLAYER_RENAME, bytes, buffer.position);
    }
    logger_log(LOG_INFO, "NetServer", "Player '%s' renamed to '%s'", old_name, packet.name);
    server_wake(n);
    return true;
}

// Never 0 for a created network, because `server_network_create` replaces port 0 with the default.
uint16_t server_network_port_get(const ServerNetwork *n) { return n ? n->config.port : 0; }

// A null table installs an empty one. The swap is atomic, so readers see either the old table or
// the new one whole.
void server_network_hooks_set(ServerNetwork *n, const ServerNetworkHooks *hooks) {
    if (!n) return;
    auto next = std::make_shared<const ServerNetworkHooks>(hooks ? *hooks : ServerNetworkHooks{});
    HooksPtr previous = n->hooks.exchange(next);
    // The worker holds its own reference while it calls a hook: wait until
    // only ours is left, so no call into the old table is still running.
    if (server_on_worker(n) || t_jobs_of == n) return;
    while (previous.use_count() > 1) thread_sleep_ms(1);
}

// Copies the current table out, or an empty table when none is installed.
void server_network_hooks_get(ServerNetwork *n, ServerNetworkHooks *out) {
    if (!n || !out) return;
    HooksPtr hooks = n->hooks.load();
    *out = hooks ? *hooks : ServerNetworkHooks{};
}

// -- Plugin channel transport -----------------------------------------------------------------------

static bool channel_send(void *network, const uint8_t peer[16], bool reliable, const uint8_t *bytes, size_t length) {
    ServerNetwork *n = (ServerNetwork *)network;
    if (reliable) return server_network_send_reliable(n, peer, PACKET_PLUGIN, bytes, length);
    return server_network_send_unreliable(n, peer, PACKET_PLUGIN, bytes, length);
}

static void channel_broadcast(void *network, bool reliable, const uint8_t *bytes, size_t length) {
    ServerNetwork *n = (ServerNetwork *)network;
    if (reliable)
        server_network_broadcast_reliable(n, PACKET_PLUGIN, bytes, length);
    else
        server_network_broadcast_unreliable(n, PACKET_PLUGIN, bytes, length);
}

// Fills `out` only for a player with a live session; it is zeroed first so unset fields read as 0.
// Returns false otherwise.
static bool channel_peer_info(void *network, const uint8_t peer[16], NetPeerInfo *out) {
    ServerNetwork *n = (ServerNetwork *)network;
    std::lock_guard<std::mutex> lock(n->mutex);
    ClientConnection *c = find_player_locked(n, peer);
    if (!c) return false;
    std::memset(out, 0, sizeof *out);
    string_copy(out->name, c->name, sizeof out->name);
    out->in_game = c->state == SESSION_IN_GAME;
    out->godmode = c->godmode.load();
    return true;
}

// Serializes the whole channel table and sends it reliably to every handshaken client. If the
// table does not fit the 4354-byte buffer, nothing is sent.
static void channel_table_changed(void *network) {
    uint8_t bytes[4354];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    if (!net_channels_table_write(&buffer)) return;
    server_network_broadcast_reliable((ServerNetwork *)network, PACKET_PLUGIN_CHANNELS, bytes, buffer.position);
}

// -- epoll ---------------------------------------------------------------------------------------------

static bool epoll_add(int epoll_fd, int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// Brings a connection's registered events in line with its state: reading
// unless kicked or dead, writing while it has unsent bytes. Worker only,
// caller holds the mutex.
static void interest_update_locked(ServerNetwork *n, ClientConnection *c) {
    // A connection waiting on authentication also gets no read interest. A dead one gets no events
    // at all, so epoll stops reporting it before `maintenance` removes it.
    uint32_t want = 0;
    if (!c->dead.load()) {
        if (!c->kicked.load() && !c->authenticating) want |= EPOLLIN;
        if (net_stream_backlog(&c->stream)) want |= EPOLLOUT;
    }
    if (want == c->interest) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.ptr = c;
    // `interest` is updated only when the change succeeds, so a failed change is tried again on
    // the next flush.
    if (epoll_ctl(n->epoll_fd, EPOLL_CTL_MOD, socket_fd(c->stream.socket), &ev) == 0) c->interest = want;
}

// -- Accepting -------------------------------------------------------------------------------------------

static uint32_t pending_limit(const ServerNetwork *n) { return 64u + 2u * n->config.max_players; }

// Accepts until `socket_accept` returns null, because the edge-triggered listener will not report
// connections left in the queue again. Each socket is made non-blocking with Nagle disabled.
// Allocation or epoll failures return early, leaving the rest for the once-a-second retry in
// `worker_main`.
static void connections_accept(ServerNetwork *n) {
    for (;;) {
        char address[46] = {};
        uint16_t port = 0;
        Socket *socket = socket_accept(n->listener, address, sizeof address, &port);
        if (!socket) return;
        if (!socket_nonblocking_set(socket, true)) {
            socket_destroy(socket);
            continue;
        }
        socket_nodelay_set(socket, true);
        // The limit check and the registration share one lock, so concurrent readers of `clients`
        // never see a half-registered connection.
        std::unique_lock<std::mutex> lock(n->mutex);
        if (n->unhandshaken >= pending_limit(n)) {
            lock.unlock();
            logger_log_throttled(&g_refuse_throttle, LOG_THROTTLE_MS, LOG_WARN, "NetServer",
                                 "Refusing connection from %s:%u: %u connections await their handshake", address,
                                 (unsigned)port, pending_limit(n));
            socket_destroy(socket);
            continue;
        }
        ClientConnection *c = new (std::nothrow) ClientConnection();
        if (!c) {
            lock.unlock();
            socket_destroy(socket);
            return;
        }
        c->stream.socket = socket;
        c->id = n->next_connection_id++;
        // Seeds the idle clock, so the timeout counts from accept even if the client never sends a
        // byte.
        c->stream.last_receive_ms = time_monotonic_ms_get();
        string_copy(c->address, address, sizeof c->address);
        c->port = port;
        // Matches the events registered below, so `interest_update_locked` compares against the
        // real registration.
        c->interest = EPOLLIN;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = c;
        if (epoll_ctl(n->epoll_fd, EPOLL_CTL_ADD, socket_fd(socket), &ev) != 0) {
            lock.unlock();
            socket_destroy(socket);
            delete c;
            return;
        }
        n->clients.push_back(c);
        // Counts connections accepted and not yet handshaken. `maintenance` decrements it when one
        // is removed still in SESSION_CONNECTED.
        n->unhandshaken++;
        lock.unlock();
        logger_log(LOG_DEBUG, "NetServer", "Connection from %s:%u, awaiting handshake", address, (unsigned)port);
    }
}

// -- Reading ------------------------------------------------------------------------------------------------

namespace {
// Carries the network and client through the `void *` argument of `net_stream_recv` to
// `frame_dispatch`.
struct ReadContext {
    ServerNetwork *network;
    ClientConnection *client;
};
} // namespace

// Passes each decoded frame to `server_frame_handle` and returns its result to `net_stream_recv`.
static bool frame_dispatch(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
    ReadContext *ctx = (ReadContext *)user;
    return server_frame_handle(ctx->network, ctx->client, type, payload, length);
}

// Runs on the worker without the mutex. EPOLLERR condemns at once. Events for a connection that
// became dead, kicked or authenticating earlier in the pass are ignored. Hang-ups are read too, so
// the stream sees the close and reports NET_STREAM_CLOSED.
static void connection_read(ServerNetwork *n, ClientConnection *c, uint32_t events) {
    if (events & EPOLLERR) {
        server_condemn(c);
        return;
    }
    if (c->dead.load() || c->kicked.load() || c->authenticating) return;
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP))) return;
    ReadContext ctx{n, c};
    if (net_stream_recv(&c->stream, frame_dispatch, &ctx) == NET_STREAM_CLOSED) server_condemn(c);
}

// Reads until `socket_recv_from` reports nothing more (negative) or the per-pass cap is reached.
// Datagrams under 2 bytes have no room for a type and are dropped.
static void datagrams_read(ServerNetwork *n, Socket *socket) {
    uint8_t bytes[PACKET_DATAGRAM_MAX];
    for (int i = 0; i < DATAGRAMS_PER_PASS; i++) {
        char address[46] = {};
        uint16_t port = 0;
        long got = socket_recv_from(socket, bytes, sizeof bytes, address, sizeof address, &port);
        if (got < 0) return;
        if (got < 2) continue;
        server_datagram_handle(n, socket, bytes, (size_t)got, address, port);
    }
}

// -- Flushing and maintenance ----------------------------------------------------------------------------------

static void connections_flush(ServerNetwork *n) {
    std::lock_guard<std::mutex> lock(n->mutex);
    for (ClientConnection *c : n->clients) {
        // Kicked connections pass this test even with an empty backlog, so they reach the drained
        // check.
        if (!c->dead.load() && (net_stream_backlog(&c->stream) || c->kicked.load())) {
            bool drained = false;
            if (!net_stream_flush(&c->stream, &drained))
                server_condemn(c);
            else if (drained && c->kicked.load())
                server_condemn(c);
        }
        interest_update_locked(n, c);
    }
}

// Announces a handshaken player's departure (mutex not held).
static void departure_announce(ServerNetwork *n, const NetPlayerInfo &info) {
    logger_log(LOG_INFO, "NetServer", "Player '%s' disconnected (%s:%u)", info.name, info.address,
               (unsigned)info.port);
    // The event is skipped when registration failed in `server_network_create`.
    if (n->disconnected_type && n->disconnected_type != EVENT_TYPE_INVALID)
        events_dispatch(n->disconnected_type, &info, sizeof info);
    PacketPlayerLeave leave{};
    std::memcpy(leave.player_uuid, info.player_uuid, 16);
    uint8_t bytes[PACKET_PLAYER_LEAVE_SIZE];
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, sizeof bytes);
    if (packet_player_leave_write(&buffer, &leave))
        server_network_broadcast_reliable_except(n, nullptr, PACKET_PLAYER_LEAVE, bytes, buffer.position);
    PacketMessage message{};
    message.kind = 0;
    std::string text = std::string("<c #f88>") + info.name + "</c> left the game";
    // Copies at most 511 characters plus the terminator into the message.
    string_copy(message.text, text.c_str(), MESSAGE_TEXT_MAX + 1);
    uint8_t mbytes[584];
    net_buffer_write_init(&buffer, mbytes, sizeof mbytes);
    if (packet_message_write(&buffer, &message))
        server_network_broadcast_reliable(n, PACKET_MESSAGE, mbytes, buffer.position);
    // The console line is truncated by `core_snprintf` to fit 88 bytes.
    char line[88];
    core_snprintf(line, sizeof line, "%s left the game", info.name);
    server_chat_line(n, server_hooks(n), line);
}

// Releases socket, stream buffers and object. The connection must already be out of `clients` and
// out of epoll.
static void connection_free(ClientConnection *c) {
    socket_destroy(c->stream.socket);
    net_stream_buffers_free(&c->stream);
    delete c;
}

// Under the lock: timeouts are checked, dead connections are swap-removed and unregistered, and
// they are collected. After unlocking, departures are announced and memory freed, since announcing
// takes the mutex itself.
static void maintenance(ServerNetwork *n) {
    uint64_t now = time_monotonic_ms_get();
    std::vector<ClientConnection *> removed;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        for (size_t i = 0; i < n->clients.size();) {
            ClientConnection *c = n->clients[i];
            uint64_t idle = now - c->stream.last_receive_ms;
            uint64_t limit = c->state == SESSION_CONNECTED ? TIMEOUT_CONNECTED_MS : TIMEOUT_SESSION_MS;
            // The `now > last_receive_ms` test keeps the unsigned subtraction from wrapping. With
            // last 1000 and now 999, `idle` would otherwise be near 2^64 and time out at once.
            if (!c->dead.load() && now > c->stream.last_receive_ms && idle > limit) {
                logger_log(LOG_INFO, "NetServer", "Connection %s:%u timed out", c->address, (unsigned)c->port);
                server_condemn(c);
            }
            // When a connection is removed, `i` is not advanced, so the element swapped into slot
            // `i` is examined next.
            if (!c->dead.load()) {
                i++;
                continue;
            }
            n->clients[i] = n->clients.back();
            n->clients.pop_back();
            if (c->state == SESSION_CONNECTED) n->unhandshaken--;
            // Unregistered while the descriptor is still open and before the object is freed, so
            // epoll never returns this pointer after deletion.
            epoll_ctl(n->epoll_fd, EPOLL_CTL_DEL, socket_fd(c->stream.socket), nullptr);
            removed.push_back(c);
        }
    }
    for (ClientConnection *c : removed) {
        // A superseded session leaves silently because the same player still has a newer one.
        if (handshaken(c) && !c->superseded) departure_announce(n, server_player_info(c));
        connection_free(c);
    }
}

// -- Worker -------------------------------------------------------------------------------------------------------

static void worker_main(ServerNetwork *n) {
    t_worker_of = n;
    epoll_event events[256];
    while (n->running.load()) {
        int count = epoll_wait(n->epoll_fd, events, 256, POLL_PERIOD_MS);
        if (count < 0) {
            if (errno != EINTR) {
                logger_log(LOG_ERROR, "Socket", "%s failed (error %d)", "epoll_wait()", errno);
                thread_sleep_ms(POLL_PERIOD_MS);
            }
            continue;
        }
        bool accept_ready = false, udp_ready = false, discovery_ready = false;
        for (int i = 0; i < count; i++) {
            uint64_t tag = events[i].data.u64;
            if (tag == TAG_LISTENER) {
                accept_ready = true;
            } else if (tag == TAG_UDP) {
                udp_ready = true;
            } else if (tag == TAG_DISCOVERY) {
                discovery_ready = true;
            } else if (tag == TAG_WAKE) {
                uint64_t value;
                ssize_t r = read(n->wake_fd, &value, sizeof value);
                (void)r;
                // Cleared after the counter is drained, so the next `server_wake` writes again.
                n->wake_pending.store(false);
            } else {
                connection_read(n, (ClientConnection *)events[i].data.ptr, events[i].events);
            }
        }
        // The listener is edge-triggered; after a failed accept (descriptors
        // exhausted) it is retried once a second.
        uint64_t now = time_monotonic_ms_get();
        // Every attempt pushes the next retry a second out. A listener event still triggers an
        // accept immediately.
        if (accept_ready || now >= n->accept_retry_ms) {
            n->accept_retry_ms = now + 1000;
            connections_accept(n);
        }
        if (udp_ready) datagrams_read(n, n->udp);
        if (discovery_ready) datagrams_read(n, n->discovery);
        server_auth_results_apply(n);
        connections_flush(n);
        server_syncs_pump(n);
        // The second flush sends frames queued during `server_syncs_pump` in the same pass instead
        // of waiting for the next one.
        connections_flush(n);
        // Runs last, so connections condemned anywhere in this pass are removed and announced now.
        maintenance(n);
    }
    t_worker_of = nullptr;
}

// -- Session jobs -----------------------------------------------------------------------------------------------------

bool server_job_post(ServerNetwork *n, std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (n->jobs_stop) return false;
        n->jobs.push_back(std::move(job));
    }
    n->jobs_cv.notify_one();
    return true;
}

// Holds the mutex only while waiting and dequeuing. Each job runs unlocked, so jobs may take the
// mutex themselves. Jobs run one at a time in posting order. Once stopping begins, no further job
// starts.
static void jobs_main(ServerNetwork *n) {
    t_jobs_of = n;
    std::unique_lock<std::mutex> lock(n->mutex);
    for (;;) {
        n->jobs_cv.wait(lock, [n] { return n->jobs_stop || !n->jobs.empty(); });
        if (n->jobs_stop) return;
        std::function<void()> job = std::move(n->jobs.front());
        n->jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// Queued jobs are discarded and never run. A job already running finishes before `join` returns.
static void jobs_stop(ServerNetwork *n) {
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        n->jobs_stop = true;
        n->jobs.clear();
    }
    n->jobs_cv.notify_one();
    if (n->jobs_thread.joinable()) n->jobs_thread.join();
}

// -- Lifecycle ------------------------------------------------------------------------------------------------------

static Socket *udp_open(const char *address, uint16_t port, bool broadcast) {
    Socket *s = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
    if (!s) return nullptr;
    if (!socket_reuse_addr_set(s, true) || !socket_nonblocking_set(s, true) || !socket_bind(s, address, port)) {
        socket_destroy(s);
        return nullptr;
    }
    if (broadcast) socket_broadcast_set(s, true);
    return s;
}

// Closes every descriptor and resets the fields, so a second call does nothing to already-closed
// descriptors.
static void sockets_close(ServerNetwork *n) {
    socket_destroy(n->listener);
    socket_destroy(n->udp);
    socket_destroy(n->discovery);
    n->listener = n->udp = n->discovery = nullptr;
    if (n->epoll_fd >= 0) close(n->epoll_fd);
    if (n->wake_fd >= 0) close(n->wake_fd);
    n->epoll_fd = n->wake_fd = -1;
}

// TCP and UDP share the configured port. A discovery socket is opened on the default port only
// when the main port differs, since otherwise the main UDP socket already listens there. A failed
// discovery bind only warns. The listener is edge-triggered; the other descriptors are
// level-triggered.
static bool sockets_open(ServerNetwork *n) {
    // An empty bind address is passed to `socket_bind` as null.
    const char *address = n->config.bind_address[0] ? n->config.bind_address : nullptr;
    uint16_t port = n->config.port;
    n->listener = socket_create(SOCKET_IPV4, SOCKET_STREAM);
    bool ok = n->listener && socket_reuse_addr_set(n->listener, true) && socket_nonblocking_set(n->listener, true) &&
              socket_bind(n->listener, address, port) && socket_listen(n->listener, LISTEN_BACKLOG);
    if (ok) n->udp = udp_open(address, port, false);
    if (!ok || !n->udp) {
        logger_log(LOG_ERROR, "NetServer", "Failed to bind port %u", (unsigned)port);
        return false;
    }
    if (n->config.discoverable && port != SERVER_NETWORK_DEFAULT_PORT) {
        n->discovery = udp_open(address, SERVER_NETWORK_DEFAULT_PORT, true);
        if (!n->discovery)
            logger_log(LOG_WARN, "NetServer", "Failed to bind discovery port %u, server will not be discoverable",
                       (unsigned)SERVER_NETWORK_DEFAULT_PORT);
    }
    n->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    n->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (n->epoll_fd < 0 || n->wake_fd < 0 ||
        !epoll_add(n->epoll_fd, socket_fd(n->listener), EPOLLIN | EPOLLET, TAG_LISTENER) ||
        !epoll_add(n->epoll_fd, socket_fd(n->udp), EPOLLIN, TAG_UDP) ||
        !epoll_add(n->epoll_fd, n->wake_fd, EPOLLIN, TAG_WAKE) ||
        (n->discovery && !epoll_add(n->epoll_fd, socket_fd(n->discovery), EPOLLIN, TAG_DISCOVERY))) {
        logger_log(LOG_ERROR, "NetServer", "Failed to set up the network poller (error %d)", errno);
        return false;
    }
    return true;
}

// Requests a builder run each time the assets:load_finished event fires.
static void assets_finished_handle(const Event *, void *user) { server_builder_request((ServerNetwork *)user); }

// Copies the config, then fills port 0 with the default and 0 players with 16. It forces
// terminators onto the fixed strings so later reads stay inside them. Setup order is sockets,
// events, builder, threads, channel transport. Each failure undoes the steps before it.
ServerNetwork *server_network_create(const ServerNetworkConfig *config) {
    if (!config) return nullptr;
    ServerNetwork *n = new (std::nothrow) ServerNetwork();
    if (!n) return nullptr;
    n->config = *config;
    if (n->config.port == 0) n->config.port = SERVER_NETWORK_DEFAULT_PORT;
    if (n->config.max_players == 0) n->config.max_players = 16;
    n->config.bind_address[sizeof n->config.bind_address - 1] = 0;
    n->config.name[sizeof n->config.name - 1] = 0;
    n->config.description[sizeof n->config.description - 1] = 0;
    n->config.icon[sizeof n->config.icon - 1] = 0;
    n->hooks.store(std::make_shared<const ServerNetworkHooks>(config->hooks));
    n->status.state = 0;
    n->status.progress = -1.0f;
    string_copy(n->status.text, "base:loading.preparing_world", sizeof n->status.text);

    if (!sockets_open(n)) {
        sockets_close(n);
        delete n;
        return nullptr;
    }
    n->connected_type = events_type_register("net:client_connected");
    n->disconnected_type = events_type_register("net:client_disconnected");
    if (n->connected_type == EVENT_TYPE_INVALID || n->disconnected_type == EVENT_TYPE_INVALID)
        logger_log(LOG_WARN, "NetServer", "Failed to register network events, session notifications are disabled");
    uint32_t assets_type = events_type_register("assets:load_finished");
    if (assets_type != EVENT_TYPE_INVALID) n->assets_listener = events_listen(assets_type, assets_finished_handle, n);

    // Set before the builder and threads start, so the worker loop is entered. It is cleared on
    // every failure path below.
    n->running.store(true);
    if (!server_builder_start(n)) {
        n->running.store(false);
        if (n->assets_listener) events_unlisten(n->assets_listener);
        sockets_close(n);
        delete n;
        return nullptr;
    }
    try {
        n->jobs_thread = std::thread(jobs_main, n);
        // If this throws after the job thread started, `jobs_stop` in the handler joins it.
        n->worker = std::thread(worker_main, n);
    } catch (...) {
        logger_log(LOG_ERROR, "NetServer", "Failed to start the network worker thread");
        n->running.store(false);
        if (n->assets_listener) events_unlisten(n->assets_listener);
        jobs_stop(n);
        server_builder_stop(n);
        sockets_close(n);
        delete n;
        return nullptr;
    }
    // Registered last, so channel callbacks only reach a fully started network.
    // `server_network_destroy` removes it first.
    NetChannelTransport transport{channel_send, channel_broadcast, channel_peer_info, channel_table_changed, n};
    net_channels_transport_set(&transport);
    // Discovery is reported on when a discovery socket exists or the main port is already the
    // default one.
    logger_log(LOG_INFO, "NetServer", "Listening on %s:%u (discovery %s)",
               n->config.bind_address[0] ? n->config.bind_address : "0.0.0.0", (unsigned)n->config.port,
               (n->config.discoverable && (n->discovery || n->config.port == SERVER_NETWORK_DEFAULT_PORT)) ? "on"
                                                                                                            : "off");
    return n;
}

// Removes the transport and event listener first so no new calls arrive. It stops and joins the
// worker, then the job thread and builder. Remaining connections are freed without departure
// announcements before the sockets close. Calling it from the worker thread would join that thread
// from itself.
void server_network_destroy(ServerNetwork *n) {
    if (!n) return;
    net_channels_transport_set(nullptr);
    if (n->assets_listener) events_unlisten(n->assets_listener);
    n->running.store(false);
    // Clearing the flag forces `server_wake` to write even if an earlier wake is still unread.
    n->wake_pending.store(false);
    server_wake(n);
    if (n->worker.joinable()) n->worker.join();
    jobs_stop(n);
    server_builder_stop(n);
    for (ClientConnection *c : n->clients) connection_free(c);
    n->clients.clear();
    sockets_close(n);
    delete n;
    logger_log(LOG_INFO, "NetServer", "Server network shut down");
}
