// simulation: the server's heartbeat. One thread advances the world tick at
// a fixed rate and runs, per tick, the world service tick, then the weather
// service, then the hook point "tick.server.tick"; it broadcasts WORLD_TIME
// every 2 s, writes <world>/level.json and the players' positions every
// 30 s, measures its rate and body time, and sheds ticks (with a throttled
// warning) when a body overruns the period. The tick, the flags and the
// averages are atomics: any thread may read them.
#pragma once

#include <cstdint>

struct ServerNetwork;
struct World;

// Tick period in whole milliseconds: 1000 / rate (1 above 1000; 50 for 0).
uint32_t simulation_period_ms(uint32_t rate);

// Starts the clock (rate 0 means 20). False without a world or network, or
// when the thread cannot start.
bool simulation_init(World *world, ServerNetwork *network, uint32_t rate);
// Stops the thread, writes level.json and saves connected players' positions.
void simulation_shutdown();

uint64_t simulation_tick_get();
// Sets the tick, tells the network, broadcasts WORLD_TIME, writes level.json.
void simulation_tick_set(uint64_t tick);
void simulation_freeze(bool frozen);
bool simulation_frozen_get();
uint32_t simulation_tick_rate_get();
uint64_t simulation_uptime_ms_get();
// 1,000,000 / the smoothed interval between bodies (µs); 0 before a sample.
double simulation_tps_measured_get();
// Smoothed body duration in milliseconds.
double simulation_tick_ms_get();
// WORLD_TIME to one player.
void simulation_world_time_send(const uint8_t player[16]);
