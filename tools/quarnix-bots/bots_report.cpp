/*
 * Renders a BotsReport, made of the swarm's gauges plus the counters and latency histograms in
 * BotsStats. Output is either one compact JSON object or text: a single progress line for interval
 * reports and a multi-line block for the final one. Both forms divide histogram values by 1000 for
 * milliseconds, turn counts into rates over span_s and list end reasons by name. A histogram
 * without samples becomes null in JSON and "-" in text. Slot 0 of the end-reason arrays is added
 * into totals but never listed by name.
 */
#include "bots_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// -- Helpers -------------------------------------------------------------------------

static double ms_of(uint64_t us) { return (double)us / 1000.0; }

// Rounds to three decimals (keeps the JSON short and stable).
static double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// A zero or negative span gives 0 instead of a division by zero; 500 chunks over 2.5 s give 200/s.
static double per_second(uint64_t count, double span_s) { return span_s > 0 ? (double)count / span_s : 0.0; }

// With no samples the figures are null rather than 0, so readers can tell missing data from zero
// latency.
static Json latency_json(const LatencyHistogram *h) {
    Json j = Json::object();
    j["count"] = h->count;
    if (h->count == 0) {
        j["p50"] = nullptr;
        j["p99"] = nullptr;
        j["max"] = nullptr;
        return j;
    }
    j["p50"] = round3(ms_of(latency_percentile(h, 50)));
    j["p99"] = round3(ms_of(latency_percentile(h, 99)));
    j["max"] = round3(ms_of(h->max));
    return j;
}

// Starts at 1, so slot 0 is never named; only non-zero reasons appear, so an empty object means no
// bot ended that way.
static Json reasons_json(const uint64_t counts[BOT_END_COUNT]) {
    Json j = Json::object();
    for (int i = 1; i < BOT_END_COUNT; i++)
        if (counts[i]) j[bots_end_name((BotEnd)i)] = counts[i];
    return j;
}

static uint64_t reasons_total(const uint64_t counts[BOT_END_COUNT]) {
    uint64_t sum = 0;
    // Unlike reasons_json and reasons_text, the total includes slot 0.
    for (int i = 0; i < BOT_END_COUNT; i++) sum += counts[i];
    return sum;
}

