/*
 * Runs one bot client from connect to close, driven by the loop's socket readiness and ticks.
 * bot_start opens the sockets and begins a non-blocking connect. bot_on_tcp finishes the connect
 * and sends the handshake, then feeds received frames to frame_handle, whose handlers move the
 * phase from HANDSHAKING through WAITING and SYNCING to IN_GAME. bot_tick either plays or enforces
 * the join timeout. Handlers never close the bot directly: they leave a reason that settle acts on
 * after flushing. bot_on_udp only drains datagrams, counting pongs and player states in the loop's
 * stats.
 */
#include "bots_bot.h"

#include <cmath>
#include <cstring>
#include <sys/socket.h>

#include <zstd.h>

#include "engine/mem.h"
#include "engine/rand.h"
#include "engine/uuid.h"
#include "net/buffer.h"
#include "net/compress.h"
#include "net/packet_world.h"
#include "net/socket.h"
#include "world/chunk.h"
#include "world/chunk_serialize.h"

namespace {

constexpr uint64_t SECOND_US = 1000000;
// Chunk requests written per tick at most (the view's bucket and in-flight
// cap decide the rest).
constexpr size_t REQUESTS_PER_TICK = 64;
// Datagrams taken per receive call, and the bytes kept of each.
constexpr size_t DATAGRAM_BATCH = 64;
constexpr size_t DATAGRAM_KEEP = 128;
// A PONG carrying a send time further back than this is not ours.
constexpr uint64_t PONG_AGE_MAX_US = 3600 * SECOND_US;

// Truncates toward zero, so 0.05 s gives 50000 us.
uint64_t seconds_us(double s) { return (uint64_t)(s * 1e6); }

// A random delay in [lo, hi) seconds.
uint64_t jitter_us(Bot *bot, double lo, double hi) {
    // With lo 2.0, hi 10.0 and a float of 0.25 this is 4.0 s, or 4000000 us.
    return seconds_us(lo + (hi - lo) * (double)rand_next_float(&bot->rng));
}

// What a frame handler works on. A handler never closes the bot under the
// reader's feet: it sets `closing` (the first reason wins) and the
// bot is closed once the call returns.
struct FrameContext {
    Bot *bot;
    BotEnv *env;
    // BOT_END_NONE while nothing has asked to close; settle reads it once the handler returns.
    BotEnd closing;
};

// -- Sending -------------------------------------------------------------------------------

template <class P> bool frame_send(Bot *bot, uint16_t type, bool (*writer)(NetBuffer *, const P *), const P *packet,
                                   BotEnd *closing) {
    // Every frame this template sends must fit these 1024 bytes; a writer that fails returns false
    // without setting a closing reason.
    uint8_t bytes[1024];
    NetBuffer b;
    net_buffer_write_init(&b, bytes, sizeof bytes);
    if (!writer(&b, packet)) return false;
    // Only a failed queue append closes the bot, and an earlier reason is kept.
    if (!net_stream_out_append(&bot->stream, type, bytes, (uint32_t)b.position)) {
        if (*closing == BOT_END_NONE) *closing = BOT_END_SEND_FAILED;
        return false;
    }
    return true;
}

// Each datagram is the header (type and session token) followed by the body; it counts as sent
// only when the socket reports the whole length written. A failure here never closes the bot.
template <class P> bool datagram_send(Bot *bot, BotEnv *env, uint16_t type, bool (*writer)(NetBuffer *, const P *),
                                      const P *packet) {
    uint8_t bytes[PACKET_DATAGRAM_MAX];
    NetBuffer b;
    net_buffer_write_init(&b, bytes, sizeof bytes);
    PacketDatagramHeader header{type, bot->token};
    if (!packet_datagram_header_write(&b, &header, true) || !writer(&b, packet)) return false;
    return socket_send_to(bot->udp, bytes, b.position, env->address.c_str(), env->port) == (long)b.position;
}

// -- Session frames ------------------------------------------------------------------------------

bool handshake_send(Bot *bot, BotEnv *env, BotEnd *closing) {
    // Value-initialised so unused bytes of the name and password fields are zero; snprintf
    // truncates to each field's size.
    PacketHandshakeRequest request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    std::memcpy(request.client_uuid, bot->client_uuid, 16);
    std::snprintf(request.name, sizeof request.name, "%s", bot->name);
    std::snprintf(request.password, sizeof request.password, "%s", env->options->password.c_str());
    return frame_send(bot, PACKET_HANDSHAKE_REQUEST, packet_handshake_request_write, &request, closing);
}

void assets_request_send(Bot *bot, BotEnv *env, BotEnd *closing) {
    PacketAssetsRequest request;
    // The shared cache supplies the keys it already holds and the asset hash it has.
    request.asset_hash = bots_cache_request(env->cache, &request.bundle_keys);
    std::vector<uint8_t> body;
    // The key list can outgrow frame_send's fixed buffer, so the body is built in a vector through
    // packet_write_grow.
    if (!packet_write_grow(body, [&](NetBuffer *b) { return packet_assets_request_write(b, &request); }) ||
        !net_stream_out_append(&bot->stream, PACKET_ASSETS_REQUEST, body.data(), (uint32_t)body.size())) {
        *closing = BOT_END_SEND_FAILED;
        return;
    }
    // SYNCING is entered only once the request is queued, which lets server_status tell an
    // unanswered request apart.
    bot->phase = BOT_SYNCING;
}

void handshake_response(FrameContext *f, NetBuffer *b) {
    Bot *bot = f->bot;
    PacketHandshakeResponse r;
    // A response in any other phase, such as a second one, is a protocol error.
    if (bot->phase != BOT_HANDSHAKING || !packet_handshake_response_read(b, &r)) {
        f->closing = BOT_END_PROTOCOL_ERROR;
        return;
    }
    if (r.status != PACKET_HANDSHAKE_ACCEPTED) {
        // A refusal ends the bot with the reason bots_end_of_verdict maps the status to.
        f->closing = bots_end_of_verdict(r.status);
        return;
    }
    f->env->stats->counters.accepted++;
    // The token goes into every datagram header from here on.
    bot->token = r.session_token;
    std::memcpy(bot->player_uuid, r.player_uuid, 16);
    bot->dimension = r.dimension;
    // The walker's seed comes from the bot's own rng, so seeded runs repeat the same walks.
    bots_walker_init(&bot->walker, r.spawn_x, r.spawn_y, r.spawn_z, f->env->options->roam, f->env->options->speed,
                     rand_next_u64(&bot->rng));
    // The bot now waits for a ready SERVER_STATUS before asking for assets.
    bot->phase = BOT_WAITING;
}

void server_status(FrameContext *f, NetBuffer *b) {
    Bot *bot = f->bot;
    PacketServerStatus status;
    if (!packet_server_status_read(b, &status)) {
        f->closing = BOT_END_PROTOCOL_ERROR;
        return;
    }
    // Only state 2 stores the hash and can trigger the asset request; any other state is counted
    // as busy, and only for bots already in game.
    if (status.state == 2) {
        bot->status_hash = status.asset_hash;
        // A request the server ignored while it was busy is asked again once
        // it is ready; one it answers (a manifest arrived) is not.
        bool unanswered = bot->phase == BOT_SYNCING && !bot->manifest_seen;
        if (bot->phase == BOT_WAITING || unanswered) assets_request_send(bot, f->env, &f->closing);
    } else if (bot->phase == BOT_IN_GAME) {
        f->env->stats->counters.server_busy++;
    }
}

// -- Asset sync ---------------------------------------------------------------------------------------

void assets_manifest(FrameContext *f, NetBuffer *b) {
    Bot *bot = f->bot;
    BotsCounters &c = f->env->stats->counters;
    // The previous manifest is freed first so a repeated manifest does not leak before the phase
    // check rejects it.
    packet_assets_manifest_free(&bot->manifest);
    if (bot->phase != BOT_SYNCING || !packet_assets_manifest_read_alloc(b, &bot->manifest)) {
        f->closing = BOT_END_PROTOCOL_ERROR;
        return;
    }
    bot->manifest_seen = true;
    if (bot->manifest.bundles.empty()) c.assets_up_to_date++;
    else c.assets_streamed++;
    // Obsolete bundles are dropped from the shared cache, which every bot of the loop sees.
    bots_cache_drop(f->env->cache, bot->manifest.obsolete_keys);
    // One BotBundle per manifest entry; a bundle already cached is still received and completed
    // but its bytes are not kept.
    bot->bundles.assign(bot->manifest.bundles.size(), BotBundle{});
    for (size_t i = 0; i < bot->bundles.size(); i++) bot->bundles[i].keep = !bots_cache_has(f->env->cache, bot->manifest.bundles[i].key);
}

// Checks and stores a complete bundle.
void bundle_finish(FrameContext *f, uint32_t index) {
    Bot *bot = f->bot;
    BotBundle &bundle = bot->bundles[index];
    const PacketAssetBundle &entry = bot->manifest.bundles[index];
    BotsCounters &c = f->env->stats->counters;
    // Marked done before the keep check, so bundles that are skipped or broken still count as
    // finished.
    bundle.done = true;
    c.asset_bundles++;
    if (!bundle.keep) return;
    bool ok;
    if (entry.compressed) {
        size_t n = 0;
        // A compressed bundle must expand to exactly entry.size bytes before it is stored.
        void *content = net_decompress_alloc(bundle.stored.data(), bundle.stored.size(), entry.size, &n);
        ok = content && n == entry.size &&
             bots_cache_store(f->env->cache, entry.name, entry.key, (const uint8_t *)content, n);
        mem_free(content);
    } else {
        ok = bundle.stored.size() == entry.size &&
             bots_cache_store(f->env->cache, entry.name, entry.key, bundle.stored.data(), bundle.stored.size());
    }
    if (!ok) c.asset_invalid++;
    // Swapping with an empty vector releases the buffer, not just its contents.
    std::vector<uint8_t>().swap(bundle.stored);
}

void assets_chunk(FrameContext *f, NetBuffer *b) {
    Bot *bot = f->bot;
    PacketAssetChunk chunk;
    if (bot->phase != BOT_SYNCING || !packet_asset_chunk_read(b, &chunk, &bot->manifest)) {
        f->closing = BOT_END_PROTOCOL_ERROR;
        return;
    }
    BotBundle &bundle = bot->bundles[chunk.bundle_index];
    const PacketAssetBundle &entry = bot->manifest.bundles[chunk.bundle_index];
    f->env->stats->counters.asset_bytes += chunk.length;
    // A chunk out of order or after completion marks the bundle invalid and stops storing it, yet
    // received still advances. With received 4096 and a chunk at offset 8192 the bundle is no
    // longer kept but still finishes once received reaches stored_size.
    if (bundle.done || chunk.offset != bundle.received) {
        f->env->stats->counters.asset_invalid++;
        bundle.keep = false;
    }
    if (bundle.keep) bundle.stored.insert(bundle.stored.end(), chunk.bytes, chunk.bytes + chunk.length);
    bundle.received += chunk.length;
    // stored_size is the size on the wire; entry.size is checked after decompression in
    // bundle_finish.
    if (!bundle.done && bundle.received >= entry.stored_size) bundle_finish(f, chunk.bundle_index);
}

void enter_game(FrameContext *f) {
    Bot *bot = f->bot;
    BotEnv *env = f->env;
    if (bot->phase != BOT_SYNCING) {
        f->closing = BOT_END_PROTOCOL_ERROR;
        return;
    }
    bool complete = true;
    // With no bundles the sync counts as complete; otherwise the cache is marked synced to
    // status_hash only when every bundle finished.
    for (const BotBundle &bundle : bot->bundles) complete = complete && bundle.done;
    if (complete) bots_cache_synced(env->cache, bot->status_hash);
    packet_assets_manifest_free(&bot->manifest);
    std::vector<BotBundle>().swap(bot->bundles);

    BotsStats *s = env->stats;
    s->counters.joined++;
    // Join latency runs from the connect attempt to ASSETS_END.
    latency_record(&s->join, env->now_us - bot->start_us);
    bot->phase = BOT_IN_GAME;
    uint64_t now = env->now_us;
    // Idle bots give the view a speed of 0.
    bots_view_init(&bot->view, env->options->view_radius, env->options->view_height, env->options->inflight,
                   env->options->behaviour == BOT_IDLE ? 0.0 : env->options->speed, now);
    bots_view_position(&bot->view, bot->walker.x, bot->walker.y, bot->walker.z, now);
    // A move and a ping are due on the first tick; chat and building start after random delays so
    // bots spread out.
    bot->next_move_us = now;
    bot->next_ping_us = now;
    bot->next_chat_us = now + jitter_us(bot, 2.0, 10.0);
    bot->next_build_us = now + jitter_us(bot, 1.0, 3.0);
}

// -- World frames ----------------------------------------------------------------------------------------

// A cheap check of a chunk body: the format version of a plain one, the
// announced size of a compressed one; with --verify-chunks the whole chunk
// is decompressed and read.
bool chunk_body_valid(const PacketChunkData *d, bool verify) {
    // An empty body is invalid, which also guards the read of bytes[0] below.
    if (d->length == 0) return false;
    // raw_size 0 marks an uncompressed body, whose first byte must be the chunk format version.
    if (d->raw_size == 0 && d->bytes[0] != CHUNK_FORMAT_VERSION) return false;
    // The zstd frame header announces its content size; an unknown or error value never equals a
    // raw_size, so such bodies fail.
    if (d->raw_size != 0 && ZSTD_getFrameContentSize(d->bytes, d->length) != (unsigned long long)d->raw_size)
        return false;
    if (!verify) return true;
    const uint8_t *bytes = d->bytes;
    size_t length = d->length;
    void *plain = nullptr;
    if (d->raw_size != 0) {
        // length becomes the decompressed size for the deserializer.
        plain = net_decompress_alloc(d->bytes, d->length, d->raw_size, &length);
        if (!plain) return false;
        bytes = (const uint8_t *)plain;
    }
    NetBuffer reader;
    net_buffer_read_init(&reader, bytes, length);
    Chunk *chunk = chunk_deserialize_alloc(&reader, ChunkPos{d->x, d->y, d->z});
    bool ok = chunk != nullptr;
    chunk_destroy(chunk);
    mem_free(plain);
    return ok;
}

// length is the frame's payload length. A bad body is only counted; it never closes the bot.
void chunk_data(FrameContext *f, NetBuffer *b, uint32_t length) {
    BotsCounters &c = f->env->stats->counters;
    PacketChunkData d;
    if (!packet_chunk_data_read(b, &d)) {
        c.chunk_invalid++;
        return;
    }
    c.chunks++;
    c.chunk_bytes += length;
    uint64_t latency = 0;
    ChunkAnswer answer = CHUNK_ANSWER_UNASKED;
    // Only chunks in the bot's dimension that arrive while it is in game are matched to its
    // requests; all others count as unrequested.
    if (f->bot->phase == BOT_IN_GAME && d.dimension == f->bot->dimension)
        answer = bots_view_received(&f->bot->view, ChunkKey{d.x, d.y, d.z}, f->env->now_us, &latency);
    if (answer == CHUNK_ANSWER_UNASKED) c.chunk_unrequested++;
    else latency_record(&f->env->stats->chunk, latency);
    if (answer == CHUNK_ANSWER_LATE) c.chunk_late++;
    if (!chunk_body_valid(&d, f->env->options->verify_chunks)) c.chunk_invalid++;
}

// The server moved the bot (a correction or a teleport).
void correction(FrameContext *f, NetBuffer *b) {
    Bot *bot = f->bot;
    PacketPlayerMove move;
    if (!packet_player_move_read(b, &move)) {
        f->closing = BOT_END_PROTOCOL_ERROR;
        return;
    }
    f->env->stats->counters.corrections++;
    // The walker moves to the server's position in any phase.
    bots_walker_place(&bot->walker, move.x, move.y, move.z);
    // A new dimension starts a fresh view with the same settings enter_game uses.
    if (move.dimension != bot->dimension) {
        bot->dimension = move.dimension;
        const BotsOptions *o = f->env->options;
        bots_view_init(&bot->view, o->view_radius, o->view_height, o->inflight, o->behaviour == BOT_IDLE ? 0.0 : o->speed,
                       f->env->now_us);
    }
    // Before the game starts the view is not positioned, since enter_game does that.
    if (bot->phase == BOT_IN_GAME) bots_view_position(&bot->view, move.x, move.y, move.z, f->env->now_us);
}

// The ping value is the send time from pings_send, so now minus value is the round trip. With now
// 10000000 and value 9950000, 50000 us is recorded.
void pong(BotEnv *env, LatencyHistogram *histogram, uint64_t *answered, NetBuffer *b) {
    PacketPing ping;
    if (!packet_ping_read(b, &ping)) return;
    // A value in the future or more than an hour old is ignored and not counted.
    if (ping.value > env->now_us || env->now_us - ping.value > PONG_AGE_MAX_US) return;
    (*answered)++;
    latency_record(histogram, env->now_us - ping.value);
}

// Records the server's own tick figures once per broadcast.
void world_time(BotEnv *env, NetBuffer *b) {
    PacketWorldTime t;
    // world_tick lives in the env shared by the loop's bots, so a broadcast that reaches every bot
    // is recorded once.
    if (!packet_world_time_read(b, &t) || t.tick == env->world_tick) return;
    env->world_tick = t.tick;
    latency_record(&env->stats->server_tick, (uint64_t)t.tick_duration * 100);
    latency_record(&env->stats->server_rate, t.tick_rate);
}

// Callback for bots_frames_recv. Returning false once a closing reason is set stops it from
// handing over further frames.
bool frame_handle(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
    FrameContext *f = (FrameContext *)user;
    BotsCounters &c = f->env->stats->counters;
    c.frames++;
    c.bytes_tcp += PACKET_FRAME_HEADER_SIZE + length;
    NetBuffer b;
    net_buffer_read_init(&b, payload, length);
    switch (type) {
    case PACKET_HANDSHAKE_RESPONSE: handshake_response(f, &b); break;
    case PACKET_SERVER_STATUS: server_status(f, &b); break;
    case PACKET_ASSETS_MANIFEST: assets_manifest(f, &b); break;
    case PACKET_ASSETS_CHUNK: assets_chunk(f, &b); break;
    case PACKET_REGISTRY_SYNC:
        // The first bot of the loop to see a registry sets the block for every bot of this env; 0
        // means not learnt yet.
        if (f->env->build_block == 0) f->env->build_block = bots_registry_build_block(payload, length);
        break;
    case PACKET_ASSETS_END: enter_game(f); break;
    case PACKET_PONG: pong(f->env, &f->env->stats->ping_tcp, &c.pongs_tcp, &b); break;
    case PACKET_CHUNK_DATA: chunk_data(f, &b, length); break;
    case PACKET_PLAYER_MOVE: correction(f, &b); break;
    case PACKET_MESSAGE: {
        PacketMessage m;
        // Only messages of kind 1 are counted as chats.
        if (packet_message_read(&b, &m) && m.kind == 1) c.chats_received++;
        break;
    }
    case PACKET_WORLD_TIME: world_time(f->env, &b); break;
    case PACKET_BLOCK_UPDATE: c.block_updates++; break;
    case PACKET_BLOCK_UPDATE_BATCH: {
        uint16_t count = 0;
        // Only the batch count from the header is read; the updates themselves are skipped.
        if (packet_block_update_batch_header_read(&b, &count)) c.block_updates += count;
        break;
    }
    default: break;
    }
    return f->closing == BOT_END_NONE;
}

// -- Playing ----------------------------------------------------------------------------------------------

void move_send(Bot *bot, BotEnv *env, double dt) {
    // The walker step gives the horizontal velocity; vertical velocity is sent as 0.
    float vx = 0, vz = 0;
    bots_walker_step(&bot->walker, dt, &vx, &vz);
    const BotWalker &w = bot->walker;
    bot->move_sequence++;
    // The sequence skips 0 on wrap-around: 0xFFFFFFFF plus 1 gives 0, which becomes 1.
    if (bot->move_sequence == 0) bot->move_sequence = 1;
    PacketPlayerMove move{w.x, w.y, w.z, vx, 0.0f, vz, w.yaw, 0.0f, bot->dimension, 0, bot->move_sequence};
    if (datagram_send(bot, env, PACKET_PLAYER_MOVE, packet_player_move_write, &move)) env->stats->counters.moves++;
    // The view follows the walker even when the datagram failed to go out.
    bots_view_position(&bot->view, w.x, w.y, w.z, env->now_us);
}

void chunks_request(Bot *bot, BotEnv *env, BotEnd *closing) {
    ChunkKey keys[REQUESTS_PER_TICK];
    // The view decides how many keys are due; this tick takes at most 64.
    size_t n = bots_view_next_requests(&bot->view, env->now_us, keys, REQUESTS_PER_TICK);
    for (size_t i = 0; i < n; i++) {
        PacketChunkRequest r{bot->dimension, keys[i].x, keys[i].y, keys[i].z};
        // The first failed append stops the loop; the failure is already recorded in closing.
        if (!frame_send(bot, PACKET_CHUNK_REQUEST, packet_chunk_request_write, &r, closing)) return;
        env->stats->counters.chunk_requests++;
    }
}

void pings_send(Bot *bot, BotEnv *env, BotEnd *closing) {
    // The same send time goes out on TCP and UDP, so both round trips are measured from one clock
    // reading.
    PacketPing ping{env->now_us};
    if (frame_send(bot, PACKET_PING, packet_ping_write, &ping, closing)) env->stats->counters.pings_tcp++;
    if (datagram_send(bot, env, PACKET_PING, packet_ping_write, &ping)) env->stats->counters.pings_udp++;
}

void chat_send(Bot *bot, BotEnv *env, BotEnd *closing) {
    PacketMessage m{};
    // Pre-increment numbers the first chat 1.
    std::snprintf(m.text, sizeof m.text, "%s says hello (%u)", bot->name, ++bot->chats);
    if (frame_send(bot, PACKET_MESSAGE, packet_message_write, &m, closing)) env->stats->counters.chats_sent++;
}

// Places a block above the bot's head two cells ahead, then clears it.
void build_send(Bot *bot, BotEnv *env, BotEnd *closing) {
    PacketBlockAction a{};
    // The cell is chosen only when placing and remembered, so the removal that follows clears the
    // same cell even after the bot has walked on.
    if (!bot->build_placed) {
        bot->build_cell[0] = (int32_t)std::floor(bot->walker.x) + 2;
        bot->build_cell[1] = (int32_t)std::floor(bot->walker.y) + 3;
        bot->build_cell[2] = (int32_t)std::floor(bot->walker.z);
        a.action = 0;
        // Block 1 is used until a registry has supplied a block.
        a.block = env->build_block ? env->build_block : 1;
    } else {
        a.action = 1;
    }
    a.x = bot->build_cell[0];
    a.y = bot->build_cell[1];
    a.z = bot->build_cell[2];
    if (frame_send(bot, PACKET_BLOCK_ACTION, packet_block_action_write, &a, closing)) {
        env->stats->counters.block_actions++;
        // The place/remove toggle flips only when the frame was queued.
        bot->build_placed = !bot->build_placed;
    }
}

void play(Bot *bot, BotEnv *env, BotEnd *closing) {
    const BotsOptions *o = env->options;
    uint64_t now = env->now_us;
    // Timed-out requests are counted before new ones are asked for.
    env->stats->counters.chunk_timeouts += bots_view_expire(&bot->view, now, seconds_us(o->chunk_timeout_s));
    if (o->behaviour != BOT_IDLE && now >= bot->next_move_us) {
        // With a move_rate of 20 the interval is 50000 us.
        uint64_t interval = seconds_us(1.0 / o->move_rate);
        move_send(bot, env, 1.0 / o->move_rate);
        bot->next_move_us += interval;
        // With next at 1000000, an interval of 50000 and now at 1200000, 1050000 plus 50000 is
        // still behind now, so the next move goes to 1250000 instead of sending several at once.
        if (bot->next_move_us + interval < now) bot->next_move_us = now + interval; // fell behind: do not burst
    }
    chunks_request(bot, env, closing);
    if (now >= bot->next_ping_us) {
        pings_send(bot, env, closing);
        // Pings are spaced from now rather than from the previous due time, so a late tick delays
        // the rest.
        bot->next_ping_us = now + seconds_us(o->ping_interval_s);
    }
    if (o->behaviour == BOT_WALK_CHAT && now >= bot->next_chat_us) {
        chat_send(bot, env, closing);
        bot->next_chat_us = now + jitter_us(bot, 10.0, 30.0);
    }
    if (o->behaviour == BOT_BUILDER && now >= bot->next_build_us) {
        build_send(bot, env, closing);
        bot->next_build_us = now + jitter_us(bot, 2.0, 4.0);
    }
}

// Flushes the output; closes the bot when a call above asked for it.
void settle(Bot *bot, BotEnv *env, BotEnd closing) {
    // A bot that is connecting or already done has nothing to flush; a failed flush is taken as
    // the server having closed.
    if (closing == BOT_END_NONE && bot->phase != BOT_DONE && bot->phase != BOT_CONNECTING &&
        !net_stream_flush(&bot->stream, nullptr))
        closing = BOT_END_CLOSED_BY_SERVER;
    if (closing != BOT_END_NONE) bot_stop(bot, env, closing);
}

} // namespace

