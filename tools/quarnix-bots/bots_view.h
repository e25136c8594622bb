// bots_view: which chunks one bot asks for, and when. A bot keeps the chunks
// within its view radius of its current chunk, asks for the missing ones
// nearest first, forgets those beyond the radius plus one, and stays inside
// the server's rules:
//  - reach: the server serves a chunk only within 5 chunks (on every axis) of
//    the chunk of the position it last accepted from the player. The bot does
//    not know which of its moves the server holds when a request arrives, so
//    it asks only for chunks within reach of every position it sent in the
//    last BOTS_SETTLE_US (and of the newest one before that), each widened by
//    the distance it may still walk before the request arrives (its
//    look-ahead: speed × BOTS_SETTLE_US);
//  - rate: the server drops chunk requests past 512 in its one-second window.
//    A token bucket (BOTS_CHUNK_RATE per second, bursts of BOTS_CHUNK_BURST)
//    keeps any 1.1 s of requests under 512, whatever the window alignment;
//  - in flight: at most a given number of unanswered requests.
// One bot's view belongs to the thread that runs the bot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

constexpr int BOTS_CHUNK_REACH = 5;
constexpr uint64_t BOTS_SETTLE_US = 300000;
constexpr double BOTS_CHUNK_RATE = 350.0;
constexpr double BOTS_CHUNK_BURST = 100.0;
constexpr int BOTS_VIEW_RADIUS_MAX = BOTS_CHUNK_REACH;
// Timed-out requests remembered, so a late answer is told from one nobody asked for.
constexpr size_t BOTS_EXPIRED_KEPT = 256;

struct ChunkKey {
    int32_t x, y, z;
    bool operator==(const ChunkKey &) const = default;
};

struct ChunkKeyHash {
    size_t operator()(const ChunkKey &k) const noexcept {
        uint64_t h = (uint64_t)(uint32_t)k.x * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t)(uint32_t)k.y * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= (uint64_t)(uint32_t)k.z * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return (size_t)h;
    }
};

// The chunk holding a position (floor of the cell, floor-divided by 64).
ChunkKey bots_chunk_of(double x, double y, double z);

// A token bucket: `rate` tokens a second up to `burst`; starts full.
struct TokenBucket {
    double rate;
    double burst;
    double tokens;
    uint64_t last_us;
};
void bots_bucket_init(TokenBucket *bucket, double rate, double burst, uint64_t now_us);
// Takes one token when there is one.
bool bots_bucket_take(TokenBucket *bucket, uint64_t now_us);

struct ChunkPending {
    ChunkKey key;
    uint64_t sent_us;
};

// A position sent, as the chunks it may stand in until a request arrives.
struct PositionMark {
    uint64_t at_us;
    ChunkKey low, high;
};

struct ChunkView {
    int radius;        // horizontal view radius in chunks (0..5)
    int height;        // vertical view radius in chunks (0..5)
    uint32_t inflight_max;
    double lookahead;  // cells the bot may move within BOTS_SETTLE_US
    bool has_center;
    ChunkKey center;                 // chunk of the bot's current position
    std::vector<ChunkKey> wanted;    // missing chunks in view not asked for yet, nearest first
    std::unordered_set<ChunkKey, ChunkKeyHash> loaded; // received and still in view
    std::vector<ChunkPending> pending; // asked for, not answered yet
    std::vector<ChunkPending> expired; // timed out, newest last (at most BOTS_EXPIRED_KEPT)
    std::vector<PositionMark> marks;   // positions sent recently, oldest first
    TokenBucket bucket;
};

// Sets up an empty view (radius and height clamped to 0..5) for a bot that
// moves at most `speed` cells a second.
void bots_view_init(ChunkView *view, int radius, int height, uint32_t inflight_max, double speed, uint64_t now_us);
// Notes a position the server may now hold (a move sent or a correction
// taken) and recentres the view on its chunk: chunks beyond the radius plus
// one are forgotten, missing ones in view are queued nearest first.
void bots_view_position(ChunkView *view, double x, double y, double z, uint64_t now_us);
// Whether the server, holding any of the recent positions, serves `key`.
bool bots_view_in_reach(const ChunkView *view, ChunkKey key, uint64_t now_us);
// Picks the chunks to ask for now (at most `max`), marks them pending and
// returns how many were written to `out`.
size_t bots_view_next_requests(ChunkView *view, uint64_t now_us, ChunkKey *out, size_t max);
enum ChunkAnswer : uint8_t {
    CHUNK_ANSWER_PENDING = 0, // answers a request in flight
    CHUNK_ANSWER_LATE = 1,    // answers a request that had timed out
    CHUNK_ANSWER_UNASKED = 2, // nobody asked (or it was answered already)
};
// A CHUNK_DATA for `key` arrived. For an answer to a pending or timed-out
// request `latency_us` gets the time since the request and the chunk is
// loaded if it is still in view.
ChunkAnswer bots_view_received(ChunkView *view, ChunkKey key, uint64_t now_us, uint64_t *latency_us);
// Drops requests older than `timeout_us` (they may be asked again, and a
// late answer is still recognised); returns how many.
size_t bots_view_expire(ChunkView *view, uint64_t now_us, uint64_t timeout_us);
