// server_session: what the worker does with each frame and datagram — the
// handshake and its verdicts, ping, movement with its sequence and teleport
// guards, chat, rename, god mode, the reach and rate checks in front of every
// world hook, plugin packets, discovery, and entering the game.
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/string.h"
#include "engine/time.h"
#include "engine/uuid.h"
#include "net/channels.h"
#include "net/server_internal.h"
#include "net/socket.h"

namespace {
// Length of one rate window in milliseconds. rate_allow counts the requests of one kind that fall
// inside it.
constexpr uint64_t RATE_WINDOW_MS = 1000;
// The most requests of one kind accepted per window. Beyond it, requests are dropped silently
// rather than condemning the connection.
constexpr uint32_t RATE_LIMIT = 512;
// A chunk request is honoured only when it lies within 5 chunks of the player's chunk on each of
// x, y and z. That gives a cube 11 chunks on a side, in the player's own dimension.
constexpr int64_t CHUNK_REACH = 5;
// Height regions are checked on x and z only. The region coordinates are compared with the
// player's chunk indices from chunk_of, and may differ by up to 96.
constexpr int64_t HEIGHT_REACH = 96;
// Squared distance from the player to a cell's centre allowed for edits: 144 is a radius of 12
// units. God mode skips the check.
constexpr double EDIT_REACH_SQ = 144.0;
// Squared reach for item use: 4096 is a radius of 64 units, again skipped in god mode.
constexpr double USE_REACH_SQ = 4096.0;
// How long after a teleport (teleport_ms nonzero) incoming moves are checked against the teleport
// target.
constexpr uint64_t TELEPORT_GUARD_MS = 2000;
// Within the guard, a move more than 32 units (the square root of 1024) from the teleport target
// is dropped.
constexpr double TELEPORT_SLACK_SQ = 1024.0;
// Chat lines handed to server_chat_line are cut to this many bytes; the packet itself is not cut.
constexpr size_t CHAT_LINE_MAX = 655;

// Marks the connection dead after a malformed request. `format` takes the
// connection's address.
void malformed(ClientConnection *c, const char *format) {
    logger_log(LOG_WARN, "NetServer", format, c->address);
    // This only marks the connection dead. server_frame_handle then returns false, so
    // net_stream_recv delivers no further frames from it.
    server_condemn(c);
}

// C++ integer division truncates toward zero; this rounds toward negative infinity instead. When
// there is a remainder and the signs differ, it subtracts one. Example: -65 / 64 truncates to -1
// with remainder -1, so the result is -2. Another: -1 / 64 gives 0, adjusted to -1. The divisor
// must be nonzero.
int64_t floor_div64(int64_t value, int64_t divisor) {
    int64_t q = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? q - 1 : q;
}

// The chunk of a stored position component: floor(floor(p) / 64).
int64_t chunk_of(double p) { return floor_div64((int64_t)std::floor(p), 64); }

// Rate limit of one request kind: true when the request may go on.
bool rate_allow(uint64_t *window_ms, uint32_t *count) {
    // The clock is monotonic, so `now - *window_ms` cannot go negative through clock changes.
    uint64_t now = time_monotonic_ms_get();
    // A window is open while count is nonzero and less than 1000 ms have passed since its start.
    // Every request in it increments count, refused ones included, so the limit holds until the
    // window expires. Example: a window starts at t=5000; requests 2 to 512 before t=6000 pass,
    // and the 513th returns false. The first request at t=6000 or later starts a new window with
    // count 1. A zero count, as on a fresh connection, always starts a window.
    if (*count && now - *window_ms < RATE_WINDOW_MS) return ++*count <= RATE_LIMIT;
    *window_ms = now;
    *count = 1;
    return true;
}

// Where the player stands, read under the mutex.
struct Standing {
    // One snapshot taken under the mutex, so the reach checks and the hook see the same position
    // without holding the lock across the hook call.
    double x, y, z;
    uint16_t dimension;
    bool godmode;
};

// The session's name (other threads may rename it).
std::string name_get(ServerNetwork *n, const ClientConnection *c) {
    // Returned by value: the name can be changed by the rename job as soon as the lock is
    // released.
    std::lock_guard<std::mutex> lock(n->mutex);
    return c->name;
}

// Position, dimension and god mode are copied together under one lock, so they belong to the same
// move.
Standing standing_get(ServerNetwork *n, ClientConnection *c) {
    std::lock_guard<std::mutex> lock(n->mutex);
    return Standing{c->x, c->y, c->z, c->dimension, c->godmode.load()};
}

// Measures to the cell's centre (integer + 0.5). Example: player at (10.5, 64, 10.5) and cell (20,
// 64, 10): dx = -10, dy = -0.5, dz = 0, giving 100.25, which is within 144.
double cell_distance_sq(const Standing &s, int32_t x, int32_t y, int32_t z) {
    double dx = s.x - ((double)x + 0.5), dy = s.y - ((double)y + 0.5), dz = s.z - ((double)z + 0.5);
    return dx * dx + dy * dy + dz * dz;
}

// An out-of-reach edit is ignored with a debug log, not condemned, since a client's position can
// lag the server's. God mode always passes.
bool edit_reach(const Standing &s, ClientConnection *c, int32_t x, int32_t y, int32_t z) {
    if (s.godmode || cell_distance_sq(s, x, y, z) <= EDIT_REACH_SQ) return true;
    logger_log(LOG_DEBUG, "NetServer", "Ignoring out-of-reach edit (%d,%d,%d) from %s", x, y, z, c->address);
    return false;
}

// Serializes into the caller's buffer. On writer failure, for example when capacity is too small,
// it returns false and leaves *length unchanged.
template <class Packet> bool write_packet(bool (*writer)(NetBuffer *, const Packet *), const Packet *packet,
                                          uint8_t *bytes, size_t capacity, size_t *length) {
    NetBuffer buffer;
    net_buffer_write_init(&buffer, bytes, capacity);
    if (!writer(&buffer, packet)) return false;
    *length = buffer.position;
    return true;
}

// Queues a small reply; a reply that cannot be written condemns the connection.
template <class Packet>
void reply(ServerNetwork *n, ClientConnection *c, uint16_t type, bool (*writer)(NetBuffer *, const Packet *),
           const Packet *packet) {
    // Stack buffer for one reply. A packet whose encoding does not fit fails the write, and the
    // connection is condemned.
    uint8_t bytes[584];
    size_t length = 0;
    if (!write_packet(writer, packet, bytes, sizeof bytes, &length)) {
        logger_log(LOG_ERROR, "NetServer", "Failed to serialize packet type %u for %s", (unsigned)type, c->address);
        server_condemn(c);
        return;
    }
    // server_queue takes the mutex, so reply must not be called while holding it. A refused frame
    // is handled inside server_queue, which marks the connection dead.
    server_queue(n, c, type, bytes, length);
}

// The token is the first 4 bytes of a random v4 UUID, used to match datagrams to sessions.
uint32_t session_token_new() {
    uint8_t uuid[16];
    uuid_v4_generate(uuid);
    uint32_t token;
    std::memcpy(&token, uuid, 4);
    // Zero is kept out: datagram_session ignores token 0, and rejected or unhandshaken sessions
    // hold 0. A live session therefore always has a nonzero token.
    return token ? token : 1;
}

} // namespace