// -- Identity ----------------------------------------------------------------------------------------------

void bots_client_uuid(bool seeded, uint64_t seed, uint32_t index, uint8_t out[16]) {
    if (!seeded) {
        uuid_v4_generate(out);
        return;
    }
    // Mixing the seed and the index gives each bot its own uuid, the same on every run with that
    // seed.
    uint64_t state = rand_mix64(seed) ^ rand_mix64(0x51554152ull + index);
    uint64_t hi = rand_next_u64(&state), lo = rand_next_u64(&state);
    for (int i = 0; i < 8; i++) {
        out[i] = (uint8_t)(hi >> (56 - 8 * i));
        out[8 + i] = (uint8_t)(lo >> (56 - 8 * i));
    }
    // These two lines set the version 4 and variant bits over the random bits.
    out[6] = (uint8_t)((out[6] & 0x0F) | 0x40);
    out[8] = (uint8_t)((out[8] & 0x3F) | 0x80);
}

uint16_t bots_registry_build_block(const uint8_t *body, size_t length) {
    NetBuffer b;
    net_buffer_read_init(&b, body, length);
    // Each read below advances only while the buffer is ok; once one fails the loops stop.
    uint16_t registries = net_buffer_read_u16(&b);
    char type[256], name[256];
    for (uint16_t r = 0; r < registries && net_buffer_ok(&b); r++) {
        net_buffer_read_string(&b, type, sizeof type);
        uint32_t count = net_buffer_read_u32(&b);
        bool blocks = std::strcmp(type, "block") == 0;
        uint32_t lowest = 0;
        for (uint32_t i = 0; i < count && net_buffer_ok(&b); i++) {
            uint32_t index = net_buffer_read_u32(&b);
            net_buffer_read_string(&b, name, sizeof name);
            // Entries of other registries are still read to advance past them. Indices 0 and above
            // 0xFFFF never qualify.
            if (!blocks || !net_buffer_ok(&b) || index == 0 || index > 0xFFFF) continue;
            if (std::strcmp(name, "base:stone") == 0) return (uint16_t)index;
            if (lowest == 0 || index < lowest) lowest = index;
        }
        // The first block registry decides: with entries 5 and 3 and no stone the result is 3; a
        // truncated registry gives 0.
        if (blocks) return net_buffer_ok(&b) ? (uint16_t)lowest : 0;
    }
    return 0;
}

