// A bot's path and chunk view: it walks at its speed inside its roam disc,
// asks only for chunks the server serves (reach of the position the server
// holds, whatever the delays), never passes the server's request rate, fills
// its view when it stands still, and forgets what falls out of view.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <vector>

#include "bots_view.h"
#include "bots_walk.h"
#include "engine/rand.h"

namespace {

constexpr uint64_t MS = 1000;

TEST(BotsView, ChunkOfFloorsTowardsNegative) {
    struct {
        double p;
        int32_t chunk;
    } cases[] = {{0.0, 0}, {63.99, 0}, {64.0, 1}, {-0.01, -1}, {-64.0, -1}, {-64.01, -2}, {1e300, 0}, {NAN, 0}};
    for (auto &c : cases) EXPECT_EQ(bots_chunk_of(c.p, 0, 0).x, c.chunk) << c.p;
}

// A simulated link: the server holds the newest move that has arrived and
// answers each chunk request 20 ms after it arrives. Every delay is drawn in
// [0, 150 ms), below the view's settle time.
struct Sim {
    struct Move {
        uint64_t arrive_us;
        uint32_t sequence;
        ChunkKey chunk;
    };
    struct Request {
        uint64_t arrive_us;
        ChunkKey key;
    };
    uint64_t rng = 7;
    ChunkKey spawn;
    std::vector<Move> moves;
    std::vector<Request> requests;
    std::deque<std::pair<uint64_t, ChunkKey>> answers;
    std::vector<uint64_t> sent_at;

    uint64_t delay() { return rand_range_u32(&rng, 0, 150) * MS; }

