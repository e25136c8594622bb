// world_service: the owner of the open world's live state, chunk side. Per
// dimension it keeps a chunk store, a terrain generator and the chunk log;
// it answers clients' chunk and height-region requests, loads or generates
// chunks on a worker pool, saves changed chunks from snapshots every 5 s,
// evicts settled chunks nobody is near, pre-generates the spawn area and runs
// the chunk side of the simulation tick.
//
// Threads: the simulation thread runs world_service_tick; the network worker
// calls the request hooks; pool workers load, generate, serve and save; the
// main thread starts and stops the service. The edit lock serialises every
// change to live chunks and is held for the body of the tick.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "world/chunk.h"

struct ServerNetwork;
struct World;
struct ChunkStore;
struct PacketPlayerMove;

// Returns false to stop waiting (a shutdown was requested).
using WorldServiceProgressFn = bool (*)(size_t done, size_t total, void *user);

// Builds the per-dimension state and the worker pools. False on failure.
bool world_service_init(World *world, ServerNetwork *network);
// Saves every dirty chunk (queued serves are dropped, saves are not), closes
// the logs and frees everything.
void world_service_shutdown();
bool world_service_active();

// Network hooks.
void world_service_chunk_request(const uint8_t client[16], uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                 void *user);
void world_service_height_request(const uint8_t client[16], uint16_t dimension, int32_t region_x, int32_t region_z,
                                  void *user);
// One DIMENSION_INFO per dimension to the client.
void world_service_dimensions_send(const uint8_t client[16]);
// Pushes a reported position out of solid matter (y + 1, vertical velocity 0).
bool world_service_player_move_validate(const uint8_t player[16], PacketPlayerMove *move, void *user);

// Entry point.
// The first valid player position above the generator's surface at (x, z).
bool world_service_spawn_resolve(uint16_t dimension, double x, double z, double out[3]);
// Loads or generates the (2r + 1)^3 chunks around `position`, reporting
// progress; returns early (false) when the progress callback says stop.
bool world_service_spawn_pregenerate(uint16_t dimension, const double position[3], int radius,
                                     WorldServiceProgressFn progress, void *user);

// Simulation thread: one call per loop; `advanced` when the tick moved.
void world_service_tick(float dt, bool advanced);
// Compacts every dimension's chunk log; true when all succeeded.
bool world_service_storage_compact();

// Queries (0 / false when inactive or the dimension is unknown).
size_t world_service_dimension_count();
double world_service_surface_y(uint16_t dimension, double x, double z);
// Reads up to `count` cells downwards from (x, y, z), stopping at an
// unloaded chunk; returns the cells read.
size_t world_service_column_read(uint16_t dimension, int32_t x, int32_t y, int32_t z, size_t count, BlockWord *out);

// For the edit and block-entity parts of the service.
std::mutex &world_service_edit_lock();
ChunkStore *world_service_store(uint16_t dimension);
// Marks a chunk changed (saved by the next save pass). Call under the edit lock.
void world_service_chunk_dirty(uint16_t dimension, ChunkPos pos);