// -- Lifecycle ----------------------------------------------------------------------------------------------

void bot_init(Bot *bot, uint32_t index, const BotsOptions *o) {
    bot->index = index;
    // With prefix "bot" and index 7 the name is "bot-7".
    std::snprintf(bot->name, sizeof bot->name, "%s-%u", o->name_prefix.c_str(), index);
    bots_client_uuid(o->seeded, o->seed, index, bot->client_uuid);
    // Adding index+1 times the constant makes bot 0's stream differ from the bare seed; unseeded
    // runs start from a secure random value.
    bot->rng = rand_mix64((o->seeded ? o->seed : rand_secure_u64()) + 0x9E3779B97F4A7C15ull * (index + 1));
    bot->phase = BOT_PENDING;
    bot->end = BOT_END_NONE;
}

bool bot_start(Bot *bot, BotEnv *env) {
    // start_us is also the base of the join timeout in bot_tick.
    bot->start_us = env->now_us;
    env->stats->counters.started++;
    Socket *tcp = socket_create(SOCKET_IPV4, SOCKET_STREAM);
    bot->udp = socket_create(SOCKET_IPV4, SOCKET_DATAGRAM);
    // The stream takes the socket before any check, so bot_stop frees it on every failure path.
    bot->stream.socket = tcp;
    if (!tcp || !bot->udp || !socket_nonblocking_set(tcp, true) || !socket_nonblocking_set(bot->udp, true) ||
        !socket_bind(bot->udp, nullptr, 0)) {
        bot_stop(bot, env, BOT_END_SOCKET_ERROR);
        return false;
    }
    socket_nodelay_set(tcp, true);
    bot->phase = BOT_CONNECTING;
    // The connect is non-blocking; its outcome is read in bot_on_tcp.
    if (!socket_connect_probe(tcp, env->address.c_str(), env->port)) {
        bot_stop(bot, env, BOT_END_CONNECT_FAILED);
        return false;
    }
    return true;
}

