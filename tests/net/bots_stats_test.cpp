// The bot swarm's figures: percentiles from the latency histogram against the
// exact nearest-rank definition, bucket edges, merging.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "bots_stats.h"
#include "engine/rand.h"

namespace {

// Resets a fresh histogram, records every sample into it and hands it back owned by a unique_ptr.
std::unique_ptr<LatencyHistogram> histogram_of(const std::vector<uint64_t> &samples) {
    auto h = std::make_unique<LatencyHistogram>();
    latency_reset(h.get());
    for (uint64_t v : samples) latency_record(h.get(), v);
    return h;
}

// Nearest rank takes the sample at rank ceil(p/100 × n) in sorted order: for five samples p30
// gives rank ceil(1.5) = 2, which is 20, p40 gives rank 2 as well, p50 gives rank 3, which is 35;
// p0 gives the smallest even from reversed input, and no samples give 0.
TEST(BotsPercentile, NearestRankOnKnownSets) {
    struct Case {
        std::vector<uint64_t> samples;
        double p;
        uint64_t expected;
    } cases[] = {
        {{15, 20, 35, 40, 50}, 5, 15},  {{15, 20, 35, 40, 50}, 30, 20}, {{15, 20, 35, 40, 50}, 40, 20},
        {{15, 20, 35, 40, 50}, 50, 35}, {{15, 20, 35, 40, 50}, 100, 50}, {{50, 40, 35, 20, 15}, 0, 15},
        {{7}, 99, 7},                   {{}, 50, 0},
    };
    for (auto &c : cases) {
        // The exact call sorts the vector it gets, as a later check relies on, so it is handed a
        // copy.
        std::vector<uint64_t> copy = c.samples;
        EXPECT_EQ(percentile_nearest_rank(copy, c.p), c.expected) << "p" << c.p;
        // Values below 64 have a bucket each, so the histogram is exact there.
        EXPECT_EQ(latency_percentile(histogram_of(c.samples).get(), c.p), c.expected) << "p" << c.p;
    }
    std::vector<uint64_t> hundred;
    for (uint64_t i = 1; i <= 100; i++) hundred.push_back(i);
    // With the values 1 to 100 rank and value coincide, so the result is p rounded up: p99.5 gives
    // 100.
    for (double p : {1.0, 50.0, 99.0, 99.5}) EXPECT_EQ(percentile_nearest_rank(hundred, p), (uint64_t)std::ceil(p));
}

// Draws 5000 samples from each of four shapes and checks every histogram percentile against the
// exact one, allowing one 64th of the value plus one for the bucket width.
TEST(BotsPercentile, HistogramStaysWithinOneBucketOfTheExactValue) {
    // A fixed seed makes every run draw the same samples.
    uint64_t rng = 42;
    struct Shape {
        const char *name;
        uint64_t (*draw)(uint64_t *);
    } shapes[] = {
        {"wide log-uniform", [](uint64_t *s) { return (uint64_t)std::exp(rand_next_float(s) * 25.0); }},
        {"narrow around 2 ms", [](uint64_t *s) { return (uint64_t)(2000 + rand_range_u32(s, 0, 300)); }},
        {"two clusters", [](uint64_t *s) { return rand_next_float(s) < 0.98f ? (uint64_t)rand_range_u32(s, 900, 1100)
                                                                             : (uint64_t)rand_range_u32(s, 500000, 900000); }},
        {"huge values", [](uint64_t *s) { return rand_next_u64(s) >> rand_range_u32(s, 0, 20); }},
    };
    for (const Shape &shape : shapes) {
        std::vector<uint64_t> samples;
        for (int i = 0; i < 5000; i++) samples.push_back(shape.draw(&rng));
        auto h = histogram_of(samples);
        for (double p : {0.0, 1.0, 50.0, 90.0, 99.0, 99.9, 100.0}) {
            uint64_t exact = percentile_nearest_rank(samples, p), approx = latency_percentile(h.get(), p);
            double error = std::fabs((double)approx - (double)exact);
            EXPECT_LE(error, (double)exact / 64.0 + 1.0) << shape.name << " p" << p;
        }
        // After the exact call the samples are sorted, so back() and front() are the largest and
        // smallest; p100 must give the maximum exactly, and p0 must not fall below the minimum.
        EXPECT_EQ(latency_percentile(h.get(), 100), samples.back()) << shape.name; // sorted by the exact call
        EXPECT_GE(latency_percentile(h.get(), 0), samples.front()) << shape.name;
    }
}

// Each bucket starts strictly above the previous one and holds every value from its low edge to
// one below the next, so buckets neither overlap nor leave gaps; the largest 64-bit value lands in
// the last bucket.
TEST(BotsPercentile, BucketsTileTheRangeWithoutGaps) {
    for (size_t b = 0; b + 1 < LATENCY_BUCKETS; b++) {
        uint64_t low = latency_bucket_low(b), next = latency_bucket_low(b + 1);
        ASSERT_LT(low, next) << b;
        ASSERT_EQ(latency_bucket_of(low), b);
        ASSERT_EQ(latency_bucket_of(next - 1), b);
    }
    EXPECT_EQ(latency_bucket_of(UINT64_MAX), LATENCY_BUCKETS - 1);
}

// Merging b into a must give the same count, extremes and percentiles as recording both sample
// sets into one histogram.
TEST(BotsPercentile, MergeEqualsRecordingEverythingOnce) {
    std::vector<uint64_t> a = {1, 5000, 70, 123456}, b = {3, 999999, 64};
    auto ha = histogram_of(a), hb = histogram_of(b);
    std::vector<uint64_t> all = a;
    all.insert(all.end(), b.begin(), b.end());
    auto whole = histogram_of(all);
    latency_merge(ha.get(), hb.get());
    EXPECT_EQ(ha->count, whole->count);
    EXPECT_EQ(ha->min, 1u);
    EXPECT_EQ(ha->max, 999999u);
    for (double p : {10.0, 50.0, 90.0}) EXPECT_EQ(latency_percentile(ha.get(), p), latency_percentile(whole.get(), p));
    // Merging into a histogram with no samples takes its minimum from the source, so both the
    // minimum and p0 become 3.
    auto empty = histogram_of({});
    latency_merge(empty.get(), hb.get());
    EXPECT_EQ(empty->min, 3u);
    EXPECT_EQ(latency_percentile(empty.get(), 0), 3u);
}

// Counters, per-reason arrays and histograms are all added: 5 + 7 chunks give 12, 1 + 2
// server-full failures give 3, and the UDP ping sample moves across while the untouched TCP
// histogram stays empty.
TEST(BotsStats, MergeAddsEveryCounterAndSample) {
    auto into = std::make_unique<BotsStats>(), from = std::make_unique<BotsStats>();
    bots_stats_reset(into.get());
    bots_stats_reset(from.get());
    into->counters.chunks = 5;
    into->counters.failed[BOT_END_SERVER_FULL] = 1;
    from->counters.chunks = 7;
    from->counters.server_busy = 2; // the last counter of the record
    from->counters.failed[BOT_END_SERVER_FULL] = 2;
    latency_record(&from->ping_udp, 40);
    bots_stats_merge(into.get(), from.get());
    EXPECT_EQ(into->counters.chunks, 12u);
    EXPECT_EQ(into->counters.server_busy, 2u);
    EXPECT_EQ(into->counters.failed[BOT_END_SERVER_FULL], 3u);
    EXPECT_EQ(into->ping_udp.count, 1u);
    EXPECT_EQ(into->ping_tcp.count, 0u);
}

// Each join verdict status maps to an end reason with a printable name; a status outside 1 to 5,
// here 9, comes out as "rejected".
TEST(BotsStats, VerdictsMapToTheirNames) {
    struct {
        uint8_t status;
        const char *name;
    } cases[] = {{1, "bad_version"}, {2, "server_full"}, {3, "banned"}, {4, "not_whitelisted"}, {5, "bad_password"},
                 {9, "rejected"}};
    for (auto &c : cases) EXPECT_STREQ(bots_end_name(bots_end_of_verdict(c.status)), c.name);
}

} // namespace