// -- Handshake ------------------------------------------------------------------------------------

static uint32_t live_sessions_locked(ServerNetwork *n) {
    // Counts sessions at or past HANDSHAKEN that are neither dead nor superseded. Connections
    // still in state 0, including those awaiting an authenticate verdict, are not counted.
    // Capacity can therefore change while a verdict is pending, which is why
    // server_auth_results_apply checks it again.
    uint32_t count = 0;
    for (const ClientConnection *c : n->clients)
        if (c->state >= SESSION_HANDSHAKEN && !c->dead.load() && !c->superseded) count++;
    return count;
}

// Status 1 is sent for a protocol mismatch and 2 for a full server; other nonzero values come from
// the authenticate hook. The UUID and token are zeroed so a rejected client gets no usable
// identity. The connection is marked kicked rather than dead, and server_frame_handle then stops
// reading its frames.
static void handshake_reject(ServerNetwork *n, ClientConnection *c, PacketHandshakeResponse *response, uint8_t status) {
    response->status = status;
    std::memset(response->player_uuid, 0, 16);
    response->session_token = 0;
    reply(n, c, PACKET_HANDSHAKE_RESPONSE, packet_handshake_response_write, response);
    logger_log(LOG_INFO, "NetServer", "Rejected handshake from %s:%u (status %u)", c->address, (unsigned)c->port,
               (unsigned)status);
    c->kicked.store(true);
}

// Accepts the connection as `player` (after the authenticate hook, if any).
static void handshake_accept(ServerNetwork *n, ClientConnection *c, const uint8_t player[16], const SpawnAnswer &spawn,
                             PacketHandshakeResponse response) {
    // A valid spawn from the hook replaces the configured defaults prefilled by handshake(); an
    // invalid one leaves them.
    if (spawn.valid) {
        response.spawn_x = spawn.x;
        response.spawn_y = spawn.y;
        response.spawn_z = spawn.z;
        response.dimension = spawn.dimension;
    }
    // A spawn made up out of range is not worth dropping the player for.
    if (!std::isfinite(response.spawn_x) || !std::isfinite(response.spawn_y) || !std::isfinite(response.spawn_z) ||
        std::fabs(response.spawn_x) > PACKET_COORD_MAX || std::fabs(response.spawn_y) > PACKET_COORD_MAX ||
        std::fabs(response.spawn_z) > PACKET_COORD_MAX) {
        // Only the position falls back to the configured spawn; a dimension set by the hook is
        // kept.
        response.spawn_x = n->config.spawn_x;
        response.spawn_y = n->config.spawn_y;
        response.spawn_z = n->config.spawn_z;
    }
    // Computed before the lock below, because server_manifest_hash takes the mutex itself.
    uint64_t hash = server_manifest_hash(n);
    response.status = 0;
    std::memcpy(response.player_uuid, player, 16);
    // Every accepted handshake gets a fresh token, so datagrams carrying an older session's token
    // no longer match.
    response.session_token = session_token_new();
    response.world_tick = n->world_tick.load();
    uint8_t bytes[512];
    size_t length = 0;
    // Serialized before any table state changes, so a failure here condemns the connection with
    // nothing half-applied.
    if (!write_packet(packet_handshake_response_write, &response, bytes, sizeof bytes, &length)) {
        logger_log(LOG_ERROR, "NetServer", "Failed to serialize packet type %u for %s",
                   (unsigned)PACKET_HANDSHAKE_RESPONSE, c->address);
        server_condemn(c);
        return;
    }
    NetPlayerInfo info;
    {
        // One critical section covers superseding, installing the session, queuing the response
        // and sending status. Other threads see the session become HANDSHAKEN with its response
        // already queued first.
        std::lock_guard<std::mutex> lock(n->mutex);
        // A newer login of the same player wins; the older session leaves
        // without a departure notice (the player has not left).
        for (ClientConnection *other : n->clients) {
            // Skips itself, unhandshaken sessions and sessions already superseded; any remaining
            // session with the same player UUID is taken over.
            if (other == c || other->state < SESSION_HANDSHAKEN || other->superseded) continue;
            if (std::memcmp(other->player_uuid, player, 16) != 0) continue;
            // A superseded session leaves the live count of live_sessions_locked and the join
            // fan-outs, and datagrams keep matching it until it closes.
            other->superseded = true;
            other->kicked.store(true);
            logger_log(LOG_INFO, "NetServer", "Session of '%s' from %s:%u superseded by a new login", other->name,
                       other->address, (unsigned)other->port);
        }
        std::memcpy(c->player_uuid, player, 16);
        c->x = response.spawn_x;
        c->y = response.spawn_y;
        c->z = response.spawn_z;
        c->dimension = response.dimension;
        c->vx = c->vy = c->vz = c->yaw = c->pitch = 0;
        c->move_flags = 0;
        // Reset to 0, so the first move whose sequence is ahead of 0 in serial order is accepted.
        c->last_sequence = 0;
        c->godmode.store(spawn.godmode);
        c->udp_port = 0;
        // The UDP endpoint is cleared; datagram_session resolves it again from the first datagram
        // carrying the new token.
        c->udp_to = SocketAddress{};
        c->session_token = response.session_token;
        c->state = SESSION_HANDSHAKEN;
        // Balances the count of state-0 connections. This runs at most once per connection,
        // because handshake() requires SESSION_CONNECTED and state becomes HANDSHAKEN here.
        n->unhandshaken--;
        // The handshake response is queued before SERVER_STATUS, so the client reads it first.
        server_queue_locked(n, c, PACKET_HANDSHAKE_RESPONSE, bytes, length);
        // The asset hash enters the shared status only once the network is ready.
        if (n->ready) n->status.asset_hash = hash;
        server_status_send_locked(n, c);
        // The summary is copied under the lock; logging and the connected event run after it is
        // released.
        info = server_player_info(c);
    }
    logger_log(LOG_INFO, "NetServer", "Player '%s' connected from %s:%u", info.name, c->address, (unsigned)c->port);
    if (n->connected_type && n->connected_type != EVENT_TYPE_INVALID)
        events_dispatch(n->connected_type, &info, sizeof info);
}

