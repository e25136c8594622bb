/*
 * Drives the load test: the calling thread resolves the host, opens the cache, deals the bots over
 * shards and starts one event-loop thread per shard, then sleeps between progress reports until
 * the run's end or a signal. Each shard loop waits on epoll for socket readiness, bot start times
 * and tick deadlines, and handles all three under its mutex; the reporter takes the same mutex to
 * move the shard's figures out and reset them. Stopping goes through the shared stop flag: the
 * reporter sets it, joins every thread, then gathers the figures left and the gauges each shard
 * saved before closing its bots.
 */
#include "bots_swarm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <queue>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bots_bot.h"
#include "bots_report.h"
#include "engine/logger.h"
#include "engine/time.h"

namespace {

constexpr int EVENTS_PER_WAIT = 512;
// Caps one epoll_wait at 50 ms, so a shard sees the stop flag within about that long even with
// nothing due.
constexpr uint64_t WAIT_MAX_US = 50000;
// tick_us is 1e6 divided by at least this, so a bot is ticked at least every 50 ms whatever the
// move rate.
constexpr uint64_t TICK_MIN_HZ = 20;

// Set by the signal handler, which only stores to this atomic; sleep_until copies it into
// Swarm::stop.
std::atomic<bool> g_interrupted{false};

void on_signal(int) { g_interrupted.store(true); }

struct TickEntry {
    uint64_t due_us;
    uint32_t bot; // index in the shard
    // With std::greater this comparison turns the priority queue into a min-heap whose top is the
    // earliest due tick.
    bool operator>(const TickEntry &o) const { return due_us > o.due_us; }
};

// One event-loop thread and its bots.
struct Shard {
    std::vector<std::unique_ptr<Bot>> bots; // global index = local index * shards + shard id
    // Ascending, since a shard's bots are added in increasing global index, so next_start can walk
    // it in order.
    std::vector<uint64_t> start_us;         // when each bot starts
    size_t next_start = 0;
    int epoll_fd = -1;
    BotEnv env{};
    std::unique_ptr<BotsStats> stats;       // since the last collection
    BotsGauges end_gauges{};                // taken just before the bots are closed
    std::mutex mutex;                       // guards stats, bots' phases for gauges
    // Holds one entry per started bot that is not done; a bot reaching BOT_DONE is not pushed
    // back.
    std::priority_queue<TickEntry, std::vector<TickEntry>, std::greater<TickEntry>> ticks;
    std::thread thread;
};

struct Swarm {
    const BotsOptions *options;
    BotsCache cache;
    std::string address;
    uint64_t t0_us;
    uint64_t end_us;
    uint64_t tick_us;
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<Shard>> shards;
};

// -- Set-up -------------------------------------------------------------------------

// The numeric IPv4 address of `host`; empty when it cannot be resolved.
std::string address_resolve(const std::string &host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &((sockaddr_in *)res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// Raises the descriptor limit towards what `count` bots need (two sockets
// each); warns when the hard limit is lower.
void descriptors_raise(uint32_t count) {
    // Two sockets per bot plus 64 spare for other descriptors; 1000 bots need 2064.
    rlim_t need = (rlim_t)count * 2 + 64;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= need) return;
    // Only the soft limit is raised, and no further than the hard limit; the warning below reports
    // any shortfall.
    limit.rlim_cur = std::min(need, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < need)
        std::fprintf(stderr, "quarnix-bots: the descriptor limit (%llu) is below the %llu that %u bots need\n",
                     (unsigned long long)limit.rlim_cur, (unsigned long long)need, count);
}

bool epoll_watch(int epoll_fd, int op, int fd, uint32_t events, uint64_t tag) {
    epoll_event e{};
    e.events = events;
    // The tag is the local index shifted left once, with bit 0 set for the UDP socket, which
    // events_handle decodes.
    e.data.u64 = tag;
    // A negative descriptor counts as failure without a system call.
    return fd >= 0 && epoll_ctl(epoll_fd, op, fd, &e) == 0;
}

// -- The loop ------------------------------------------------------------------------

BotsGauges gauges_take(Shard *shard) {
    BotsGauges g{};
    for (const auto &bot : shard->bots) {
        g.target++;
        if (bot->phase != BOT_PENDING) g.started++;
        // Relies on the phases from BOT_CONNECTING to BOT_SYNCING being contiguous in the enum.
        if (bot->phase >= BOT_CONNECTING && bot->phase <= BOT_SYNCING) g.joining++;
        if (bot->phase == BOT_IN_GAME) g.in_game++;
    }
    return g;
}

void interest_update(Shard *shard, uint32_t local) {
    Bot *bot = shard->bots[local].get();
    if (bot->phase == BOT_DONE) return; // closing the descriptors took them out of the set
    bool want = bot_needs_write(bot);
    // epoll_ctl runs only when the wanted events change, not after every event.
    if (want == bot->want_write) return;
    bot->want_write = want;
    epoll_watch(shard->epoll_fd, EPOLL_CTL_MOD, bot_tcp_fd(bot), (uint32_t)EPOLLIN | (want ? (uint32_t)EPOLLOUT : 0u), (uint64_t)local << 1);
}

void bots_start_due(Swarm *swarm, Shard *shard, uint64_t now) {
    while (shard->next_start < shard->bots.size() && shard->start_us[shard->next_start] <= now) {
        uint32_t local = (uint32_t)shard->next_start++;
        Bot *bot = shard->bots[local].get();
        // A bot whose start fails gets no epoll entry and no tick.
        if (!bot_start(bot, &shard->env)) continue;
        // Matches the EPOLLOUT registered below, so interest_update notices when the bot stops
        // needing to write.
        bot->want_write = true;
        if (!epoll_watch(shard->epoll_fd, EPOLL_CTL_ADD, bot_tcp_fd(bot), EPOLLIN | EPOLLOUT, (uint64_t)local << 1) ||
            !epoll_watch(shard->epoll_fd, EPOLL_CTL_ADD, bot_udp_fd(bot), EPOLLIN, (uint64_t)local << 1 | 1)) {
            // The sockets could not be watched, so the bot is stopped rather than left unserved.
            bot_stop(bot, &shard->env, BOT_END_SOCKET_ERROR);
            continue;
        }
        // The first tick comes one period after the start.
        shard->ticks.push(TickEntry{now + swarm->tick_us, local});
    }
}

void ticks_run(Swarm *swarm, Shard *shard, uint64_t now) {
    while (!shard->ticks.empty() && shard->ticks.top().due_us <= now) {
        TickEntry t = shard->ticks.top();
        shard->ticks.pop();
        Bot *bot = shard->bots[t.bot].get();
        // Lag is how far past its due time the tick ran, in microseconds.
        latency_record(&shard->stats->lag, now - t.due_us);
        bot_tick(bot, &shard->env);
        interest_update(shard, t.bot);
        if (bot->phase == BOT_DONE) continue;
        uint64_t next = t.due_us + swarm->tick_us;
        // The next due time keeps the bot's cadence from the previous one; if that time has
        // already passed, missed ticks are dropped rather than run in a burst. Example: period
        // 50000, due 1000000, now 1120000: 1050000 has passed, so the next is 1170000.
        shard->ticks.push(TickEntry{next > now ? next : now + swarm->tick_us, t.bot});
    }
}

void events_handle(Shard *shard, const epoll_event *events, int count) {
    for (int i = 0; i < count; i++) {
        uint32_t local = (uint32_t)(events[i].data.u64 >> 1);
        Bot *bot = shard->bots[local].get();
        // A bot stopped earlier in the same batch may still have events queued; they are ignored.
        if (bot->phase == BOT_DONE) continue;
        uint32_t e = events[i].events;
        if (events[i].data.u64 & 1) bot_on_udp(bot, &shard->env);
        else bot_on_tcp(bot, &shard->env, e & EPOLLIN, e & EPOLLOUT, e & (EPOLLERR | EPOLLHUP));
        interest_update(shard, local);
    }
}

// The time the loop must wake at the latest.
uint64_t wake_at(Swarm *swarm, Shard *shard, uint64_t now) {
    // Never later than the run's end or 50 ms from now.
    uint64_t at = std::min(swarm->end_us, now + WAIT_MAX_US);
    if (shard->next_start < shard->bots.size()) at = std::min(at, shard->start_us[shard->next_start]);
    if (!shard->ticks.empty()) at = std::min(at, shard->ticks.top().due_us);
    return at;
}

void shard_main(Swarm *swarm, Shard *shard) {
    std::vector<epoll_event> events(EVENTS_PER_WAIT);
    for (;;) {
        uint64_t now = time_monotonic_us_get();
        // Checked before each wait, so the reporter's stop takes effect within one wait.
        if (now >= swarm->end_us || swarm->stop.load()) break;
        uint64_t wake = wake_at(swarm, shard, now);
        // Rounded up to whole milliseconds so the loop does not wake just short of a deadline and
        // spin with a zero timeout; 1500 us becomes 2 ms.
        int timeout_ms = wake > now ? (int)((wake - now + 999) / 1000) : 0;
        int n = epoll_wait(shard->epoll_fd, events.data(), EVENTS_PER_WAIT, timeout_ms);
        // The lock is taken only after epoll_wait returns, so the reporter never waits behind a
        // sleeping shard.
        std::lock_guard<std::mutex> lock(shard->mutex);
        // Time is read again after the wait so events, starts and ticks of this pass share one
        // timestamp.
        shard->env.now_us = time_monotonic_us_get();
        if (n > 0) events_handle(shard, events.data(), n);
        bots_start_due(swarm, shard, shard->env.now_us);
        ticks_run(swarm, shard, shard->env.now_us);
    }
    std::lock_guard<std::mutex> lock(shard->mutex);
    // Gauges are saved before the bots are stopped so the final report shows where each bot stood
    // when the run ended.
    shard->end_gauges = gauges_take(shard);
    shard->env.now_us = time_monotonic_us_get();
    for (auto &bot : shard->bots) bot_stop(bot.get(), &shard->env, BOT_END_NONE);
}

// -- Reports -------------------------------------------------------------------------

// Moves every shard's figures into `into` and takes the gauges.
BotsGauges collect(Swarm *swarm, BotsStats *into, bool at_end) {
    BotsGauges g{};
    for (auto &shard : swarm->shards) {
        std::lock_guard<std::mutex> lock(shard->mutex);
        // Merging and resetting under one lock puts each sample into exactly one report.
        bots_stats_merge(into, shard->stats.get());
        bots_stats_reset(shard->stats.get());
        // At the end the bots are already stopped and their phases no longer say who was in game,
        // so the saved gauges are used.
        BotsGauges s = at_end ? shard->end_gauges : gauges_take(shard.get());
        g.target += s.target;
        g.started += s.started;
        g.joining += s.joining;
        g.in_game += s.in_game;
    }
    return g;
}

void report_print(const BotsOptions *o, FILE *out, const BotsReport *r) {
    // JSON gets its newline here; the text forms already end with one.
    std::string text = o->format == BOTS_FORMAT_JSON ? bots_report_json(r) + "\n" : bots_report_text(r);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    logger_emergency_flush(); // diagnostics waiting in the logger go to standard error
}

bool shards_create(Swarm *swarm) {
    const BotsOptions *o = swarm->options;
    uint32_t count = std::min<uint32_t>(o->threads, o->count);
    for (uint32_t s = 0; s < count; s++) {
        auto shard = std::make_unique<Shard>();
        shard->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        // On failure the shards already pushed stay in swarm->shards for shards_destroy to close;
        // this one is freed with no bots made.
        if (shard->epoll_fd < 0) return false;
        shard->stats = std::make_unique<BotsStats>();
        bots_stats_reset(shard->stats.get());
        shard->env = BotEnv{o, &swarm->cache, shard->stats.get(), swarm->address, o->port, 0, 0, 0};
        // Bots are dealt round robin: bot i goes to shard i % count at local index i / count.
        for (uint32_t i = s; i < o->count; i += count) {
            auto bot = std::unique_ptr<Bot>(new Bot());
            bot_init(bot.get(), i, o);
            shard->bots.push_back(std::move(bot));
            // Bot i starts i / ramp seconds after t0; with ramp 100, bot 250 starts at 2.5 s.
            shard->start_us.push_back(swarm->t0_us + (uint64_t)((double)i / o->ramp * 1e6));
        }
        swarm->shards.push_back(std::move(shard));
    }
    return true;
}

void shards_destroy(Swarm *swarm) {
    for (auto &shard : swarm->shards) {
        // On the error path no thread was started, so joinable() is false there.
        if (shard->thread.joinable()) shard->thread.join();
        if (shard->epoll_fd >= 0) close(shard->epoll_fd);
    }
}

// Sleeps until `until_us` or an interruption.
void sleep_until(Swarm *swarm, uint64_t until_us) {
    for (;;) {
        if (g_interrupted.load()) swarm->stop.store(true);
        uint64_t now = time_monotonic_us_get();
        if (now >= until_us || swarm->stop.load()) return;
        // Slices of at most 100 ms bound how long a signal goes unnoticed.
        usleep((useconds_t)std::min<uint64_t>(until_us - now, 100000));
    }
}

} // namespace

int bots_swarm_run(const BotsOptions *o, FILE *out) {
    logger_level_set(o->log_level);
    Swarm swarm;
    swarm.options = o;
    swarm.address = address_resolve(o->host);
    if (swarm.address.empty()) {
        std::fprintf(stderr, "quarnix-bots: cannot resolve '%s'\n", o->host.c_str());
        return 2;
    }
    std::string error;
    if (!bots_cache_open(&swarm.cache, o->cache, &error)) {
        std::fprintf(stderr, "quarnix-bots: %s\n", error.c_str());
        return 2;
    }
    descriptors_raise(o->count);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // move_rate 10 gives max(20, 10) = 20 Hz, a 50000 us period; move_rate 50 gives 20000 us.
    swarm.tick_us = 1000000 / std::max<uint64_t>(TICK_MIN_HZ, (uint64_t)o->move_rate);
    swarm.t0_us = time_monotonic_us_get();
    double last_start_s = o->count > 1 ? (double)(o->count - 1) / o->ramp : 0.0;
    // The run ends the full duration after the last bot's start: 1000 bots at ramp 100 start by
    // 9.99 s, so a 60 s duration ends at 69.99 s.
    swarm.end_us = swarm.t0_us + (uint64_t)((last_start_s + o->duration_s) * 1e6);
    if (!shards_create(&swarm)) {
        std::fprintf(stderr, "quarnix-bots: cannot create an epoll set\n");
        shards_destroy(&swarm);
        return 2;
    }
    // Threads start only after shards_create, so the shard list no longer changes while they run.
    for (auto &shard : swarm.shards) shard->thread = std::thread(shard_main, &swarm, shard.get());

    auto total = std::make_unique<BotsStats>(), interval = std::make_unique<BotsStats>();
    bots_stats_reset(total.get());
    uint64_t last_us = swarm.t0_us;
    while (o->interval_s > 0) {
        // Each report is scheduled from when the previous one was actually taken, so a late report
        // pushes the next one back instead of adding a catch-up.
        uint64_t next = last_us + (uint64_t)(o->interval_s * 1e6);
        // A report due at or after the end is skipped; the final report covers that stretch.
        if (next >= swarm.end_us) break;
        sleep_until(&swarm, next);
        if (swarm.stop.load()) break;
        bots_stats_reset(interval.get());
        BotsGauges g = collect(&swarm, interval.get(), false);
        uint64_t now = time_monotonic_us_get();
        // span_s is the real time since the previous collection, which the rates divide by.
        BotsReport r{false, (double)(now - swarm.t0_us) / 1e6, (double)(now - last_us) / 1e6, g, interval.get()};
        report_print(o, out, &r);
        // Each interval is added to the total after it is printed, so the final report covers the
        // whole run.
        bots_stats_merge(total.get(), interval.get());
        last_us = now;
    }
    sleep_until(&swarm, swarm.end_us);
    swarm.stop.store(true);
    // Joining before the last collect means no shard records after its figures are taken.
    for (auto &shard : swarm.shards) shard->thread.join();
    // Adds what the shards gathered since the last progress report to the total.
    BotsGauges g = collect(&swarm, total.get(), true);
    uint64_t now = time_monotonic_us_get();
    double elapsed = (double)(now - swarm.t0_us) / 1e6;
    BotsReport r{true, elapsed, elapsed, g, total.get()};
    report_print(o, out, &r);
    shards_destroy(&swarm);

    const BotsCounters &c = total->counters;
    uint64_t failed = 0, disconnected = 0;
    for (int i = 0; i < BOT_END_COUNT; i++) {
        failed += c.failed[i];
        disconnected += c.disconnected[i];
    }
    // Exit 0 only if every bot joined and no failure or disconnect of any reason, BOT_END_NONE
    // included, was counted.
    return c.joined == o->count && failed == 0 && disconnected == 0 ? 0 : 1;
}
