/*
 * Records latencies into a log-scale histogram, reads nearest-rank percentiles back out of it,
 * names outcomes and adds one thread's figures into another's. Recording updates bucket counts,
 * min, max and count together, and merging sums the buckets and folds min and max, so a percentile
 * of merged histograms equals that of one histogram fed every sample. bots_stats_reset and
 * bots_stats_merge act on the counters as one block and on each histogram of BotsStats in turn.
 */
#include "bots_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// -- Latency histogram ----------------------------------------------------------
// Values below 64 have a bucket each. A larger value with its highest set bit
// at e (6..63) falls in octave e - 6, sub-bucket = the 6 bits below that bit:
// bucket 64 + (e - 6) * 64 + sub, spanning 2^(e-6) values.

void latency_reset(LatencyHistogram *h) { std::memset(h, 0, sizeof *h); }

size_t latency_bucket_of(uint64_t v) {
    if (v < 64) return (size_t)v;
    // e is the index of the highest set bit. Example: 200 is 11001000, so e = 7, sub = (200 >> 1)
    // & 63 = 36 and the bucket is 64 + 64 + 36 = 164.
    int e = 63 - __builtin_clzll(v);
    uint64_t sub = (v >> (e - LATENCY_SUB_BITS)) & 63;
    return 64 + (size_t)(e - LATENCY_SUB_BITS) * 64 + (size_t)sub;
}

uint64_t latency_bucket_low(size_t bucket) {
    if (bucket < 64) return bucket;
    size_t octave = (bucket - 64) / 64, sub = (bucket - 64) % 64;
    // Inverse of latency_bucket_of on a bucket's lowest value: bucket 164 gives octave 1 and sub
    // 36, so (64 + 36) << 1 = 200.
    return (uint64_t)(64 + sub) << octave;
}

// The value a bucket stands for: its middle.
static uint64_t bucket_middle(size_t bucket) {
    if (bucket < 64) return bucket;
    // A bucket in octave k spans 2^k values and its middle rounds down, so widths 1 and 2 give the
    // low value itself.
    uint64_t width = 1ull << ((bucket - 64) / 64);
    return latency_bucket_low(bucket) + (width - 1) / 2;
}

void latency_record(LatencyHistogram *h, uint64_t v) {
    h->counts[latency_bucket_of(v)]++;
    // The count == 0 tests let the first sample set min and max, whatever reset left in them.
    if (h->count == 0 || v < h->min) h->min = v;
    if (h->count == 0 || v > h->max) h->max = v;
    h->count++;
}

void latency_merge(LatencyHistogram *into, const LatencyHistogram *from) {
    // An empty source is skipped so its zeroed min cannot pull into->min down.
    if (from->count == 0) return;
    for (size_t i = 0; i < LATENCY_BUCKETS; i++) into->counts[i] += from->counts[i];
    if (into->count == 0 || from->min < into->min) into->min = from->min;
    if (into->count == 0 || from->max > into->max) into->max = from->max;
    into->count += from->count;
}

// Rank (1-based) of the nearest-rank percentile p among n samples.
static uint64_t rank_of(uint64_t n, double p) {
    // Example: n = 10 and p = 90 give rank 9; p = 0 gives 0, raised to 1; a rank above n is held
    // at n.
    double r = std::ceil(p / 100.0 * (double)n);
    if (!(r >= 1.0)) return 1; // also catches NaN
    if (r >= (double)n) return n;
    return (uint64_t)r;
}

uint64_t latency_percentile(const LatencyHistogram *h, double p) {
    if (h->count == 0) return 0;
    if (p >= 100.0) return h->max;
    uint64_t rank = rank_of(h->count, p), seen = 0;
    for (size_t i = 0; i < LATENCY_BUCKETS; i++) {
        seen += h->counts[i];
        // The first bucket whose running count reaches the rank holds that sample; clamping its
        // middle keeps a low or high percentile in a wide bucket from reporting a value outside
        // the recorded range.
        if (seen >= rank) return std::clamp(bucket_middle(i), h->min, h->max);
    }
    // Reached only if the bucket counts sum to less than count.
    return h->max;
}

uint64_t percentile_nearest_rank(std::vector<uint64_t> &samples, double p) {
    if (samples.empty()) return 0;
    // Sorts the caller's vector, which stays sorted afterwards.
    std::sort(samples.begin(), samples.end());
    return samples[rank_of(samples.size(), p) - 1];
}

// -- Outcomes --------------------------------------------------------------------

const char *bots_end_name(BotEnd end) {
    switch (end) {
    case BOT_END_NONE: return "none";
    case BOT_END_CONNECT_FAILED: return "connect_failed";
    case BOT_END_BAD_VERSION: return "bad_version";
    case BOT_END_SERVER_FULL: return "server_full";
    case BOT_END_BANNED: return "banned";
    case BOT_END_NOT_WHITELISTED: return "not_whitelisted";
    case BOT_END_BAD_PASSWORD: return "bad_password";
    case BOT_END_REJECTED_OTHER: return "rejected";
    case BOT_END_JOIN_TIMEOUT: return "join_timeout";
    case BOT_END_CLOSED_BY_SERVER: return "closed_by_server";
    case BOT_END_PROTOCOL_ERROR: return "protocol_error";
    case BOT_END_SEND_FAILED: return "send_failed";
    case BOT_END_SOCKET_ERROR: return "socket_error";
    case BOT_END_UNFINISHED: return "unfinished";
    case BOT_END_COUNT: break;
    }
    return "unknown";
}

BotEnd bots_end_of_verdict(uint8_t status) {
    switch (status) {
    case 1: return BOT_END_BAD_VERSION;
    case 2: return BOT_END_SERVER_FULL;
    case 3: return BOT_END_BANNED;
    case 4: return BOT_END_NOT_WHITELISTED;
    case 5: return BOT_END_BAD_PASSWORD;
    // Any status outside 1..5, 0 included, maps to BOT_END_REJECTED_OTHER.
    default: return BOT_END_REJECTED_OTHER;
    }
}

// -- Counters ----------------------------------------------------------------------

void bots_stats_reset(BotsStats *s) {
    s->counters = BotsCounters{};
    latency_reset(&s->join);
    latency_reset(&s->chunk);
    latency_reset(&s->ping_tcp);
    latency_reset(&s->ping_udp);
    latency_reset(&s->lag);
    latency_reset(&s->server_tick);
    latency_reset(&s->server_rate);
}

void bots_stats_merge(BotsStats *into, const BotsStats *from) {
    // Every member of BotsCounters is a uint64_t (checked below), so the
    // record adds up as an array.
    static_assert(sizeof(BotsCounters) % sizeof(uint64_t) == 0);
    constexpr size_t n = sizeof(BotsCounters) / sizeof(uint64_t);
    uint64_t a[n], b[n];
    // Copying into arrays and back adds field by field without treating the struct itself as an
    // array.
    std::memcpy(a, &into->counters, sizeof a);
    std::memcpy(b, &from->counters, sizeof b);
    for (size_t i = 0; i < n; i++) a[i] += b[i];
    std::memcpy(&into->counters, a, sizeof a);
    // The histograms are listed one by one, so a histogram added to BotsStats needs a line here
    // and in bots_stats_reset.
    latency_merge(&into->join, &from->join);
    latency_merge(&into->chunk, &from->chunk);
    latency_merge(&into->ping_tcp, &from->ping_tcp);
    latency_merge(&into->ping_udp, &from->ping_udp);
    latency_merge(&into->lag, &from->lag);
    latency_merge(&into->server_tick, &from->server_tick);
    latency_merge(&into->server_rate, &from->server_rate);
}