// Takes the mutex itself; callers on the worker must not hold it.
static bool server_full(ServerNetwork *n) {
    std::lock_guard<std::mutex> lock(n->mutex);
    return live_sessions_locked(n) >= n->config.max_players;
}

static void handshake(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketHandshakeRequest request;
    // A second handshake, or one sent while a verdict is pending, condemns the connection, as does
    // an unreadable request.
    if (c->state != SESSION_CONNECTED || c->authenticating || !packet_handshake_request_read(b, &request)) {
        malformed(c, "Invalid handshake from %s, dropping");
        return;
    }
    server_network_text_clean(request.name);
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        // Stored under the mutex, because name_get and the chat and rename paths read it from
        // other threads.
        string_copy(c->name, request.name, sizeof c->name);
    }
    // The response is prefilled with world id, spawn, tick rate and tick, so both the reject and
    // accept paths carry the same header fields.
    PacketHandshakeResponse response{};
    std::memcpy(response.world_uuid, n->config.world_uuid, 16);
    response.spawn_x = n->config.spawn_x;
    response.spawn_y = n->config.spawn_y;
    response.spawn_z = n->config.spawn_z;
    response.dimension = n->config.spawn_dimension;
    response.tick_rate = n->config.tick_rate;
    response.world_tick = n->world_tick.load();
    // Version is checked before capacity: a mismatched client gets status 1 even when the server
    // is full.
    if (request.protocol_version != PACKET_PROTOCOL_VERSION) return handshake_reject(n, c, &response, 1);
    if (server_full(n)) return handshake_reject(n, c, &response, 2);
    HooksPtr hooks = server_hooks(n);
    // Without an authenticate hook, the client's own UUID becomes the player UUID, and an empty
    // SpawnAnswer leaves the configured spawn.
    if (!hooks->authenticate.fn) return handshake_accept(n, c, request.client_uuid, SpawnAnswer{}, response);

    // The hook may write files (player records): it runs on the session job
    // thread, and the connection reads nothing more until its verdict.
    auto info = std::make_shared<NetSessionInfo>();
    // Held by shared_ptr so the lambda copy stays cheap and the password lives in one place, wiped
    // after the hook.
    std::memcpy(info->client_uuid, request.client_uuid, 16);
    string_copy(info->name, request.name, sizeof info->name);
    string_copy(info->address, c->address, sizeof info->address);
    string_copy(info->password, request.password, sizeof info->password);
    std::memset(request.password, 0, sizeof request.password);
    // The id is captured rather than the pointer, because the connection may be gone when the job
    // finishes; server_auth_results_apply finds it by id.
    uint64_t id = c->id;
    // While this is set, server_frame_handle returns false, so later frames stay buffered in the
    // stream until the verdict.
    c->authenticating = true;
    bool posted = server_job_post(n, [n, info, id, response] {
        // Status starts at 0. If the hook table lost its authenticate hook before the job ran, the
        // result is an acceptance under the client's UUID.
        AuthResult result{};
        result.connection_id = id;
        result.response = response;
        std::memcpy(result.player, info->client_uuid, 16);
        // Re-read on the job thread, because the hook table can be replaced after the request was
        // queued.
        HooksPtr hooks = server_hooks(n);
        if (hooks->authenticate.fn)
            result.status = hooks->authenticate.fn(info.get(), result.player, &result.spawn, hooks->authenticate.user);
        std::memset(info->password, 0, sizeof info->password);
        {
            std::lock_guard<std::mutex> lock(n->mutex);
            // Handed to the worker under the mutex; it applies the result in
            // server_auth_results_apply.
            n->auth_results.push_back(result);
        }
        server_wake(n);
    });
    // When the job thread has stopped, no verdict can arrive, so the connection is condemned
    // rather than left authenticating.
    if (!posted) server_condemn(c);
}

