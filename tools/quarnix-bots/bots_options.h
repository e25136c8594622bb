// bots_options: the command line of quarnix-bots. Options are "--name value"
// or "--name=value"; the table in bots_options.cpp is also the help text.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

enum BotBehaviour : uint8_t {
    BOT_IDLE = 0,      // stands at its spawn: pings, keeps its chunks
    BOT_WALK = 1,      // walks a random path
    BOT_WALK_CHAT = 2, // walks and chats now and then
    BOT_BUILDER = 3,   // walks and places / clears cells near itself
};

enum BotsFormat : uint8_t { BOTS_FORMAT_TEXT = 0, BOTS_FORMAT_JSON = 1 };

struct BotsOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 1983;
    uint32_t count = 10;
    double ramp = 50.0;           // bots started per second
    double duration_s = 30.0;     // run time after the last bot started
    int view_radius = 3;          // chunks, horizontal (0..5)
    int view_height = 1;          // chunks, vertical (0..5)
    BotBehaviour behaviour = BOT_WALK;
    std::string password;
    BotsFormat format = BOTS_FORMAT_TEXT;
    double interval_s = 5.0;      // progress reports; 0 for none
    std::string cache = ".quarnix-bots-cache"; // "" keeps the cache in memory
    bool seeded = false;          // client uuids derived from seed and index
    uint64_t seed = 0;
    std::string name_prefix = "bot";
    uint32_t threads = 1;
    double move_rate = 20.0;      // PLAYER_MOVE datagrams per second
    double speed = 4.3;           // walking speed, cells per second
    double roam = 96.0;           // radius of the wander disc, cells
    uint32_t inflight = 32;       // unanswered chunk requests per bot
    double ping_interval_s = 1.0;
    double join_timeout_s = 60.0;
    double chunk_timeout_s = 10.0;
    bool verify_chunks = false;   // decompress and deserialize every chunk
    int log_level = 2;            // warn
    bool help = false;
};

// Parses argv (argv[0] skipped) into `out`. False with a message in `error`
// for an unknown option, a missing or malformed value or a value out of range.
bool bots_options_parse(int argc, const char *const *argv, BotsOptions *out, std::string *error);
// The usage text.
std::string bots_options_help();
// The behaviour's name ("idle", "walk", "walk+chat", "builder").
const char *bots_behaviour_name(BotBehaviour behaviour);