void bot_on_tcp(Bot *bot, BotEnv *env, bool readable, bool writable, bool error) {
    if (bot->phase == BOT_DONE || bot->phase == BOT_PENDING) return;
    BotEnd closing = BOT_END_NONE;
    if (bot->phase == BOT_CONNECTING) {
        // With no readiness reported the connect is still in progress.
        if (!readable && !writable && !error) return;
        int code = 0;
        socklen_t size = sizeof code;
        // SO_ERROR holds the result of the non-blocking connect; any error ends the bot as a
        // failed connect.
        if (getsockopt(bot_tcp_fd(bot), SOL_SOCKET, SO_ERROR, &code, &size) != 0 || code != 0) {
            bot_stop(bot, env, BOT_END_CONNECT_FAILED);
            return;
        }
        bot->phase = BOT_HANDSHAKING;
        handshake_send(bot, env, &closing);
    } else if (readable || error) {
        FrameContext f{bot, env, BOT_END_NONE};
        int result = bots_frames_recv(&bot->reader, bot->stream.socket, frame_handle, &f);
        closing = f.closing;
        // A server close only counts when no handler already gave a reason.
        if (closing == BOT_END_NONE && result == NET_STREAM_CLOSED) closing = BOT_END_CLOSED_BY_SERVER;
    }
    settle(bot, env, closing);
}