// Results are swapped out under the lock so the job thread can keep appending. They are applied
// without the lock, because handshake_reject and handshake_accept take it themselves.
void server_auth_results_apply(ServerNetwork *n) {
    std::vector<AuthResult> results;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        if (n->auth_results.empty()) return;
        results.swap(n->auth_results);
    }
    for (AuthResult &r : results) {
        ClientConnection *c = nullptr;
        for (ClientConnection *candidate : n->clients)
            if (candidate->id == r.connection_id) c = candidate;
        // Skips results whose connection is gone, dead, or no longer waiting for a verdict.
        if (!c || c->dead.load() || !c->authenticating) continue;
        c->authenticating = false;
        if (r.status != 0) {
            handshake_reject(n, c, &r.response, r.status);
        } else if (server_full(n)) {
            handshake_reject(n, c, &r.response, 2); // others joined meanwhile
        } else {
            handshake_accept(n, c, r.player, r.spawn, r.response);
        }
        // Frames that arrived behind the handshake are read now.
        if (!c->dead.load() && !c->kicked.load()) {
            struct Ctx {
                ServerNetwork *n;
                ClientConnection *c;
            } ctx{n, c};
            // A captureless lambda converts to the plain function pointer net_stream_recv expects;
            // the network and connection travel through `user`.
            auto handler = [](uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
                Ctx *x = (Ctx *)user;
                return server_frame_handle(x->n, x->c, type, payload, length);
            };
            // A closed stream condemns the connection; other results leave it as it is.
            if (net_stream_recv(&c->stream, handler, &ctx) == NET_STREAM_CLOSED) server_condemn(c);
        }
    }
}

// -- Entering the game ---------------------------------------------------------------------------------

static void join_packet(const ClientConnection *c, PacketPlayerJoin *join) {
    *join = PacketPlayerJoin{};
    // Reads position and name, so callers hold the mutex.
    std::memcpy(join->player_uuid, c->player_uuid, 16);
    string_copy(join->name, c->name, sizeof join->name);
    join->x = c->x;
    join->y = c->y;
    join->z = c->z;
    join->yaw = c->yaw;
    join->pitch = c->pitch;
    join->dimension = c->dimension;
}

static void server_message(PacketMessage *m, uint8_t kind, const char *name, const std::string &text) {
    *m = PacketMessage{};
    m->kind = kind;
    // A null name is sent as an empty string.
    string_copy(m->name, name ? name : "", sizeof m->name);
    string_copy(m->text, text.c_str(), sizeof m->text);
}

void server_enter_game(ServerNetwork *n, ClientConnection *c) {
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        // Only SYNCING moves to IN_GAME, so a repeated ASSETS_END changes nothing.
        if (c->state != SESSION_SYNCING) return;
        c->state = SESSION_IN_GAME;
    }
    HooksPtr hooks = server_hooks(n);
    // The client learns its god mode here, whether it came from the spawn answer at handshake or
    // from a later toggle.
    if (c->godmode.load()) {
        PacketGodmode on{1};
        reply(n, c, PACKET_GODMODE, packet_godmode_write, &on);
    }
    if (hooks->player_ready.fn) hooks->player_ready.fn(c->player_uuid, hooks->player_ready.user);
    PacketMessage message;
    // The MOTD is read only when a config is loaded; an empty one sends nothing.
    std::string motd = config_get() ? config_string_get("server.motd").value_or("") : "";
    if (!motd.empty()) {
        server_message(&message, 0, "", motd);
        reply(n, c, PACKET_MESSAGE, packet_message_write, &message);
    }
    std::string name = name_get(n, c);
    server_message(&message, 0, "", "<c #8f8>" + name + "</c> joined the game");
    uint8_t bytes[584];
    size_t length = 0;
    if (write_packet(packet_message_write, &message, bytes, sizeof bytes, &length))
        server_network_broadcast_reliable(n, PACKET_MESSAGE, bytes, length);
    // A long name is truncated by the 88-byte line buffer.
    char line[88];
    core_snprintf(line, sizeof line, "%s joined the game", name.c_str());
    server_chat_line(n, hooks, line);

    // PLAYER_JOIN of the newcomer to the others, and of the others to it.
    PacketPlayerJoin join;
    uint8_t join_bytes[128];
    // Held until the function returns, so both fan-outs below see the same set of sessions and no
    // one can enter between them.
    std::lock_guard<std::mutex> lock(n->mutex);
    join_packet(c, &join);
    // The newcomer's join goes to every other in-game, non-superseded session.
    if (write_packet(packet_player_join_write, &join, join_bytes, sizeof join_bytes, &length)) {
        for (ClientConnection *other : n->clients)
            if (other != c && other->state == SESSION_IN_GAME && !other->superseded)
                server_queue_locked(n, other, PACKET_PLAYER_JOIN, join_bytes, length);
    }
    // Every other live in-game session is announced to the newcomer, each with its current stored
    // position.
    for (ClientConnection *other : n->clients) {
        if (other == c || other->state != SESSION_IN_GAME || other->dead.load() || other->superseded) continue;
        join_packet(other, &join);
        if (write_packet(packet_player_join_write, &join, join_bytes, sizeof join_bytes, &length))
            server_queue_locked(n, c, PACKET_PLAYER_JOIN, join_bytes, length);
    }
}

// -- Movement --------------------------------------------------------------------------------------------

