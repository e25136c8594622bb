// engine: brings up the core services in a fixed order (intern arena, command
// line, event bus, hooks, logger, configuration) and takes them down in
// reverse. One engine per process, created and destroyed on the main thread.
#pragma once

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"

constexpr int ENGINE_HOST_SERVER = 2;

// The engine record; other modules and plugins reach the services through
// these tables. Field order is fixed.
struct Engine {
    const EventsApi *events;
    const LoggerApi *logger;
    const CmdlineApi *cmdline;
    const ConfigApi *config;
    int host_type;          // 2 = server, anything else = client
    const void *plugins;    // plugin manager table once it exists
};

// Starts every core service, parses the command line and dispatches
// "engine:init". Null on failure, after stopping what had started.
Engine *engine_init(int argc, char **argv, int host_type);
// Stops what engine_init started, in reverse order, and frees the record.
void engine_shutdown(Engine *engine);
