// bots_bot: one headless client. It connects, hand-shakes, syncs assets
// through the shared cache, enters the game, then walks (PLAYER_MOVE
// datagrams with its session token), keeps the chunks around it, pings on
// TCP and UDP, chats or builds as its behaviour says, and takes the server's
// corrections. It never blocks: the event loop calls it when a socket is
// ready and on every tick, and it records what it sees in the loop's stats.
//
// A bot belongs to the one event-loop thread that runs it; the cache is the
// only thing it shares (and locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bots_cache.h"
#include "bots_frames.h"
#include "bots_options.h"
#include "bots_stats.h"
#include "bots_view.h"
#include "bots_walk.h"
#include "net/packet.h"
#include "net/stream.h"

struct Socket;

enum BotPhase : uint8_t {
    BOT_PENDING = 0,     // not started yet
    BOT_CONNECTING = 1,  // TCP connect in progress
    BOT_HANDSHAKING = 2, // HANDSHAKE_REQUEST sent
    BOT_WAITING = 3,     // accepted, waiting for the server to be ready
    BOT_SYNCING = 4,     // ASSETS_REQUEST sent, waiting for ASSETS_END
    BOT_IN_GAME = 5,
    BOT_DONE = 6,        // closed; `end` says why
};

// What a bot needs from the loop that runs it (one per loop thread).
struct BotEnv {
    const BotsOptions *options;
    BotsCache *cache;
    BotsStats *stats;       // the loop's stats (the loop holds their lock)
    std::string address;    // numeric server address
    uint16_t port;
    uint64_t now_us;        // the loop's clock for this pass
    uint16_t build_block;   // block id builders place; learnt from REGISTRY_SYNC
    uint64_t world_tick;    // tick of the last WORLD_TIME recorded (each broadcast reaches every bot)
};

// A bundle being received during the asset sync.
struct BotBundle {
    std::vector<uint8_t> stored; // assembled bytes (only when the cache lacks the bundle)
    uint32_t received;
    bool keep;
    bool done;
};

struct Bot {
    uint32_t index;
    char name[64];
    uint8_t client_uuid[16];
    BotPhase phase;
    BotEnd end;
    NetStream stream;   // owns the TCP socket; its out queue holds what the bot sends
    FrameReader reader; // what the bot receives
    Socket *udp;
    bool want_write;    // registered for writability with the loop
    uint64_t start_us;  // connect attempted
    uint64_t rng;

    uint32_t token;
    uint8_t player_uuid[16];
    uint16_t dimension;
    uint64_t status_hash; // asset hash of the last ready SERVER_STATUS
    bool manifest_seen;   // the server answered the asset request
    PacketAssetsManifest manifest;
    std::vector<BotBundle> bundles;

    BotWalker walker;
    ChunkView view;
    uint32_t move_sequence;
    uint64_t next_move_us, next_ping_us, next_chat_us, next_build_us;
    bool build_placed;
    int32_t build_cell[3];
    uint32_t chats;
};

// A client uuid (version 4 layout): random, or derived from seed and index.
void bots_client_uuid(bool seeded, uint64_t seed, uint32_t index, uint8_t out[16]);
// Picks the block builders place from a REGISTRY_SYNC body: "base:stone" when
// the block registry has it, else its lowest non-zero index; 0 when there is
// none or the body does not parse.
uint16_t bots_registry_build_block(const uint8_t *body, size_t length);

// Prepares a bot (name, uuid, seeded randomness); nothing is opened.
void bot_init(Bot *bot, uint32_t index, const BotsOptions *options);
// Opens the sockets and starts connecting. False when the bot is already
// done (its failure recorded).
bool bot_start(Bot *bot, BotEnv *env);
// Socket readiness from the loop.
void bot_on_tcp(Bot *bot, BotEnv *env, bool readable, bool writable, bool error);
void bot_on_udp(Bot *bot, BotEnv *env);
// Periodic work: time-outs, moves, chunk requests, pings, chat, building,
// and flushing what was queued.
void bot_tick(Bot *bot, BotEnv *env);
// Closes the bot. `end` BOT_END_NONE means the run is over: a bot still
// joining then counts as failed ("join_timeout"), one in game as fine.
void bot_stop(Bot *bot, BotEnv *env, BotEnd end);
// Descriptors for the loop (-1 when closed) and whether the bot has output
// waiting for the socket.
int bot_tcp_fd(const Bot *bot);
int bot_udp_fd(const Bot *bot);
bool bot_needs_write(const Bot *bot);
