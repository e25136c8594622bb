/*
 * Runs a dedicated clock thread that advances a shared world tick at a fixed rate, calling the
 * world service tick and then firing a registered hook point each period. Every 2 s it broadcasts
 * world time, and every 30 s it writes the tick to level.json and saves player positions.
 * simulation_init reads the starting tick, registers the hook and starts the thread.
 * simulation_shutdown joins the thread and then writes once more. All state lives in one
 * file-local Clock whose atomics let other threads read the tick, the freeze flag and the smoothed
 * timings while the thread updates them.
 */
#include "world/simulation.h"

#include <atomic>
#include <mutex>
#include <string>

#include "engine/file.h"
#include "engine/hooks.h"
#include "engine/json.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/thread.h"
#include "engine/time.h"
#include "env/dimension.h"
#include "net/buffer.h"
#include "net/packet.h"
#include "net/packet_world.h"
#include "net/server.h"
#include "world/players.h"
#include "world/world_service.h"
#include "world/worlds.h"

namespace {
// Shared by the clock thread and callers. rate, hook_point, world, network and level_path are set
// in simulation_init before the thread starts. network and world are cleared in shutdown after the
// join.
struct Clock {
    std::atomic<uint64_t> tick{0};
    uint32_t rate = 20;
    std::atomic<bool> running{false};
    std::atomic<bool> frozen{false};
    std::atomic<uint64_t> start_ms{0};
    // Smoothed microseconds spent in one loop body, which includes any broadcast or save done that
    // period.
    std::atomic<uint64_t> body_avg_us{0};
    // Smoothed microseconds between the ends of consecutive bodies; simulation_tps_measured_get
    // inverts it.
    std::atomic<uint64_t> interval_avg_us{0};
    std::string level_path;
    int32_t hook_point = -1;
    World *world = nullptr;
    ServerNetwork *network = nullptr;
    ThreadHandle *thread = nullptr;
    std::mutex level_mutex; // one level.json writer at a time
};
} // namespace

static Clock g_clock;

// Integer division, so rate 20 gives 50 ms, but rate 30 gives 33 ms (about 30.3 real ticks per
// second) and rate 1500 is clamped to 1 ms.
uint32_t simulation_period_ms(uint32_t rate) {
    if (rate == 0) return 50;
    if (rate > 1000) return 1;
    return 1000 / rate;
}

// The mutex keeps the clock thread, simulation_tick_set and shutdown from writing the file at
// once. Before init the path is empty, so nothing is written. The 64-byte buffer fits the wrapper
// plus a 20-digit tick.
static bool level_write() {
    std::lock_guard<std::mutex> lock(g_clock.level_mutex);
    if (g_clock.level_path.empty()) return false;
    char text[64];
    int n = std::snprintf(text, sizeof text, "{\n  \"tick\": %llu\n}\n", (unsigned long long)g_clock.tick.load());
    return file_write_atomic(g_clock.level_path.c_str(), text, (size_t)n);
}

// The starting tick: level.json's unsigned "tick" when above 0, else a fifth
// of the spawn dimension's day.
static uint64_t start_tick(World *world) {
    Json doc;
    if (json_parse_file(g_clock.level_path.c_str(), doc) && doc.is_object()) {
        auto it = doc.find("tick");
        if (it != doc.end() && it->is_number_unsigned() && it->get<uint64_t>() > 0) return it->get<uint64_t>();
    }
    const WorldDimension *spawn = nullptr;
    auto sd = world->document->find("spawn_dimension");
    for (const WorldDimension &d : world->dimensions)
        if (sd != world->document->end() && sd->is_string() && d.folder_name == sd->get<std::string>()) spawn = &d;
    if (!spawn && !world->dimensions.empty()) spawn = &world->dimensions[0];
    // For example, a day length of 24000 starts the world at tick 4800; a world with no dimensions
    // starts at 0.
    return spawn ? (uint64_t)(0.2 * dimension_day_length_get(spawn)) : 0;
}

