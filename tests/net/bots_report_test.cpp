// What the bot swarm prints: the JSON object operators' scripts parse, the
// progress line and the final block, and the command line that asks for them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bots_options.h"
#include "bots_report.h"

namespace {

using Json = nlohmann::ordered_json;

// Builds one set of swarm figures with known values and a report over them, so each assertion
// below can be traced back to a number set here.
struct Filled {
    // The report keeps a pointer to these stats, so they live in the same object as `report` and
    // last as long as it does.
    std::unique_ptr<BotsStats> stats = std::make_unique<BotsStats>();
    BotsReport report{};
    // `final` picks between the one-line progress form and the final block in bots_report_text,
    // and sets the JSON "kind".
    Filled(bool final) {
        bots_stats_reset(stats.get());
        BotsCounters &c = stats->counters;
        c.accepted = 18;
        c.joined = 17;
        c.failed[BOT_END_SERVER_FULL] = 2;
        c.failed[BOT_END_JOIN_TIMEOUT] = 1;
        c.disconnected[BOT_END_CLOSED_BY_SERVER] = 3;
        c.chunks = 200;
        c.chunk_requests = 210;
        // 2 MiB of chunk payload, which the final block prints as "2.00 MB".
        c.chunk_bytes = 2 << 20;
        // TCP 3 MiB plus UDP 1 MiB gives the 4 MiB the JSON reports as received; over the 4 s span
        // that is 1 MiB per second, printed as "rx 1.00 MB/s".
        c.bytes_tcp = 3 << 20;
        c.bytes_udp = 1 << 20;
        c.pings_tcp = 40;
        c.pongs_tcp = 39;
        c.corrections = 4;
        // Samples are recorded in microseconds: join times of 1 to 100 ms, so the report gives a
        // p50 near 50 ms, a p99 near 99 ms and a max of exactly 100 ms.
        for (uint64_t ms = 1; ms <= 100; ms++) latency_record(&stats->join, ms * 1000);
        latency_record(&stats->chunk, 2500);
        latency_record(&stats->ping_tcp, 300);
        latency_record(&stats->lag, 1200);
        latency_record(&stats->server_tick, 400); // WORLD_TIME: 4 tenths of a ms
        // The two rate samples come out divided by ten, and the nearest-rank median of two samples
        // is the lower one, so p50 and the minimum both read 18.7.
        latency_record(&stats->server_rate, 200);
        latency_record(&stats->server_rate, 187);
        // 12.0 is the elapsed time in the header and 4.0 the span that rates divide by (200 chunks
        // over 4 s is 50/s); of the gauges, the first is the target, the third the joining count
        // and the last the in-game count, as the assertions show.
        report = BotsReport{final, 12.0, 4.0, BotsGauges{20, 20, 0, 14}, stats.get()};
    }
};

TEST(BotsReport, JsonCarriesEveryFigure) {
    Filled f(true);
    Json j = Json::parse(bots_report_json(&f.report));
    EXPECT_EQ(j["kind"], "final");
    EXPECT_EQ(j["elapsed_s"], 12.0);
    EXPECT_EQ(j["bots"]["target"], 20);
    EXPECT_EQ(j["bots"]["in_game"], 14);
    EXPECT_EQ(j["bots"]["joined"], 17);
    EXPECT_EQ(j["bots"]["failed"], (Json{{"server_full", 2}, {"join_timeout", 1}}));
    EXPECT_EQ(j["bots"]["disconnected"], (Json{{"closed_by_server", 3}}));
    EXPECT_EQ(j["join_ms"]["count"], 100);
    // The histogram is only accurate to about one part in 64, so percentiles are checked within
    // that share of the expected value, while max is exact.
    EXPECT_NEAR(j["join_ms"]["p50"].get<double>(), 50.0, 50.0 / 64);
    EXPECT_NEAR(j["join_ms"]["p99"].get<double>(), 99.0, 99.0 / 64);
    EXPECT_EQ(j["join_ms"]["max"], 100.0);
    EXPECT_EQ(j["chunks"]["per_s"], 50.0); // 200 over a 4 s span
    EXPECT_EQ(j["chunks"]["latency_ms"]["max"], 2.5);
    EXPECT_EQ(j["received"]["bytes"], 4 << 20);
    EXPECT_EQ(j["received"]["bytes_per_s"], 1 << 20);
    EXPECT_EQ(j["ping_ms"]["tcp"]["answered"], 39);
    // 300 µs recorded becomes 0.3 ms.
    EXPECT_EQ(j["ping_ms"]["tcp"]["max"], 0.3);
    // No samples: the percentiles are null, not zero.
    EXPECT_EQ(j["ping_ms"]["udp"]["count"], 0);
    EXPECT_TRUE(j["ping_ms"]["udp"]["p50"].is_null());
    EXPECT_EQ(j["corrections"], 4);
    EXPECT_EQ(j["swarm_lag_ms"]["max"], 1.2);
    EXPECT_EQ(j["server"]["samples"], 1);
    EXPECT_EQ(j["server"]["tick_ms"]["p99"], 0.4);
    EXPECT_EQ(j["server"]["tps"], (Json{{"p50", 18.7}, {"min", 18.7}}));
    // The JSON form must hold no newline, so each report stays on a single line.
    EXPECT_EQ(bots_report_json(&f.report).find('\n'), std::string::npos) << "one object per line";
}

TEST(BotsReport, TextProgressLineAndFinalBlock) {
    Filled progress(false);
    std::string line = bots_report_text(&progress.report);
    // The progress form has exactly one newline, as its last character.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // "3 failed" sums the two failure reasons (2 + 1), and a histogram without samples prints "-"
    // for its percentiles.
    for (const char *part : {"[   12.0s] bots 14/20 in game (0 joining, 3 failed, 3 disconnected)", "chunks 50.0/s",
                             "latency p50 2.50 p99 2.50 max 2.50 ms", "rx 1.00 MB/s", "ping tcp p50 0.30 p99 0.30 ms",
                             "udp p50 - p99 - ms", "corrections 4", "swarm lag p99 1.20 ms",
                             "server tick p99 0.40 ms"})
        EXPECT_NE(line.find(part), std::string::npos) << part << " in " << line;

    Filled final(true);
    // The final block names each failure and disconnect reason with its count, and sets answered
    // pongs against pings sent.
    std::string block = bots_report_text(&final.report);
    for (const char *part : {"final report after 12.0 s", "failed         server_full 2, join_timeout 1",
                             "disconnected   closed_by_server 3", "chunks         200 received (50.0/s, 2.00 MB), 210 requested",
                             "ping tcp       p50 0.30 ms", "(39 of 40 answered)", "ping udp       p50 - ms",
                             "corrections    4", "swarm lag      p50 1.20 ms",
                             "server tick    p50 0.40 ms  p99 0.40 ms  max 0.40 ms, 18.7 ticks/s (lowest 18.7)"})
        EXPECT_NE(block.find(part), std::string::npos) << part << " in\n" << block;
}

TEST(BotsOptions, ParsesValuesAndRefusesBadOnes) {
    // Mixes "--name value" and "--name=value" forms; `--behaviour` is given twice and the later
    // `--behavior=builder` is kept, a negative seed is stored as its 64-bit wrap-around, and
    // "--cache=" sets an empty value.
    const char *good[] = {"quarnix-bots", "--count", "500", "--ramp=25.5", "--behaviour", "walk+chat", "--format=json",
                          "--seed", "-3", "--view-radius", "5", "--cache=", "--verify-chunks", "--behavior=builder"};
    BotsOptions o;
    std::string error;
    ASSERT_TRUE(bots_options_parse((int)(sizeof good / sizeof *good), good, &o, &error)) << error;
    EXPECT_EQ(o.count, 500u);
    EXPECT_EQ(o.ramp, 25.5);
    EXPECT_EQ(o.behaviour, BOT_BUILDER);
    EXPECT_EQ(o.format, BOTS_FORMAT_JSON);
    EXPECT_TRUE(o.seeded);
    EXPECT_EQ(o.seed, (uint64_t)-3);
    EXPECT_EQ(o.view_radius, 5);
    EXPECT_EQ(o.cache, "");
    EXPECT_TRUE(o.verify_chunks);

    // Each line breaks one rule: a view radius of 6 where 5 was accepted, a zero count, an unknown
    // behaviour or format, a port of 70000, a ramp that is not a number or is NaN, an option
    // missing its value, an unknown option, a value given to a flag, or a positional argument.
    std::vector<std::vector<const char *>> bad = {
        {"x", "--view-radius", "6"}, {"x", "--count", "0"},       {"x", "--behaviour", "dance"},
        {"x", "--port", "70000"},    {"x", "--ramp", "fast"},     {"x", "--duration"},
        {"x", "--nope"},             {"x", "--help=yes"},         {"x", "positional"},
        {"x", "--format", "xml"},    {"x", "--ramp", "nan"},
    };
    for (auto &args : bad) {
        BotsOptions b;
        std::string e;
        EXPECT_FALSE(bots_options_parse((int)args.size(), args.data(), &b, &e)) << args[1];
        // Every refusal also fills the error text.
        EXPECT_FALSE(e.empty());
    }
    // The help text shows the view-radius option with its argument name.
    EXPECT_NE(bots_options_help().find("--view-radius CHUNKS"), std::string::npos);
}

} // namespace