// The attribute lets the compiler check every format string against its arguments.
static void appendf(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void appendf(std::string &out, const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text needed, so when it reaches 512 only the 511
    // characters actually written are appended; n = 600 appends 511. A zero or negative result
    // appends nothing.
    if (n > 0) out.append(line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

// "12.3" milliseconds, or "-" without samples.
static std::string ms_text(const LatencyHistogram *h, double p) {
    if (h->count == 0) return "-";
    char text[32];
    // A p of 100 or more reads the exact max instead of a percentile. Values under 10 ms get two
    // decimals: 3.456 becomes "3.46" and 12.34 becomes "12.3".
    double v = ms_of(p >= 100 ? h->max : latency_percentile(h, p));
    std::snprintf(text, sizeof text, v < 10 ? "%.2f" : "%.1f", v);
    return text;
}

// "1.25 MB", "12.0 KB", "512 B".
static std::string bytes_text(double bytes) {
    char text[32];
    // Units step by 1024; 1572864 bytes print as "1.50 MB" and 1536 as "1.5 KB".
    if (bytes >= 1048576.0) std::snprintf(text, sizeof text, "%.2f MB", bytes / 1048576.0);
    else if (bytes >= 1024.0) std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024.0);
    else std::snprintf(text, sizeof text, "%.0f B", bytes);
    return text;
}

// "none" or "server_full 2, connect_failed 1".
static std::string reasons_text(const uint64_t counts[BOT_END_COUNT]) {
    std::string out;
    // Slot 0 is skipped here as in reasons_json.
    for (int i = 1; i < BOT_END_COUNT; i++) {
        if (!counts[i]) continue;
        if (!out.empty()) out += ", ";
        appendf(out, "%s %llu", bots_end_name((BotEnd)i), (unsigned long long)counts[i]);
    }
    return out.empty() ? "none" : out;
}

// The server's tick figures from WORLD_TIME: body time in ms, rate in ticks/s.
static Json server_json(const BotsStats *s) {
    Json j = Json::object();
    j["samples"] = s->server_tick.count;
    j["tick_ms"] = latency_json(&s->server_tick);
    Json tps = Json::object();
    if (s->server_rate.count) {
        // Stored rates are divided by 10 to give ticks per second, so a stored 625 reads 62.5.
        tps["p50"] = round3((double)latency_percentile(&s->server_rate, 50) / 10.0);
        // min is the lowest rate recorded, not a percentile.
        tps["min"] = round3((double)s->server_rate.min / 10.0);
    } else {
        tps["p50"] = nullptr;
        tps["min"] = nullptr;
    }
    j["tps"] = tps;
    return j;
}

// -- JSON --------------------------------------------------------------------------------

std::string bots_report_json(const BotsReport *r) {
    const BotsCounters &c = r->stats->counters;
    Json j = Json::object();
    // The same object shape serves both interval and final reports; only this field tells them
    // apart.
    j["kind"] = r->final ? "final" : "interval";
    j["elapsed_s"] = round3(r->elapsed_s);
    j["span_s"] = round3(r->span_s);

    Json bots = Json::object();
    bots["target"] = r->gauges.target;
    bots["started"] = r->gauges.started;
    bots["joining"] = r->gauges.joining;
    bots["in_game"] = r->gauges.in_game;
    bots["accepted"] = c.accepted;
    bots["joined"] = c.joined;
    bots["failed"] = reasons_json(c.failed);
    bots["disconnected"] = reasons_json(c.disconnected);
    j["bots"] = bots;
    j["join_ms"] = latency_json(&r->stats->join);

    Json chunks = Json::object();
    chunks["requested"] = c.chunk_requests;
    chunks["received"] = c.chunks;
    // Rates use span_s, which is reported separately from elapsed_s.
    chunks["per_s"] = round3(per_second(c.chunks, r->span_s));
    chunks["bytes"] = c.chunk_bytes;
    chunks["timed_out"] = c.chunk_timeouts;
    chunks["late"] = c.chunk_late;
    chunks["unrequested"] = c.chunk_unrequested;
    chunks["invalid"] = c.chunk_invalid;
    chunks["latency_ms"] = latency_json(&r->stats->chunk);
    j["chunks"] = chunks;

    Json received = Json::object();
    // The total and its rate count TCP and UDP bytes together; the split follows.
    received["bytes"] = c.bytes_tcp + c.bytes_udp;
    received["bytes_per_s"] = round3(per_second(c.bytes_tcp + c.bytes_udp, r->span_s));
    received["tcp_bytes"] = c.bytes_tcp;
    received["udp_bytes"] = c.bytes_udp;
    received["frames"] = c.frames;
    j["received"] = received;

    Json ping = Json::object();
    // Each protocol's latency object is extended with sent and answered counts, so count gives the
    // measured samples beside them.
    Json tcp = latency_json(&r->stats->ping_tcp), udp = latency_json(&r->stats->ping_udp);
    tcp["sent"] = c.pings_tcp;
    tcp["answered"] = c.pongs_tcp;
    udp["sent"] = c.pings_udp;
    udp["answered"] = c.pongs_udp;
    ping["tcp"] = tcp;
    ping["udp"] = udp;
    j["ping_ms"] = ping;

    j["corrections"] = c.corrections;
    j["movement"] = Json{{"moves_sent", c.moves}, {"player_states", c.player_states}};
    j["chat"] = Json{{"sent", c.chats_sent}, {"received", c.chats_received}};
    j["building"] = Json{{"block_actions", c.block_actions}, {"block_updates", c.block_updates}};
    j["assets"] = Json{{"up_to_date", c.assets_up_to_date}, {"streamed", c.assets_streamed},
                       {"bundles", c.asset_bundles},        {"bytes", c.asset_bytes},
                       {"invalid", c.asset_invalid}};
    j["server_busy"] = c.server_busy;
    j["swarm_lag_ms"] = latency_json(&r->stats->lag);
    j["server"] = server_json(r->stats);
    // dump() without indentation keeps the report on one line, matching the one-object-per-line
    // json format.
    return j.dump();
}

// -- Text ----------------------------------------------------------------------------------

static std::string progress_line(const BotsReport *r) {
    const BotsCounters &c = r->stats->counters;
    const BotsStats *s = r->stats;
    std::string out;
    // Failures and disconnections are shown as totals over every slot, including slot 0.
    appendf(out, "[%7.1fs] bots %u/%u in game (%u joining, %llu failed, %llu disconnected)", r->elapsed_s,
            r->gauges.in_game, r->gauges.target, r->gauges.joining, (unsigned long long)reasons_total(c.failed),
            (unsigned long long)reasons_total(c.disconnected));
    // Join figures appear only once a join was measured, and chunk latency only once a chunk was
    // timed.
    if (s->join.count)
        appendf(out, " | join p50 %s p99 %s ms", ms_text(&s->join, 50).c_str(), ms_text(&s->join, 99).c_str());
    appendf(out, " | chunks %.1f/s", per_second(c.chunks, r->span_s));
    if (s->chunk.count)
        appendf(out, " latency p50 %s p99 %s max %s ms", ms_text(&s->chunk, 50).c_str(), ms_text(&s->chunk, 99).c_str(),
                ms_text(&s->chunk, 100).c_str());
    // The received rate is formatted as bytes with a unit, e.g. "12.0 KB/s".
    appendf(out, " | rx %s/s", bytes_text(per_second(c.bytes_tcp + c.bytes_udp, r->span_s)).c_str());
    // Pings are always printed, with "-" standing in for a protocol that has no samples yet.
    appendf(out, " | ping tcp p50 %s p99 %s ms, udp p50 %s p99 %s ms", ms_text(&s->ping_tcp, 50).c_str(),
            ms_text(&s->ping_tcp, 99).c_str(), ms_text(&s->ping_udp, 50).c_str(), ms_text(&s->ping_udp, 99).c_str());
    appendf(out, " | corrections %llu", (unsigned long long)c.corrections);
    // Swarm lag and server tick appear only when they have samples, which keeps the line short.
    if (s->lag.count) appendf(out, " | swarm lag p99 %s ms", ms_text(&s->lag, 99).c_str());
    if (s->server_tick.count) appendf(out, " | server tick p99 %s ms", ms_text(&s->server_tick, 99).c_str());
    out += "\n";
    return out;
}

static std::string final_block(const BotsReport *r) {
    const BotsCounters &c = r->stats->counters;
    const BotsStats *s = r->stats;
    std::string out;
    appendf(out, "quarnix-bots: final report after %.1f s\n", r->elapsed_s);
    appendf(out, "  bots           %u asked, %u started, %llu accepted, %llu reached the game, %u in game at the end\n",
            r->gauges.target, r->gauges.started, (unsigned long long)c.accepted, (unsigned long long)c.joined,
            r->gauges.in_game);
    appendf(out, "  failed         %s\n", reasons_text(c.failed).c_str());
    appendf(out, "  disconnected   %s\n", reasons_text(c.disconnected).c_str());
    // Passing 100 to ms_text prints each histogram's exact max.
    appendf(out, "  join time      p50 %s ms  p99 %s ms  max %s ms  (%llu joins)\n", ms_text(&s->join, 50).c_str(),
            ms_text(&s->join, 99).c_str(), ms_text(&s->join, 100).c_str(), (unsigned long long)s->join.count);
    appendf(out, "  chunks         %llu received (%.1f/s, %s), %llu requested, %llu timed out (%llu answered late), "
                 "%llu unrequested, %llu invalid\n",
            (unsigned long long)c.chunks, per_second(c.chunks, r->span_s), bytes_text((double)c.chunk_bytes).c_str(),
            (unsigned long long)c.chunk_requests, (unsigned long long)c.chunk_timeouts, (unsigned long long)c.chunk_late,
            (unsigned long long)c.chunk_unrequested, (unsigned long long)c.chunk_invalid);
    appendf(out, "  chunk latency  p50 %s ms  p99 %s ms  max %s ms\n", ms_text(&s->chunk, 50).c_str(),
            ms_text(&s->chunk, 99).c_str(), ms_text(&s->chunk, 100).c_str());
    // The frame count is for TCP, and the datagram figure is the UDP share of the total.
    appendf(out, "  received       %s (%s/s) in %llu frames and %s of datagrams\n",
            bytes_text((double)(c.bytes_tcp + c.bytes_udp)).c_str(),
            bytes_text(per_second(c.bytes_tcp + c.bytes_udp, r->span_s)).c_str(), (unsigned long long)c.frames,
            bytes_text((double)c.bytes_udp).c_str());
    appendf(out, "  ping tcp       p50 %s ms  p99 %s ms  max %s ms  (%llu of %llu answered)\n",
            ms_text(&s->ping_tcp, 50).c_str(), ms_text(&s->ping_tcp, 99).c_str(), ms_text(&s->ping_tcp, 100).c_str(),
            (unsigned long long)c.pongs_tcp, (unsigned long long)c.pings_tcp);
    appendf(out, "  ping udp       p50 %s ms  p99 %s ms  max %s ms  (%llu of %llu answered)\n",
            ms_text(&s->ping_udp, 50).c_str(), ms_text(&s->ping_udp, 99).c_str(), ms_text(&s->ping_udp, 100).c_str(),
            (unsigned long long)c.pongs_udp, (unsigned long long)c.pings_udp);
    appendf(out, "  corrections    %llu\n", (unsigned long long)c.corrections);
    appendf(out, "  movement       %llu moves sent, %llu player states received\n", (unsigned long long)c.moves,
            (unsigned long long)c.player_states);
    appendf(out, "  chat           %llu sent, %llu received\n", (unsigned long long)c.chats_sent,
            (unsigned long long)c.chats_received);
    appendf(out, "  building       %llu block actions sent, %llu block updates received\n",
            (unsigned long long)c.block_actions, (unsigned long long)c.block_updates);
    appendf(out, "  assets         %llu up to date, %llu streamed %llu bundles (%s), %llu invalid\n",
            (unsigned long long)c.assets_up_to_date, (unsigned long long)c.assets_streamed,
            (unsigned long long)c.asset_bundles, bytes_text((double)c.asset_bytes).c_str(),
            (unsigned long long)c.asset_invalid);
    appendf(out, "  swarm lag      p50 %s ms  p99 %s ms  max %s ms  (ticks run late: above a few ms the swarm itself is short of CPU)\n",
            ms_text(&s->lag, 50).c_str(), ms_text(&s->lag, 99).c_str(), ms_text(&s->lag, 100).c_str());
    // Without any WORLD_TIME sample a fixed line replaces the server figures.
    if (s->server_tick.count)
        appendf(out, "  server tick    p50 %s ms  p99 %s ms  max %s ms, %.1f ticks/s (lowest %.1f), from %llu WORLD_TIME reports\n",
                ms_text(&s->server_tick, 50).c_str(), ms_text(&s->server_tick, 99).c_str(),
                ms_text(&s->server_tick, 100).c_str(), (double)latency_percentile(&s->server_rate, 50) / 10.0,
                (double)s->server_rate.min / 10.0, (unsigned long long)s->server_tick.count);
    else appendf(out, "  server tick    no WORLD_TIME report received\n");
    // The line is left out entirely when the server never went back to loading.
    if (c.server_busy) appendf(out, "  server busy    %llu status changes back to loading\n", (unsigned long long)c.server_busy);
    return out;
}

// Interval reports give one progress line and the final report gives the full block.
std::string bots_report_text(const BotsReport *r) { return r->final ? final_block(r) : progress_line(r); }