void bot_on_udp(Bot *bot, BotEnv *env) {
    if (bot->phase == BOT_DONE || bot->phase == BOT_PENDING) return;
    BotsStats *s = env->stats;
    // Datagrams come in batches (every other bot's PLAYER_STATE): take up to
    // DATAGRAM_BATCH per call, each cut to DATAGRAM_KEEP bytes (the type and a
    // PONG's value are all that is read; MSG_TRUNC still reports full sizes).
    static thread_local uint8_t bytes[DATAGRAM_BATCH][DATAGRAM_KEEP];
    mmsghdr messages[DATAGRAM_BATCH];
    iovec vectors[DATAGRAM_BATCH];
    for (;;) {
        for (size_t i = 0; i < DATAGRAM_BATCH; i++) {
            vectors[i] = iovec{bytes[i], DATAGRAM_KEEP};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        // With MSG_TRUNC, msg_len is the datagram's full size, so bytes_udp counts full sizes
        // while only the first 128 bytes are kept.
        int n = recvmmsg(bot_udp_fd(bot), messages, DATAGRAM_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n <= 0) return;
        for (int i = 0; i < n; i++) {
            size_t length = messages[i].msg_len;
            s->counters.bytes_udp += length;
            NetBuffer b;
            net_buffer_read_init(&b, bytes[i], length < DATAGRAM_KEEP ? length : DATAGRAM_KEEP);
            PacketDatagramHeader header;
            if (!packet_datagram_header_read(&b, &header, false)) continue;
            if (header.type == PACKET_PONG) pong(env, &s->ping_udp, &s->counters.pongs_udp, &b);
            else if (header.type == PACKET_PLAYER_STATE) s->counters.player_states++;
        }
        // A full batch may leave more datagrams queued, so another receive is tried.
        if (n < (int)DATAGRAM_BATCH) return;
    }
}

void bot_tick(Bot *bot, BotEnv *env) {
    if (bot->phase == BOT_DONE || bot->phase == BOT_PENDING) return;
    BotEnd closing = BOT_END_NONE;
    if (bot->phase == BOT_IN_GAME) play(bot, env, &closing);
    else if (env->now_us - bot->start_us >= seconds_us(env->options->join_timeout_s)) closing = BOT_END_JOIN_TIMEOUT;
    settle(bot, env, closing);
}

void bot_stop(Bot *bot, BotEnv *env, BotEnd end) {
    // Stopping twice records nothing the second time.
    if (bot->phase == BOT_DONE) return;
    BotsCounters &c = env->stats->counters;
    // A run that ends while the bot is still joining counts as unfinished; a bot in game or never
    // started counts nothing.
    if (end == BOT_END_NONE) {
        if (bot->phase != BOT_IN_GAME && bot->phase != BOT_PENDING) c.failed[BOT_END_UNFINISHED]++;
    } else if (bot->phase == BOT_IN_GAME) {
        c.disconnected[end]++;
    } else {
        c.failed[end]++;
    }
    socket_destroy(bot->stream.socket);
    bot->stream.socket = nullptr;
    net_stream_buffers_free(&bot->stream);
    bots_frames_free(&bot->reader);
    socket_destroy(bot->udp);
    bot->udp = nullptr;
    packet_assets_manifest_free(&bot->manifest);
    std::vector<BotBundle>().swap(bot->bundles);
    // The view is reset to an empty one and its containers shrunk so a finished bot holds no chunk
    // state.
    bots_view_init(&bot->view, 0, 0, 1, 0.0, env->now_us);
    bot->view.wanted.shrink_to_fit();
    bot->view.pending.shrink_to_fit();
    bot->view.expired.shrink_to_fit();
    bot->view.marks.shrink_to_fit();
    bot->phase = BOT_DONE;
    bot->end = end;
}

int bot_tcp_fd(const Bot *bot) { return socket_fd(bot->stream.socket); }
int bot_udp_fd(const Bot *bot) { return socket_fd(bot->udp); }

bool bot_needs_write(const Bot *bot) {
    // A connecting socket is watched for writability because that is how the connect's completion
    // shows up.
    return bot->phase == BOT_CONNECTING || (bot->phase != BOT_DONE && net_stream_backlog(&bot->stream) > 0);
}