    ChunkKey server_chunk(uint64_t at_us) const {
        ChunkKey held = spawn;
        uint32_t best = 0;
        for (const Move &m : moves)
            if (m.arrive_us <= at_us && m.sequence > best) {
                best = m.sequence;
                held = m.chunk;
            }
        return held;
    }
};

// Walks a bot for `seconds` at `speed`, then lets it stand for two seconds.
// Returns the number of requests the server would have dropped as far.
int walk_and_check(double speed, int radius, double seconds, Sim *sim, ChunkView *view) {
    BotWalker walker;
    bots_walker_init(&walker, 10.5, 70.0, -20.5, 3000.0, speed, 99);
    sim->spawn = bots_chunk_of(walker.x, walker.y, walker.z);
    uint64_t now = 1000 * MS;
    bots_view_init(view, radius, 1, 32, speed, now);
    bots_view_position(view, walker.x, walker.y, walker.z, now);
    uint32_t sequence = 0;
    const double dt = 0.05;
    auto step = [&](bool walking) {
        if (walking) {
            double x0 = walker.x, z0 = walker.z;
            bots_walker_step(&walker, dt, nullptr, nullptr);
            double moved = std::hypot(walker.x - x0, walker.z - z0);
            EXPECT_LE(moved, speed * dt + 1e-9);
            EXPECT_LE(std::hypot(walker.x - walker.home_x, walker.z - walker.home_z), walker.roam + 1e-6);
        }
        sim->moves.push_back({now + sim->delay(), ++sequence, bots_chunk_of(walker.x, walker.y, walker.z)});
        bots_view_position(view, walker.x, walker.y, walker.z, now);
        while (!sim->answers.empty() && sim->answers.front().first <= now) {
            bots_view_received(view, sim->answers.front().second, now, nullptr);
            sim->answers.pop_front();
        }
        ChunkKey keys[64];
        size_t n = bots_view_next_requests(view, now, keys, 64);
        for (size_t i = 0; i < n; i++) {
            uint64_t arrive = now + sim->delay();
            sim->requests.push_back({arrive, keys[i]});
            sim->answers.push_back({arrive + 20 * MS, keys[i]});
            sim->sent_at.push_back(now);
        }
        now += (uint64_t)(dt * 1e6);
    };
    for (double t = 0; t < seconds; t += dt) step(true);
    for (double t = 0; t < 2.0; t += dt) step(false);
    int far = 0;
    for (const Sim::Request &r : sim->requests) {
        ChunkKey held = sim->server_chunk(r.arrive_us);
        if (std::abs(r.key.x - held.x) > 5 || std::abs(r.key.y - held.y) > 5 || std::abs(r.key.z - held.z) > 5) far++;
    }
    return far;
}

TEST(BotsView, WalkingBotAsksOnlyForChunksWithinTheServersReach) {
    struct {
        double speed;
        int radius;
        double seconds;
    } cases[] = {{BOTS_WALK_SPEED, 5, 600}, {BOTS_WALK_SPEED, 3, 120}, {60.0, 5, 120}, {60.0, 0, 60}};
    for (auto &c : cases) {
        Sim sim;
        ChunkView view;
        EXPECT_EQ(walk_and_check(c.speed, c.radius, c.seconds, &sim, &view), 0) << "speed " << c.speed;
        EXPECT_GT(sim.requests.size(), (size_t)(2 * c.radius + 1) * (2 * c.radius + 1) * 3) << "the bot asked for more than its first view";
        // Standing still, the view ends up loaded: all of it within radius 4;
        // at radius 5 the outer ring on a side whose chunk border lies within
        // the bot's look-ahead waits until the bot moves on.
        int full = std::min(c.radius, 4);
        size_t side = (size_t)(2 * full + 1), in_view = 0;
        for (const ChunkKey &k : view.loaded)
            if (std::abs(k.x - view.center.x) <= full && std::abs(k.z - view.center.z) <= full &&
                std::abs(k.y - view.center.y) <= 1)
                in_view++;
        EXPECT_EQ(in_view, side * side * 3) << "speed " << c.speed;
        EXPECT_TRUE(view.pending.empty());
    }
}

TEST(BotsView, RequestsNeverPassTheServersRateWhateverTheWindow) {
    // A view far larger than the rate allows: radius 5, height 5, 1331 chunks,
    // all missing, an unlimited in-flight cap, asked every millisecond.
    ChunkView view;
    uint64_t now = 5000 * MS;
    bots_view_init(&view, 5, 5, 100000, 0.0, now);
    bots_view_position(&view, 0, 0, 0, now);
    std::vector<uint64_t> sent;
    ChunkKey keys[64];
    for (uint64_t t = now; t < now + 3000 * MS; t += MS) {
        size_t n = bots_view_next_requests(&view, t, keys, 64);
        for (size_t i = 0; i < n; i++) sent.push_back(t);
    }
    // Any 1.1 s of sends (a one-second server window plus 100 ms of jitter)
    // holds at most 512.
    size_t lo = 0, worst = 0;
    for (size_t hi = 0; hi < sent.size(); hi++) {
        while (sent[hi] - sent[lo] >= 1100 * MS) lo++;
        worst = std::max(worst, hi - lo + 1);
    }
    EXPECT_LE(worst, 512u);
    EXPECT_GE(sent.size(), (size_t)(BOTS_CHUNK_BURST + BOTS_CHUNK_RATE * 2.9)); // and it does go at the rate
}

TEST(BotsView, TeleportWaitsForTheServerToCatchUp) {
    ChunkView view;
    uint64_t now = 1000 * MS;
    bots_view_init(&view, 2, 0, 1000, BOTS_WALK_SPEED, now);
    bots_view_position(&view, 10, 10, 10, now);
    ChunkKey keys[64];
    now += 10 * MS;
    EXPECT_EQ(bots_view_next_requests(&view, now, keys, 64), 25u);
    // Thirty chunks east: the server may still hold the old position.
    bots_view_position(&view, 30 * 64 + 10, 10, 10, now);
    EXPECT_EQ(bots_view_next_requests(&view, now + 100 * MS, keys, 64), 0u);
    bots_view_position(&view, 30 * 64 + 10, 10, 10, now + 200 * MS);
    EXPECT_EQ(bots_view_next_requests(&view, now + 250 * MS, keys, 64), 0u);
    bots_view_position(&view, 30 * 64 + 10, 10, 10, now + 400 * MS);
    size_t n = bots_view_next_requests(&view, now + 400 * MS, keys, 64);
    EXPECT_EQ(n, 25u);
    for (size_t i = 0; i < n; i++) EXPECT_LE(std::abs(keys[i].x - 30), 2);
    EXPECT_EQ(keys[0], (ChunkKey{30, 0, 0})) << "nearest first";
}

TEST(BotsView, InFlightCapExpiryAndForgetting) {
    ChunkView view;
    uint64_t now = 1000 * MS;
    bots_view_init(&view, 1, 0, 4, 0.0, now);
    bots_view_position(&view, 0, 0, 0, now);
    ChunkKey keys[64];
    ASSERT_EQ(bots_view_next_requests(&view, now, keys, 64), 4u);
    EXPECT_EQ(bots_view_next_requests(&view, now, keys, 64), 0u) << "four in flight";
    uint64_t latency = 0;
    EXPECT_EQ(bots_view_received(&view, keys[0], now + 7 * MS, &latency), CHUNK_ANSWER_PENDING);
    EXPECT_EQ(latency, 7 * MS);
    EXPECT_EQ(bots_view_received(&view, keys[0], now + 8 * MS, nullptr), CHUNK_ANSWER_UNASKED) << "answered twice";
    EXPECT_EQ(bots_view_next_requests(&view, now + 8 * MS, keys, 64), 1u);
    // Nothing more is answered: after the time-out the requests are asked again.
    EXPECT_EQ(bots_view_expire(&view, now + 5000 * MS, 10000 * MS), 0u);
    EXPECT_EQ(bots_view_expire(&view, now + 20000 * MS, 10000 * MS), 4u);
    ChunkKey late = view.expired.front().key;
    EXPECT_EQ(bots_view_received(&view, late, now + 20000 * MS, &latency), CHUNK_ANSWER_LATE);
    EXPECT_GT(latency, 10000 * MS);
    EXPECT_TRUE(view.loaded.count(late));
    EXPECT_EQ(bots_view_received(&view, late, now + 20000 * MS, &latency), CHUNK_ANSWER_UNASKED);
    EXPECT_EQ(bots_view_next_requests(&view, now + 20000 * MS, keys, 64), 4u);
    for (size_t i = 0; i < 4; i++) bots_view_received(&view, keys[i], now + 20001 * MS, nullptr);
    // The late answer filled one of the re-queued chunks: three are left.
    EXPECT_EQ(bots_view_next_requests(&view, now + 20002 * MS, keys, 64), 3u);
    for (size_t i = 0; i < 3; i++) bots_view_received(&view, keys[i], now + 20003 * MS, nullptr);
    EXPECT_EQ(view.loaded.size(), 9u);
    // Five chunks east: the old view is more than one chunk beyond the radius.
    bots_view_position(&view, 5 * 64, 0, 0, now + 30000 * MS);
    for (const ChunkKey &k : view.loaded) EXPECT_GE(k.x, 3);
    EXPECT_TRUE(view.loaded.empty());
}

TEST(BotsWalk, SameSeedSamePathAndPausesStandStill) {
    BotWalker a, b;
    bots_walker_init(&a, 0, 64, 0, 50, 4.3, 5);
    bots_walker_init(&b, 0, 64, 0, 50, 4.3, 5);
    int paused = 0;
    for (int i = 0; i < 4000; i++) {
        float vx, vz;
        double x0 = a.x, z0 = a.z;
        bots_walker_step(&a, 0.05, &vx, &vz);
        bots_walker_step(&b, 0.05, nullptr, nullptr);
        ASSERT_EQ(a.x, b.x);
        ASSERT_EQ(a.z, b.z);
        if (a.x == x0 && a.z == z0) {
            paused++;
            EXPECT_EQ(vx, 0.0f);
            EXPECT_EQ(vz, 0.0f);
        } else {
            EXPECT_NEAR(std::hypot(vx, vz) * 0.05, std::hypot(a.x - x0, a.z - z0), 1e-4);
        }
        EXPECT_EQ(a.y, 64.0);
    }
    EXPECT_GT(paused, 0);
    EXPECT_LT(paused, 2000);
    bots_walker_place(&a, 7, 65, 7);
    EXPECT_EQ(a.y, 65.0);
}

} // namespace
