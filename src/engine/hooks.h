// hooks: named, synchronous call-outs at fixed places in the host (the server
// fires "tick.server.tick" every simulation tick). Up to 32 points, each with
// up to 32 attachments run in ascending priority (ties in attaching order).
// Any thread may attach or detach; a fire runs on the firing thread without
// any hooks lock held.
#pragma once

#include <cstdint>

constexpr int HOOKS_MAX_POINTS = 32;
constexpr int HOOKS_MAX_ATTACHMENTS = 32;

// Hook callback: owner is the attaching plugin's context (or null), dt the
// tick interval in seconds for the tick hook.
using HookFunction = int (*)(void *owner, float dt, void *user);

bool hooks_init();
void hooks_shutdown();
// The id of the point with that name, registering it when new; -1 for a bad
// name, a full table or a call before hooks_init.
int32_t hooks_point_register(const char *name);
// The id of a registered point, or -1.
int32_t hooks_point_find(const char *name);
// Attaches and returns the handle (> 0), or 0 on failure.
uint64_t hooks_attach(int32_t point, HookFunction function, void *user, void *owner, int32_t priority);
// Removes the attachment. Called from outside a fire, it returns only when no
// fire is still running the function, so its code may be unloaded after.
bool hooks_detach(uint64_t handle);
// Runs the point's attachments in order; returns the last result (0 when none).
int hooks_fire_tick(int32_t point, float dt);
