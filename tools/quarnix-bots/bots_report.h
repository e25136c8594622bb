// bots_report: what a swarm reports, every few seconds and at the end, as
// one text line (progress), a text block (final) or one JSON object per line.
// Latencies are recorded in microseconds and shown in milliseconds; rates
// are per second over the report's span. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "bots_stats.h"

// How many bots are where right now.
struct BotsGauges {
    uint32_t target;     // bots asked for
    uint32_t started;    // bots whose connect was attempted so far
    uint32_t joining;    // connecting, hand-shaking or syncing
    uint32_t in_game;
};

struct BotsReport {
    bool final;        // the end-of-run report (else a progress report)
    double elapsed_s;  // since the swarm started
    double span_s;     // seconds the counters cover (rates divide by it)
    BotsGauges gauges;
    const BotsStats *stats; // counters and samples of the span
};

// One JSON object on one line, no newline.
std::string bots_report_json(const BotsReport *report);
// Progress: one line; final: a block of lines. Ends with a newline.
std::string bots_report_text(const BotsReport *report);