void server_move_apply(ServerNetwork *n, ClientConnection *c, const PacketPlayerMove *move) {
    bool godmode;
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        // Sequences wrap: a move is new when it lies ahead in serial order.
        if (move->sequence != 0 && (int32_t)(move->sequence - c->last_sequence) <= 0) return;
        if (c->teleport_ms) {
            double dx = move->x - c->teleport[0], dy = move->y - c->teleport[1], dz = move->z - c->teleport[2];
            // During the guard, a move far from the teleport target is treated as sent before the
            // teleport and dropped. The first nearby move, or any move after the guard, clears
            // teleport_ms.
            if (time_monotonic_ms_get() - c->teleport_ms < TELEPORT_GUARD_MS &&
                dx * dx + dy * dy + dz * dz > TELEPORT_SLACK_SQ)
                return;
            c->teleport_ms = 0;
        }
        // The sequence is recorded only after the guards pass, so a dropped move does not advance
        // it.
        c->last_sequence = move->sequence;
        godmode = c->godmode.load();
    }
    // The validator edits this copy; the original is kept to tell whether the position was
    // changed.
    PacketPlayerMove copy = *move;
    bool accepted = true;
    HooksPtr hooks = server_hooks(n);
    // God mode skips validation. The hook runs without the mutex.
    if (!godmode && hooks->move_validate.fn) accepted = hooks->move_validate.fn(c->player_uuid, &copy, hooks->move_validate.user);

    PacketPlayerState state{};
    PacketPlayerMove correction{};
    bool correct = false;
    // Recipients are gathered under the mutex and sent to after it (the
    // fan-out to every player is the network's busiest path).
    static thread_local std::vector<SocketAddress> recipients;
    recipients.clear();
    std::unique_lock<std::mutex> lock(n->mutex);
    if (accepted) {
        c->x = copy.x;
        c->y = copy.y;
        c->z = copy.z;
        c->vx = copy.vx;
        c->vy = copy.vy;
        c->vz = copy.vz;
        c->yaw = copy.yaw;
        c->pitch = copy.pitch;
        c->dimension = copy.dimension;
        c->move_flags = copy.flags;
        // Exact comparison: any change the validator made to x, y or z sends a correction back.
        correct = copy.x != move->x || copy.y != move->y || copy.z != move->z;
    } else {
        // A rejected move keeps the stored position, and that position is sent back to the client.
        correct = true;
    }
    std::memcpy(state.player_uuid, c->player_uuid, 16);
    // The relay carries the server's stored values, not the raw move, stamped with the move's
    // sequence.
    state.move = PacketPlayerMove{c->x, c->y, c->z, c->vx, c->vy, c->vz, c->yaw, c->pitch, c->dimension,
                                  c->move_flags, move->sequence};
    // A datagram body: 2 bytes of type in host order, followed by the encoded state.
    uint8_t bytes[2 + PACKET_PLAYER_STATE_SIZE];
    size_t length = 0;
    uint16_t type = PACKET_PLAYER_STATE;
    std::memcpy(bytes, &type, 2);
    bool relay = write_packet(packet_player_state_write, &state, bytes + 2, sizeof bytes - 2, &length);
    if (relay) {
        for (ClientConnection *other : n->clients)
            if (other != c && other->state == SESSION_IN_GAME && !other->dead.load() && other->udp_to.length)
                recipients.push_back(other->udp_to);
    }
    if (correct) {
        correction.x = c->x;
        correction.y = c->y;
        correction.z = c->z;
        // The correction takes position and dimension from the server but yaw and pitch from the
        // move, so the view is not turned back.
        correction.yaw = move->yaw;
        correction.pitch = move->pitch;
        correction.dimension = c->dimension;
        uint8_t move_bytes[PACKET_PLAYER_MOVE_SIZE];
        size_t move_length = 0;
        if (write_packet(packet_player_move_write, &correction, move_bytes, sizeof move_bytes, &move_length))
            server_queue_locked(n, c, PACKET_PLAYER_MOVE, move_bytes, move_length);
    }
    lock.unlock();
    // Sent after unlocking, to copied addresses, so the UDP sends do not hold the client-table
    // mutex.
    if (relay && !recipients.empty()) socket_send_to_each(n->udp, bytes, 2 + length, recipients.data(), recipients.size());
}

// -- Chat, rename, god mode --------------------------------------------------------------------------------

static void chat(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketMessage in;
    // An unreadable message condemns the connection; a readable one sent before entering the game
    // is just ignored.
    if (!packet_message_read(b, &in)) return malformed(c, "Invalid message from %s, dropping");
    if (c->state != SESSION_IN_GAME) return;
    server_network_text_clean(in.text);
    server_network_text_clean(in.name);
    // A message that is empty after cleaning is dropped.
    if (!in.text[0]) return;
    PacketMessage out{};
    // Kind 1 marks player chat; server_message uses 0 for server notices.
    out.kind = 1;
    std::string sender = name_get(n, c);
    // The sender's name comes from the session, not from the packet.
    string_copy(out.name, sender.c_str(), sizeof out.name);
    string_copy(out.text, in.text, sizeof out.text);
    uint8_t bytes[584];
    size_t length = 0;
    if (!write_packet(packet_message_write, &out, bytes, sizeof bytes, &length)) return;
    // A non-empty in.name makes this a private message to that player; the log line shows both
    // names.
    std::string line = in.name[0] ? "<" + sender + " -> " + in.name + "> " + in.text : "<" + sender + "> " + in.text;
    if (line.size() > CHAT_LINE_MAX) line.resize(CHAT_LINE_MAX);
    server_chat_line(n, server_hooks(n), line.c_str());
    if (!in.name[0]) {
        // Without a target, the message goes to everyone through the reliable broadcast.
        server_network_broadcast_reliable(n, PACKET_MESSAGE, bytes, length);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(n->mutex);
        for (ClientConnection *other : n->clients) {
            if (other->state < SESSION_HANDSHAKEN || other->dead.load() || other->superseded) continue;
            // Only the first handshaken session whose name matches exactly receives it. With no
            // match, nothing is sent, though the line was already logged.
            if (std::strcmp(other->name, in.name) != 0) continue;
            server_queue_locked(n, other, PACKET_MESSAGE, bytes, length);
            break;
        }
    }
}

