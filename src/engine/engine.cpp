/*
 * Builds a heap Engine record by starting the core services in a fixed order, and stops them again
 * in roughly reverse order. The file-level g_started flags record which services came up. Because
 * engine_shutdown checks them, it can run both after a failed step inside engine_init and as the
 * host's normal teardown. The flags are cleared at the start of init and again at the end of
 * shutdown. Options are registered before the command line is parsed. The logger and the
 * configuration are then set up from the parsed options.
 */
#include "engine/engine.h"

#include <new>
#include <string>

#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/print.h"
#include "net/channels.h"

namespace {
// Which services engine_init got as far as starting.
struct Started {
    // Each flag is set once its service's init step has succeeded. The exception is logger, which
    // is set even when logger_init returned null.
    bool intern, cmdline, events, hooks, channels, logger, config;
};
} // namespace

static Started g_started;

static void register_options() {
    bool ok = true;
    ok &= cmdline_register('h', "help", "Display this help message", false, false);
    ok &= cmdline_register(0, "version", "Display the engine version", false, false);
    ok &= cmdline_register('v', "verbose", "Enable verbose output to stdout", false, false);
    ok &= cmdline_register('c', "config", "Path to the configuration file", true, false);
    ok &= cmdline_register('l', "log-level", "Set the logging level (debug, info, warn, error, fatal)", true, false);
    ok &= cmdline_register(0, "logs-dir", "Directory to write log files to", true, false);
    ok &= cmdline_register('n', "no-config", "Do not load or persist the configuration file", false, false);
    ok &= cmdline_register(0, "assets-dir", "Directory for base assets", true, false);
    // The results are combined with &=, so any number of failed registrations produces one
    // warning, and init carries on either way.
    if (!ok) logger_log(LOG_WARN, "Engine", "Failed to register command line options");
}

// Logs the message, then lets engine_shutdown stop whatever g_started marks as running and delete
// the record. It returns null so engine_init can hand that straight back.
static Engine *fail(Engine *engine, const char *message) {
    logger_log(LOG_ERROR, "Engine", "%s", message);
    engine_shutdown(engine);
    return nullptr;
}

Engine *engine_init(int argc, char **argv, int host_type) {
    // Cleared first so that a shutdown after a failed step sees only the services started by this
    // call.
    g_started = {};
    logger_log(LOG_INFO, "Engine", "%s", print_header_create().c_str());
    Engine *engine = new (std::nothrow) Engine{};
    if (!engine) {
        logger_log(LOG_ERROR, "Engine", "Failed to allocate memory for engine");
        return nullptr;
    }
    engine->host_type = host_type;

    if (!(g_started.intern = intern_init())) return fail(engine, "Failed to initialize the string intern arena");
    if (!(engine->cmdline = cmdline_init())) return fail(engine, "Failed to initialize command line parser");
    g_started.cmdline = true;
    register_options();
    if (!(engine->events = events_init())) return fail(engine, "Failed to initialize event bus");
    g_started.events = true;
    if (!(g_started.hooks = hooks_init())) return fail(engine, "Failed to initialize the hooks");
    if (!(g_started.channels = net_channels_init())) return fail(engine, "Failed to initialize the plugin net channels");
    // Parsing runs only after register_options, so every option defined there is registered before
    // the arguments are read.
    if (!cmdline_parse(argc, argv)) return fail(engine, "Failed to parse command line arguments");

    const char *level_text = cmdline_get("log-level");
    // An absent --log-level gives LOG_INFO. So does an unparsable one, since logger_level_parse
    // then returns a negative value.
    int level = level_text ? logger_level_parse(level_text) : LOG_INFO;
    if (level < 0) level = LOG_INFO;
    const char *host_name = host_type == ENGINE_HOST_SERVER ? "server" : "client";
    engine->logger = logger_init(cmdline_get("logs-dir"), level, cmdline_has("verbose"), host_name);
    g_started.logger = true;
    // A logger failure does not fail init. g_started.logger is already true, so shutdown still
    // calls logger_shutdown.
    if (!engine->logger) logger_log(LOG_WARN, "Engine", "Failed to initialize logger, continuing with the defaults");

    std::string config_path;
    if (!cmdline_has("no-config")) {
        const char *given = cmdline_get("config");
        // With --no-config the path stays empty and config_init gets null. Otherwise --config
        // wins. Failing that, a server host (host_type 2) gets server.json and any other host gets
        // config.json.
        config_path = given ? given : (host_type == ENGINE_HOST_SERVER ? "server.json" : "config.json");
    }
    engine->config = config_init(engine, config_path.empty() ? nullptr : config_path.c_str());
    if (!engine->config) return fail(engine, "Failed to initialize configuration registry");
    g_started.config = true;

    // engine:init is registered, or looked up if it already exists, and queued with no payload.
    // Its handlers run later on the event thread, not before engine_init returns.
    uint32_t init_type = events_type_register("engine:init");
    logger_log(LOG_INFO, "Engine", "Engine initialized successfully");
    events_dispatch(init_type, nullptr, 0);
    return engine;
}

// Every step is gated on g_started, so this works on a partly built engine. The logger is stopped
// last so the earlier steps can still log. Deleting a null record does nothing.
void engine_shutdown(Engine *engine) {
    logger_log(LOG_DEBUG, "Engine", "Engine shutting down");
    if (g_started.config) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down configuration registry");
        config_shutdown();
    }
    if (g_started.channels) net_channels_shutdown();
    if (g_started.hooks) hooks_shutdown();
    if (g_started.events) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down event bus");
        events_shutdown();
    }
    if (g_started.cmdline) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down command line parser");
        cmdline_shutdown();
    }
    if (g_started.intern) intern_shutdown();
    if (g_started.logger) {
        logger_log(LOG_DEBUG, "Engine", "Shutting down logger");
        logger_shutdown();
    }
    g_started = {};
    delete engine;
}
