/*
 * Walks a bot between random waypoints. Each waypoint is drawn uniformly from a disc around home.
 * Each step moves the walker toward the target by at most speed × dt. On arrival it snaps to the
 * target, draws the next waypoint and sometimes starts a pause. Placing the walker moves it but
 * keeps its target. All randomness advances `rng` in a fixed order, so the same seed, dt sequence
 * and placements give the same path.
 */
#include "bots_walk.h"

#include <cmath>

#include "engine/rand.h"

static constexpr double PI = 3.14159265358979323846;
// Chance of a pause on reaching a waypoint, and its length range in seconds.
static constexpr float PAUSE_CHANCE = 0.3f;
static constexpr double PAUSE_MIN_S = 0.5, PAUSE_MAX_S = 2.0;

static void waypoint_draw(BotWalker *w) {
    // Taking the square root of a uniform draw spreads points evenly over the disc's area, not
    // bunched at the centre: with roam 10, draws below 0.25 land within 5 cells.
    double r = w->roam * std::sqrt((double)rand_next_float(&w->rng));
    double a = 2.0 * PI * (double)rand_next_float(&w->rng);
    w->target_x = w->home_x + r * std::cos(a);
    w->target_z = w->home_z + r * std::sin(a);
}

void bots_walker_init(BotWalker *w, double x, double y, double z, double roam, double speed, uint64_t seed) {
    w->home_x = x;
    w->home_z = z;
    w->roam = roam > 0 ? roam : 0;
    w->speed = speed > 0 ? speed : 0;
    w->x = x;
    w->y = y;
    w->z = z;
    w->pause_s = 0;
    w->yaw = 0;
    w->rng = seed;
    waypoint_draw(w);
}

void bots_walker_place(BotWalker *w, double x, double y, double z) {
    w->x = x;
    w->y = y;
    w->z = z;
}

void bots_walker_step(BotWalker *w, double dt, float *vx, float *vz) {
    if (vx) *vx = 0;
    if (vz) *vz = 0;
    // Also catches a NaN dt, because NaN > 0 is false; such a step leaves the walker unchanged
    // with zero velocity.
    if (!(dt > 0)) return;
    if (w->pause_s > 0) {
        // Time left over when a pause ends is not spent walking; that step stands still.
        w->pause_s -= dt;
        return;
    }
    double left = w->speed * dt;
    double dx = w->target_x - w->x, dz = w->target_z - w->z;
    double distance = std::sqrt(dx * dx + dz * dz);
    if (distance <= left) {
        // Arrive, then head for the next waypoint next step (or pause first).
        w->x = w->target_x;
        w->z = w->target_z;
        // The reported velocity is the real displacement over dt, which is below speed on an
        // arriving step; it stays zero when already on the target.
        if (distance > 0 && vx && vz) {
            *vx = (float)(dx / dt);
            *vz = (float)(dz / dt);
        }
        waypoint_draw(w);
        // The pause is drawn after the new waypoint, so each arrival takes two draws for the
        // waypoint, then one for the chance and perhaps one for the length.
        if (rand_next_float(&w->rng) < PAUSE_CHANCE)
            w->pause_s = PAUSE_MIN_S + (PAUSE_MAX_S - PAUSE_MIN_S) * (double)rand_next_float(&w->rng);
        return;
    }
    double ux = dx / distance, uz = dz / distance;
    w->x += ux * left;
    w->z += uz * left;
    // Heading +z gives 0 and heading −x gives +π/2; arriving and pausing steps leave yaw as it
    // was.
    w->yaw = (float)std::atan2(-ux, uz);
    if (vx) *vx = (float)(ux * w->speed);
    if (vz) *vz = (float)(uz * w->speed);
}