static PacketWorldTime world_time_make() {
    PacketWorldTime t{};
    t.tick = g_clock.tick.load();
    // tick_rate carries the measured rate in tenths, so 19.87 tps becomes 198, clamped to 65535.
    double tps = simulation_tps_measured_get() * 10.0;
    t.tick_rate = tps > 65535.0 ? 65535 : (uint16_t)tps;
    // tick_duration is the smoothed body time in tenths of a millisecond: 4350 µs gives 43.
    uint64_t tenths = g_clock.body_avg_us.load() / 100;
    t.tick_duration = tenths > 65535 ? 65535 : (uint16_t)tenths;
    return t;
}

// Reached from the clock thread, where network is set, and from simulation_tick_set, which checks
// it first; a failed packet write sends nothing.
static void world_time_broadcast() {
    PacketWorldTime t = world_time_make();
    uint8_t bytes[32];
    NetBuffer b;
    net_buffer_write_init(&b, bytes, sizeof bytes);
    if (packet_world_time_write(&b, &t))
        server_network_broadcast_reliable(g_clock.network, PACKET_WORLD_TIME, bytes, (size_t)b.position);
}

void simulation_world_time_send(const uint8_t player[16]) {
    // Before init or after shutdown network is null, so nothing is sent.
    if (!g_clock.network) return;
    PacketWorldTime t = world_time_make();
    uint8_t bytes[32];
    NetBuffer b;
    net_buffer_write_init(&b, bytes, sizeof bytes);
    if (packet_world_time_write(&b, &t))
        server_network_send_reliable(g_clock.network, player, PACKET_WORLD_TIME, bytes, (size_t)b.position);
}

static void positions_save() {
    NetPlayerInfo *players = nullptr;
    // The player array comes from the network and is freed here with mem_free; each connected
    // player's position and dimension is saved.
    size_t n = server_network_players_get(g_clock.network, &players);
    for (size_t i = 0; i < n; i++)
        players_position_save(players[i].player_uuid, players[i].x, players[i].y, players[i].z, players[i].dimension);
    mem_free(players);
}

// Moves an average one eighth of the way to a sample (the first sample sets it).
static void average_update(std::atomic<uint64_t> &avg, uint64_t sample) {
    uint64_t cur = avg.load();
    // The difference wraps as unsigned and is then read as signed, so the average can fall: from
    // 1000, a sample of 1800 gives 1100 and a sample of 200 gives 900. An average of exactly 0
    // counts as unset and takes the sample as is.
    avg.store(cur == 0 ? sample : cur + (int64_t)(sample - cur) / 8);
}

// While frozen the tick stays put and the hook is not fired, but the world service still runs with
// advanced false, so chunk serving, saving and eviction go on.
static void body_run(float dt) {
    if (g_clock.frozen.load()) {
        world_service_tick(dt, false);
        return;
    }
    // fetch_add returns the old value; adding 1 yields the new tick handed to the network and used
    // by the world service this period.
    uint64_t tick = g_clock.tick.fetch_add(1) + 1;
    server_network_world_tick_set(g_clock.network, tick);
    world_service_tick(dt, true);
    hooks_fire_tick(g_clock.hook_point, dt);
}

static void *clock_main(void *) {
    // The period is fixed when the thread starts: rate 20 gives 50000 µs and dt 0.05 s.
    const uint64_t period_us = (uint64_t)simulation_period_ms(g_clock.rate) * 1000;
    const float dt = (float)period_us / 1e6f;
    // The deadline is absolute and moves in whole periods, so sleep jitter does not add up over
    // time.
    uint64_t deadline = time_monotonic_us_get() + period_us;
    uint64_t last_end = 0, missed = 0;
    uint64_t last_time_ms = time_monotonic_ms_get(), last_save_ms = last_time_ms;
    static LogThrottle overrun;
    while (g_clock.running.load()) {
        uint64_t start = time_monotonic_us_get();
        body_run(dt);
        uint64_t now_ms = time_monotonic_ms_get();
        if (now_ms - last_time_ms >= 2000) {
            world_time_broadcast();
            last_time_ms = now_ms;
        }
        if (now_ms - last_save_ms >= 30000) {
            level_write();
            positions_save();
            last_save_ms = now_ms;
        }
        uint64_t end = time_monotonic_us_get();
        uint64_t body = end - start;
        average_update(g_clock.body_avg_us, body);
        // The first body has no previous end, so the interval average starts with the second body.
        if (last_end) average_update(g_clock.interval_avg_us, end - last_end);
        last_end = end;
        // On time: sleep until the deadline, then aim one period further.
        if (end < deadline) {
            thread_sleep_us(deadline - end);
            deadline += period_us;
        } else {
            // Late: skip whole periods without sleeping. With a 50000 µs period and the body
            // ending 120000 µs past the deadline, late is 3, three ticks count as missed, and the
            // new deadline lies 30000 µs after end.
            uint64_t late = (end - deadline) / period_us + 1;
            missed += late;
            deadline += late * period_us;
        }
        // Compared in whole milliseconds, so a 50.9 ms body on a 50 ms period gives no warning,
        // while 51 ms does.
        if (body / 1000 > period_us / 1000)
            logger_log_throttled(&overrun, LOG_THROTTLE_MS, LOG_WARN, "Simulation",
                                 "Tick overrun: body took %llu ms of the %llu ms period — running at %.1f of %u tps "
                                 "(%llu ticks missed since start)",
                                 (unsigned long long)(body / 1000), (unsigned long long)(period_us / 1000),
                                 simulation_tps_measured_get(), g_clock.rate, (unsigned long long)missed);
    }
    return nullptr;
}

