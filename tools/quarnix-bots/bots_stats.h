// bots_stats: the figures a bot swarm collects. A latency histogram with
// bounded relative error (log-scale buckets, 64 per octave: any percentile it
// reports is within 1/64 of the true sample value), the swarm's counters and
// the per-reason tallies of failed joins and disconnects.
//
// Not thread-safe: each event-loop thread records into its own BotsStats and
// the reporter merges them under that thread's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// -- Latency histogram ----------------------------------------------------------

constexpr int LATENCY_SUB_BITS = 6; // 64 buckets per power of two
constexpr size_t LATENCY_BUCKETS = 64 + (64 - LATENCY_SUB_BITS) * 64;

struct LatencyHistogram {
    uint64_t counts[LATENCY_BUCKETS];
    uint64_t count;
    uint64_t min; // valid when count > 0
    uint64_t max;
};

// Empties the histogram.
void latency_reset(LatencyHistogram *histogram);
// Records one value (any unit; the swarm uses microseconds).
void latency_record(LatencyHistogram *histogram, uint64_t value);
// Adds every sample of `from` to `into`.
void latency_merge(LatencyHistogram *into, const LatencyHistogram *from);
// The nearest-rank percentile p (0..100): the smallest recorded value such
// that at least p% of the samples are not above it, to within one bucket
// (1/64 of the value), never outside [min, max]. p >= 100 gives max exactly.
// 0 for an empty histogram.
uint64_t latency_percentile(const LatencyHistogram *histogram, double p);
// Bucket index of a value and the lowest value of a bucket (for tests).
size_t latency_bucket_of(uint64_t value);
uint64_t latency_bucket_low(size_t bucket);

// The exact nearest-rank percentile of `samples` (sorted in place); 0 when
// empty. The reference the histogram is checked against.
uint64_t percentile_nearest_rank(std::vector<uint64_t> &samples, double p);

// -- Outcomes --------------------------------------------------------------------

// Why a bot stopped, or never reached the game.
enum BotEnd : uint8_t {
    BOT_END_NONE = 0,
    BOT_END_CONNECT_FAILED,   // TCP connect refused or failed
    BOT_END_BAD_VERSION,      // handshake verdicts 1..5
    BOT_END_SERVER_FULL,
    BOT_END_BANNED,
    BOT_END_NOT_WHITELISTED,
    BOT_END_BAD_PASSWORD,
    BOT_END_REJECTED_OTHER,   // a verdict this tool does not know
    BOT_END_JOIN_TIMEOUT,     // not in game within the join time-out
    BOT_END_CLOSED_BY_SERVER, // the server closed (or reset) the connection
    BOT_END_PROTOCOL_ERROR,   // a frame from the server did not parse
    BOT_END_SEND_FAILED,      // the socket failed or the server stopped draining
    BOT_END_SOCKET_ERROR,     // no socket could be made (descriptor limit)
    BOT_END_UNFINISHED,       // still joining when the run ended
    BOT_END_COUNT,
};

// Stable lower-case name of an outcome ("server_full", "closed_by_server"...).
const char *bots_end_name(BotEnd end);
// The outcome of a refused handshake status (1..5, others REJECTED_OTHER).
BotEnd bots_end_of_verdict(uint8_t status);

// -- Counters ----------------------------------------------------------------------

// Every member is a uint64_t: the record is merged as an array.
struct BotsCounters {
    uint64_t started;   // bots whose connect was attempted
    uint64_t accepted;  // handshakes accepted
    uint64_t joined;    // bots that reached the game
    uint64_t failed[BOT_END_COUNT];       // bots that never reached the game, by reason
    uint64_t disconnected[BOT_END_COUNT]; // bots that left the game before the end, by reason

    uint64_t bytes_tcp; // frame bytes received (headers included)
    uint64_t bytes_udp; // datagram bytes received
    uint64_t frames;

    uint64_t chunk_requests;
    uint64_t chunks;           // CHUNK_DATA frames received
    uint64_t chunk_bytes;      // their payload bytes
    uint64_t chunk_timeouts;   // requests not answered within the chunk time-out
    uint64_t chunk_late;       // answers to requests that had timed out (their latency is recorded too)
    uint64_t chunk_unrequested; // CHUNK_DATA for a chunk not asked for (or answered twice)
    uint64_t chunk_invalid;    // CHUNK_DATA that failed to parse or verify

    uint64_t pings_tcp, pongs_tcp;
    uint64_t pings_udp, pongs_udp;

    uint64_t moves;           // PLAYER_MOVE datagrams sent
    uint64_t corrections;     // PLAYER_MOVE frames from the server
    uint64_t player_states;   // PLAYER_STATE datagrams received
    uint64_t chats_sent, chats_received;
    uint64_t block_actions, block_updates;

    uint64_t asset_bundles;     // bundles received
    uint64_t asset_bytes;       // their stored bytes
    uint64_t asset_invalid;     // bundles whose size or key did not check out
    uint64_t assets_up_to_date; // syncs answered with an empty manifest
    uint64_t assets_streamed;   // syncs that streamed at least one bundle
    uint64_t server_busy;       // SERVER_STATUS back to loading while in game
};

// Everything one event-loop thread gathers between two collections.
struct BotsStats {
    BotsCounters counters;
    LatencyHistogram join;     // connect started -> in game
    LatencyHistogram chunk;    // CHUNK_REQUEST sent -> CHUNK_DATA received
    LatencyHistogram ping_tcp; // PING frame -> PONG frame
    LatencyHistogram ping_udp; // PING datagram -> PONG datagram
    LatencyHistogram lag;      // how late the swarm ran its bots' ticks: a busy swarm inflates every figure
    // What the server says of its own tick in WORLD_TIME (every 2 s, one
    // sample per broadcast per event-loop thread): the average tick body time
    // in microseconds (tenths of a millisecond on the wire) and the measured
    // rate in tenths of a tick per second.
    LatencyHistogram server_tick;
    LatencyHistogram server_rate;
};

void bots_stats_reset(BotsStats *stats);
// Adds every counter and sample of `from` to `into`.
void bots_stats_merge(BotsStats *into, const BotsStats *from);
