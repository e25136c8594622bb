// bots_swarm: runs a load test. The bots are spread over a few event-loop
// threads ("shards", --threads); each shard waits on one epoll set holding
// its bots' TCP and UDP sockets, starts its bots on the ramp schedule, and
// ticks every bot (moves, chunk requests, pings) from a timer heap, so one
// thread carries hundreds of bots. The calling thread collects the shards'
// figures every --interval seconds and prints a progress report, then the
// final report when the run ends (the duration after the last bot started,
// or SIGINT / SIGTERM).
#pragma once

#include <cstdio>

#include "bots_options.h"

// Runs the swarm described by `options`, printing reports on `out`. Returns
// the exit status: 0 when every bot reached the game and stayed to the end,
// 1 otherwise, 2 when the run could not start (message on standard error).
int bots_swarm_run(const BotsOptions *options, FILE *out);