bool simulation_init(World *world, ServerNetwork *network, uint32_t rate) {
    if (!world || !network) return false;
    g_clock.world = world;
    g_clock.network = network;
    // A zero rate falls back to 20 here, matching the fallback in simulation_period_ms.
    g_clock.rate = rate ? rate : 20;
    g_clock.hook_point = hooks_point_register("tick.server.tick");
    g_clock.start_ms.store(time_monotonic_ms_get());
    g_clock.level_path = world->path + "/level.json";
    // level_path must be set first, because start_tick reads level.json through it.
    g_clock.tick.store(start_tick(world));
    g_clock.body_avg_us.store(0);
    g_clock.interval_avg_us.store(0);
    server_network_world_tick_set(network, g_clock.tick.load());
    // running is set before the thread starts, so its loop does not exit at once.
    g_clock.running.store(true);
    g_clock.thread = thread_create(clock_main, nullptr);
    if (!g_clock.thread) {
        logger_log(LOG_ERROR, "Simulation", "Failed to start the simulation thread");
        g_clock.running.store(false);
        return false;
    }
    logger_log(LOG_INFO, "Simulation", "Simulation started at %u tick/s (world tick %llu)", g_clock.rate,
               (unsigned long long)g_clock.tick.load());
    return true;
}

void simulation_shutdown() {
    // Only a started clock is stopped. The join comes before the final writes so the tick no
    // longer moves, and network is cleared only after positions_save has used it.
    if (!g_clock.thread) return;
    g_clock.running.store(false);
    thread_join(g_clock.thread, nullptr);
    g_clock.thread = nullptr;
    level_write();
    positions_save();
    g_clock.network = nullptr;
    g_clock.world = nullptr;
}

uint64_t simulation_tick_get() { return g_clock.tick.load(); }

// Works before init as well: the network steps are skipped and level_write finds no path.
void simulation_tick_set(uint64_t tick) {
    g_clock.tick.store(tick);
    if (g_clock.network) {
        server_network_world_tick_set(g_clock.network, tick);
        world_time_broadcast();
    }
    level_write();
}

void simulation_freeze(bool frozen) {
    // exchange returns the previous value, so repeating the current state logs nothing.
    if (g_clock.frozen.exchange(frozen) == frozen) return;
    logger_log(LOG_INFO, "Simulation", frozen ? "Simulation frozen" : "Simulation resumed");
}

bool simulation_frozen_get() { return g_clock.frozen.load(); }
uint32_t simulation_tick_rate_get() { return g_clock.rate; }

uint64_t simulation_uptime_ms_get() {
    uint64_t start = g_clock.start_ms.load();
    // 0 before init, since start_ms is only stored there.
    return start ? time_monotonic_ms_get() - start : 0;
}

double simulation_tps_measured_get() {
    uint64_t interval = g_clock.interval_avg_us.load();
    // 0 until two bodies have ended; a 50000 µs interval gives 20.0.
    return interval ? 1e6 / (double)interval : 0.0;
}

double simulation_tick_ms_get() { return (double)g_clock.body_avg_us.load() / 1000.0; }
