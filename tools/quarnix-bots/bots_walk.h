// bots_walk: the random path a bot walks. The bot heads in a straight line
// for a waypoint drawn uniformly from a disc around its home (its spawn),
// at a fixed speed, sometimes pausing a moment on arrival, then draws the
// next. Height is not simulated: the bot keeps the height it was given (the
// spawn, or the server's last correction). Seeded: the same seed walks the
// same path. One walker belongs to the thread that runs its bot.
#pragma once

#include <cstdint>

constexpr double BOTS_WALK_SPEED = 4.3; // metres (cells) per second

struct BotWalker {
    double home_x, home_z;
    double roam;     // radius of the waypoint disc, cells
    double speed;    // cells per second
    double x, y, z;  // current position (feet)
    double target_x, target_z;
    double pause_s;  // seconds left standing still
    float yaw;       // radians, 0 = +z, towards -x as it grows (heading of the last step)
    uint64_t rng;
};

// Places the walker at (x, y, z), which is also its home.
void bots_walker_init(BotWalker *walker, double x, double y, double z, double roam, double speed, uint64_t seed);
// Advances by `dt` seconds; `vx` and `vz` (optional) get the velocity of the
// step (zero while pausing). The step never exceeds speed · dt.
void bots_walker_step(BotWalker *walker, double dt, float *vx, float *vz);
// Moves the walker to where the server says it is; the waypoint stays.
void bots_walker_place(BotWalker *walker, double x, double y, double z);