// Rename and god-mode hooks write player records: they run on the session
// job thread, in arrival order.
static void rename_request(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketPlayerRename request;
    if (!packet_player_rename_read(b, &request) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid rename request from %s, dropping");
    // Only the sender is renamed, whatever uuid the packet names.
    if (server_network_text_clean(request.name) == 0) return;
    std::array<uint8_t, 16> player;
    std::memcpy(player.data(), c->player_uuid, 16);
    std::string name = request.name;
    // With no rename hook, the rename goes ahead; with one, it goes ahead only when the hook
    // returns true.
    server_job_post(n, [n, player, name] {
        HooksPtr hooks = server_hooks(n);
        if (!hooks->rename.fn || hooks->rename.fn(player.data(), name.c_str(), hooks->rename.user))
            server_network_player_rename(n, player.data(), name.c_str());
    });
}

static void godmode_request(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketGodmode request;
    if (!packet_godmode_read(b, &request) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid god-mode request from %s, dropping");
    std::array<uint8_t, 16> player;
    std::memcpy(player.data(), c->player_uuid, 16);
    std::string name = name_get(n, c);
    // Both the requested and the current value are captured now and passed to the hook; the
    // current one may change before the job runs.
    bool requested = request.enabled != 0, current = c->godmode.load();
    uint64_t id = c->id;
    server_job_post(n, [n, player, name, requested, current, id] {
        HooksPtr hooks = server_hooks(n);
        // With no god-mode hook, the result is false: god mode is turned off whatever was
        // requested.
        bool result = hooks->godmode.fn
                          ? hooks->godmode.fn(player.data(), name.c_str(), requested, current, hooks->godmode.user)
                          : false;
        PacketGodmode answer{(uint8_t)(result ? 1 : 0)};
        uint8_t bytes[PACKET_GODMODE_SIZE];
        size_t length = 0;
        write_packet(packet_godmode_write, &answer, bytes, sizeof bytes, &length);
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(n->mutex);
            // Looks the connection up by id under the mutex, on the job thread; if it has left or
            // died, nothing is stored or sent.
            for (ClientConnection *c : n->clients) {
                if (c->id != id || c->dead.load()) continue;
                c->godmode.store(result);
                server_queue_locked(n, c, PACKET_GODMODE, bytes, length);
                found = true;
            }
        }
        if (!found) return;
        logger_log(LOG_INFO, "NetServer", "God mode %s for %s", result ? "enabled" : "disabled", name.c_str());
        // The frame was queued from the job thread, so the worker is woken to send it.
        server_wake(n);
    });
}

// -- World requests ------------------------------------------------------------------------------------------

static void chunk_request(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketChunkRequest r;
    if (!packet_chunk_request_read(b, &r) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid chunk request from %s, dropping");
    // Rate is counted before the reach check, so rejected far requests still use up the window.
    if (!rate_allow(&c->chunk_window_ms, &c->chunk_count)) return;
    Standing s = standing_get(n, c);
    // Example: player at x = -10 gives floor -10 and chunk -1. Request x = 4 differs by 5 and
    // passes; x = 5 differs by 6 and is ignored.
    int64_t px = chunk_of(s.x), py = chunk_of(s.y), pz = chunk_of(s.z);
    if (r.dimension != s.dimension || std::llabs(r.x - px) > CHUNK_REACH || std::llabs(r.y - py) > CHUNK_REACH ||
        std::llabs(r.z - pz) > CHUNK_REACH) {
        logger_log(LOG_DEBUG, "NetServer", "Ignoring far chunk request (%d,%d,%d dim %u) from %s at chunk (%d,%d,%d dim %u)",
                   r.x, r.y, r.z, (unsigned)r.dimension, c->address, (int)px, (int)py, (int)pz, (unsigned)s.dimension);
        return;
    }
    HooksPtr hooks = server_hooks(n);
    if (hooks->chunk_request.fn)
        hooks->chunk_request.fn(c->player_uuid, s.dimension, r.x, r.y, r.z, hooks->chunk_request.user);
}

static void height_request(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketHeightRegionRequest r;
    if (!packet_height_region_request_read(b, &r) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid height request from %s, dropping");
    if (!rate_allow(&c->height_window_ms, &c->height_count)) return;
    Standing s = standing_get(n, c);
    // Only x and z are compared, with no vertical limit.
    int64_t px = chunk_of(s.x), pz = chunk_of(s.z);
    if (r.dimension != s.dimension || std::llabs(r.region_x - px) > HEIGHT_REACH ||
        std::llabs(r.region_z - pz) > HEIGHT_REACH) {
        logger_log(LOG_DEBUG, "NetServer", "Ignoring far height request (%d,%d dim %u) from %s", r.region_x,
                   r.region_z, (unsigned)r.dimension, c->address);
        return;
    }
    HooksPtr hooks = server_hooks(n);
    if (hooks->height_request.fn)
        hooks->height_request.fn(c->player_uuid, s.dimension, r.region_x, r.region_z, hooks->height_request.user);
}

static void block_action(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketBlockAction a;
    if (!packet_block_action_read(b, &a) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid block action from %s, dropping");
    Standing s = standing_get(n, c);
    if (!edit_reach(s, c, a.x, a.y, a.z)) return;
    HooksPtr hooks = server_hooks(n);
    if (hooks->block_action.fn) hooks->block_action.fn(c->player_uuid, s.dimension, &a, s.godmode, hooks->block_action.user);
}

static void layer_action(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketLayerAction a;
    if (!packet_layer_action_read(b, &a) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid layer action from %s, dropping");
    Standing s = standing_get(n, c);
    if (!edit_reach(s, c, a.x, a.y, a.z)) return;
    HooksPtr hooks = server_hooks(n);
    if (hooks->layer_action.fn) hooks->layer_action.fn(c->player_uuid, s.dimension, &a, s.godmode, hooks->layer_action.user);
}

static void item_use(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketItemUse u;
    if (!packet_item_use_read(b, &u) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid item use from %s, dropping");
    Standing s = standing_get(n, c);
    // Uses the wider item-use reach rather than edit_reach, and logs its own debug line.
    if (!s.godmode && cell_distance_sq(s, u.x, u.y, u.z) > USE_REACH_SQ) {
        logger_log(LOG_DEBUG, "NetServer", "Ignoring far item use (%d,%d,%d) from %s", u.x, u.y, u.z, c->address);
        return;
    }
    HooksPtr hooks = server_hooks(n);
    // The hook receives the server's stored position, not one sent by the client.
    double position[3] = {s.x, s.y, s.z};
    if (hooks->item_use.fn) hooks->item_use.fn(c->player_uuid, s.dimension, &u, s.godmode, position, hooks->item_use.user);
}

static void item_place(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketItemPlace p;
    if (!packet_item_place_read(b, &p) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid item place from %s, dropping");
    Standing s = standing_get(n, c);
    if (!edit_reach(s, c, p.x, p.y, p.z)) return;
    HooksPtr hooks = server_hooks(n);
    if (hooks->item_place.fn) hooks->item_place.fn(c->player_uuid, s.dimension, &p, s.godmode, hooks->item_place.user);
}

static void item_pickup(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketItemPickup p;
    if (!packet_item_pickup_read(b, &p) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid item pickup from %s, dropping");
    Standing s = standing_get(n, c);
    // Pickups have no reach check; only the entity id and flags are passed on.
    HooksPtr hooks = server_hooks(n);
    if (hooks->item_pickup.fn)
        hooks->item_pickup.fn(c->player_uuid, s.dimension, p.entity_id, (p.flag & 1) != 0, p.count,
                              hooks->item_pickup.user);
}

static void inventory_set(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketInventorySet p;
    if (!packet_inventory_set_read(b, &p) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid inventory set from %s, dropping");
    // Inventory sets are honoured only in god mode; otherwise they are dropped silently.
    if (!c->godmode.load()) return;
    server_network_text_clean(p.slot);
    server_network_text_clean(p.item);
    HooksPtr hooks = server_hooks(n);
    if (hooks->inventory_set.fn) hooks->inventory_set.fn(c->player_uuid, p.slot, p.item, p.count, hooks->inventory_set.user);
}

static void block_entity_interact(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketBlockEntityInteract p;
    if (!packet_block_entity_interact_read(b, &p) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid block entity interact from %s, dropping");
    Standing s = standing_get(n, c);
    // Action 1 skips the reach check; every other action needs edit reach.
    if (p.action != 1 && !edit_reach(s, c, p.x, p.y, p.z)) return;
    HooksPtr hooks = server_hooks(n);
    if (hooks->block_entity_interact.fn)
        hooks->block_entity_interact.fn(c->player_uuid, s.dimension, &p, s.godmode, hooks->block_entity_interact.user);
}

static void physics_query(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketBlockPhysicsQuery q;
    if (!packet_block_physics_query_read(b, &q) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid physics query from %s, dropping");
    Standing s = standing_get(n, c);
    HooksPtr hooks = server_hooks(n);
    if (hooks->physics_query.fn) hooks->physics_query.fn(c->player_uuid, s.dimension, q.x, q.y, q.z, hooks->physics_query.user);
}

static void command_request(ServerNetwork *n, ClientConnection *c, NetBuffer *b) {
    PacketCommandRequest r;
    if (!packet_command_request_read(b, &r) || c->state != SESSION_IN_GAME)
        return malformed(c, "Invalid command request from %s, dropping");
    HooksPtr hooks = server_hooks(n);
    // The current name is read under the mutex for each command.
    if (hooks->command_request.fn)
        hooks->command_request.fn(c->player_uuid, name_get(n, c).c_str(), r.request_id, r.text,
                                  hooks->command_request.user);
}

// -- Frame handler -------------------------------------------------------------------------------------------

bool server_frame_handle(ServerNetwork *n, ClientConnection *c, uint16_t type, const uint8_t *payload,
                         uint32_t length) {
    NetBuffer b;
    net_buffer_read_init(&b, payload, length);
    switch (type) {
    case PACKET_HANDSHAKE_REQUEST: handshake(n, c, &b); break;
    // Accepted and ignored rather than condemned.
    case PACKET_REGISTRY_SYNC:
        logger_log(LOG_DEBUG, "NetServer", "Packet type %u from %s not implemented yet, ignoring", (unsigned)type,
                   c->address);
        break;
    // Gets the raw payload; server_assets_request parses it itself.
    case PACKET_ASSETS_REQUEST: server_assets_request(n, c, payload, length); break;
    case PACKET_PING: {
        PacketPing ping;
        if (!packet_ping_read(&b, &ping)) {
            malformed(c, "Invalid ping from %s, dropping");
            break;
        }
        // The pong echoes the ping body through the same writer, in any session state.
        reply(n, c, PACKET_PONG, packet_ping_write, &ping);
        break;
    }
    case PACKET_CHUNK_REQUEST: chunk_request(n, c, &b); break;
    case PACKET_COMMAND_REQUEST: command_request(n, c, &b); break;
    case PACKET_MESSAGE: chat(n, c, &b); break;
    case PACKET_BLOCK_ACTION: block_action(n, c, &b); break;
    case PACKET_PLAYER_MOVE: {
        PacketPlayerMove move;
        if (!packet_player_move_read(&b, &move) || c->state != SESSION_IN_GAME) {
            malformed(c, "Invalid player move from %s, dropping");
            break;
        }
        server_move_apply(n, c, &move);
        break;
    }
    case PACKET_GODMODE: godmode_request(n, c, &b); break;
    case PACKET_BLOCK_PHYSICS_QUERY: physics_query(n, c, &b); break;
    case PACKET_PLAYER_RENAME: rename_request(n, c, &b); break;
    case PACKET_LAYER_ACTION: layer_action(n, c, &b); break;
    case PACKET_ITEM_USE: item_use(n, c, &b); break;
    case PACKET_ITEM_PLACE: item_place(n, c, &b); break;
    case PACKET_ITEM_PICKUP: item_pickup(n, c, &b); break;
    case PACKET_INVENTORY_SET: inventory_set(n, c, &b); break;
    case PACKET_HEIGHT_REGION_REQUEST: height_request(n, c, &b); break;
    case PACKET_BLOCK_ENTITY_INTERACT: block_entity_interact(n, c, &b); break;
    case PACKET_PLUGIN:
        // Plugin packets before the game are ignored without condemning.
        if (c->state == SESSION_IN_GAME) net_channels_receive(c->player_uuid, &b);
        break;
    default:
        logger_log(LOG_WARN, "NetServer", "Unknown packet type %u from %s, dropping", (unsigned)type, c->address);
        // Any unknown type condemns the connection.
        server_condemn(c);
        break;
    }
    // False tells net_stream_recv to stop delivering frames from this read: after death, a kick,
    // or the start of authentication.
    return !c->dead.load() && !c->kicked.load() && !c->authenticating;
}

// -- Datagrams ------------------------------------------------------------------------------------------------

// The live session a client datagram belongs to (token and address match);
// records the datagram's source port as the session's UDP port.
static ClientConnection *datagram_session(ServerNetwork *n, uint32_t token, const char *address, uint16_t port) {
    // Token 0 belongs to no live session.
    if (token == 0) return nullptr;
    std::lock_guard<std::mutex> lock(n->mutex);
    for (ClientConnection *c : n->clients) {
        if (c->state < SESSION_HANDSHAKEN || c->dead.load() || c->session_token != token) continue;
        // The datagram must come from the same address text as the TCP connection; its port may
        // differ.
        if (std::strcmp(c->address, address) != 0) continue;
        // The endpoint is resolved again whenever the source port changes or nothing is resolved
        // yet. On failure, udp_port goes back to 0 so the next datagram tries again.
        if (c->udp_port != port || c->udp_to.length == 0) {
            c->udp_port = port;
            if (!socket_address_make(n->udp, address, port, &c->udp_to)) c->udp_port = 0;
        }
        // The pointer outlives the lock; it is used on the worker, where connections are handled.
        return c;
    }
    return nullptr;
}

void server_datagram_handle(ServerNetwork *n, Socket *socket, const uint8_t *bytes, size_t length,
                            const char *address, uint16_t port) {
    NetBuffer b;
    net_buffer_read_init(&b, bytes, length);
    PacketDatagramHeader header;
    // A datagram with a bad header is dropped silently; datagrams never condemn a session.
    if (!packet_datagram_header_read(&b, &header, true)) return;
    logger_log(LOG_DEBUG, "NetServer", "UDP <- %s (%d bytes)", packet_type_name(header.type), (int)length);
    switch (header.type) {
    case PACKET_PING: {
        PacketPing ping;
        if (!packet_ping_read(&b, &ping)) return;
        // A ping registers the UDP endpoint of a matching session, but the pong goes back to the
        // source even when no session matches.
        datagram_session(n, header.token, address, port);
        uint8_t reply_bytes[2 + PACKET_PING_SIZE];
        uint16_t type = PACKET_PONG;
        std::memcpy(reply_bytes, &type, 2);
        // The pong body is the ping value's 8 raw bytes, copied in host order after the type.
        std::memcpy(reply_bytes + 2, &ping.value, 8);
        socket_send_to(socket, reply_bytes, sizeof reply_bytes, address, port);
        return;
    }
    case PACKET_PLAYER_MOVE: {
        PacketPlayerMove move;
        if (!packet_player_move_read(&b, &move)) return;
        ClientConnection *c = datagram_session(n, header.token, address, port);
        // Moves are applied only for in-game sessions; others are dropped.
        if (c && c->state == SESSION_IN_GAME) server_move_apply(n, c, &move);
        return;
    }
    case PACKET_PLUGIN: {
        ClientConnection *c = datagram_session(n, header.token, address, port);
        if (c && c->state == SESSION_IN_GAME) net_channels_receive(c->player_uuid, &b);
        return;
    }
    case PACKET_DISCOVERY_REQUEST: {
        PacketDiscoveryRequest request;
        // Nothing is answered unless the server is discoverable and the request parses.
        if (!n->config.discoverable || !packet_discovery_request_read(&b, &request)) return;
        PacketDiscoveryResponse response{};
        response.magic = PACKET_DISCOVERY_MAGIC;
        response.port = n->config.port;
        string_copy(response.name, n->config.name, sizeof response.name);
        string_copy(response.description, n->config.description, sizeof response.description);
        string_copy(response.icon, n->config.icon, sizeof response.icon);
        // The player count is truncated to 16 bits for the response.
        response.players = (uint16_t)server_network_client_count_get(n);
        response.max_players = n->config.max_players;
        uint8_t out[PACKET_DATAGRAM_MAX];
        NetBuffer w;
        net_buffer_write_init(&w, out, sizeof out);
        PacketDatagramHeader h{PACKET_DISCOVERY_RESPONSE, 0};
        if (!packet_datagram_header_write(&w, &h, false) || !packet_discovery_response_write(&w, &response)) return;
        // Only a short or failed send is logged; nothing is retried.
        if (socket_send_to(socket, out, w.position, address, port) != (long)w.position)
            logger_log(LOG_WARN, "NetServer", "Failed to answer discovery request from %s:%u", address, (unsigned)port);
        return;
    }
    default: return;
    }
}
