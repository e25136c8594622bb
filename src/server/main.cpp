// The server's entry point: starts the engine and the application, registers
// the server's settings, runs the main loop until a signal, a quit request or
// the empty-server timeout, then shuts everything down in reverse order.
// Exit codes: 0 normal stop, 1 engine, 2 application, 3 networking, 4 world,
// 5 chunk service, 6 simulation.
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "defs/registries.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/logger.h"
#include "engine/mem.h"
#include "engine/print.h"
#include "engine/thread.h"
#include "engine/time.h"
#include "engine/uuid.h"
#include "server/app.h"
#include "world/players.h"
#include "world/worlds.h"

namespace {
enum ExitCode { EXIT_OK = 0, EXIT_ENGINE = 1, EXIT_APP = 2, EXIT_NETWORK = 3, EXIT_WORLD = 4,
                EXIT_CHUNKS = 5, EXIT_SIMULATION = 6 };
} // namespace

static Engine *_engine = nullptr;
static std::atomic<App *> _app{nullptr};
static volatile sig_atomic_t _signal_received = 0;
static volatile sig_atomic_t _reload_requested = 0;
// Operators granted with --op, by player UUID text: valid for this run only,
// never written to the file. A name not yet known waits in _pending_ops and
// binds to the first player who joins under it.
static std::vector<std::string> _session_ops;
static std::vector<std::string> _pending_ops;
static bool _world_open = false;

static void _signal_handle(int sig) { _signal_received = sig; }
static void _reload_signal_handle(int) { _reload_requested = 1; }

static void _signals_install() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = _signal_handle;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = _reload_signal_handle;
    sigaction(SIGHUP, &sa, nullptr);
    // A peer that closes its socket must never kill the process.
    signal(SIGPIPE, SIG_IGN);
}

// -- Settings ------------------------------------------------------------------------

static void _config_register_server_keys() {
    auto range = [](double min, double max) { return ConfigOptions{nullptr, nullptr, min, max, 1, 0}; };
    const ConfigOptions none{};
    const ConfigOptions port = range(1, 65535), players = range(1, 1000), tick = range(1, 120),
                        pregen = range(0, 32), evict = range(0, 64);
    config_string_register("server.name", "Quarnix Server", "Server name", &none);
    config_string_register("server.address", "0.0.0.0", "Server address to bind to", &none);
    config_int_register("server.port", 1983, "Server port to bind to", &port);
    config_string_register("server.description", "", "Server description", &none);
    config_bool_register("server.discoverable", true, "Whether the server is discoverable on the local network",
                         &none);
    config_int_register("server.max_players", 16, "Maximum number of players allowed on the server", &players);
    config_string_register("server.motd", "", "Message of the day displayed to players on join", &none);
    config_string_register("server.password", "", "Password required to join the server (empty for no password)",
                           &none);
    config_secret_set("server.password");
    config_json_register("server.whitelist", "[]", "List of whitelisted player IDs allowed to join the server", &none);
    config_json_register("server.banlist", "[]", "List of banned player IDs not allowed to join the server", &none);
    config_json_register("server.ops", "[]", "List of operator player IDs with elevated privileges", &none);
    config_string_register("server.icon", "", "URL of the server icon displayed in the server list (PNG)", &none);
    config_int_register("server.tick_rate", 20, "Simulation tick rate advertised to clients", &tick);
    config_int_register("server.spawn_pregen_radius", 2,
                        "Chunk radius around spawn pre-generated at startup before the server reports ready (0 = "
                        "spawn chunk only)",
                        &pregen);
    config_int_register("server.chunk_evict_radius", 3,
                        "Chunk radius around each player kept resident; settled, saved chunks beyond it are evicted "
                        "from memory and reloaded from disk on demand (0 = never evict)",
                        &evict);
    config_int_register("server.empty_shutdown_seconds", 0,
                        "Shut down after this many seconds with no player connected (0 = never). The client sets it "
                        "on the singleplayer server it forks, so a crashed client can never leave one ticking the "
                        "world behind it",
                        &none);
    config_int_register("world.seed", 0,
                        "Seed used only when creating the world (--world.seed); ignored once world.json has one, "
                        "random if unset",
                        &none);
    config_string_register("world", "default", "Name of the world to load on server start", &none);
}

// -- Start-up --------------------------------------------------------------------------

// Registers the tick hook point, starts the application and the server's
// settings. False when the application failed (exit code 2).
static bool _app_start() {
    hooks_point_register("tick.server.tick");
    App *app = app_init(_engine);
    if (!app) {
        logger_log(LOG_ERROR, "Server", "Failed to initialize app");
        return false;
    }
    _app.store(app);
    _config_register_server_keys();
    if (cmdline_has("help") || cmdline_has("version")) {
        cmdline_print_header();
        if (cmdline_has("help")) cmdline_print_help();
        app_quit(app);
    } else {
        config_persist();
    }
    events_flush();
    return true;
}

// Resolves --op to a player UUID (a UUID text is taken as it is; a name goes
// through the player records, or waits for the first player of that name).
static void _op_grant() {
    const char *op = cmdline_get("op");
    if (!op || !*op) return;
    uint8_t uuid[16];
    char text[UUID_TEXT_SIZE];
    if (uuid_parse(op, uuid) || players_uuid_by_name(op, uuid)) {
        uuid_format(uuid, text);
        _session_ops.push_back(text);
    } else {
        _pending_ops.push_back(op);
        logger_log(LOG_WARN, "Server", "No player named '%s' has joined yet; the grant binds to the first who does", op);
    }
    logger_log(LOG_INFO, "Server", "Granted operator to '%s' for this session", op);
}

// Opens (or creates) the configured world and its player records. False
// after logging the failure (exit code 4).
static bool _world_start() {
    if (!worlds_init(cmdline_get("worlds-dir"), true)) return false;
    std::string name = config_string_get("world").value_or("");
    if (name.empty()) {
        logger_log(LOG_ERROR, "Server", "No world configured");
        return false;
    }
    if (!worlds_find(name.c_str())) {
        int64_t seed = config_int_get("world.seed");
        Json options = {{"seed", seed}};
        if (!worlds_create(name.c_str(), cmdline_has("world.seed") ? &options : nullptr)) return false;
    }
    World *world = worlds_find(name.c_str());
    if (!world || !worlds_open(world)) return false;
    if (!players_init(world->path.c_str())) return false;
    _world_open = true;
    return true;
}

// Registers the open world's dimensions in the "dimension" registry.
static void _dimensions_register() {
    World *world = worlds_get();
    Registry *dims = world ? registries_add("dimension", 65536, nullptr) : nullptr;
    if (!dims) return;
    for (const WorldDimension &d : world->dimensions) registry_register(dims, d.folder_name.c_str(), nullptr);
    logger_log(LOG_INFO, "Server", "Registered %zu dimension(s)", world->dimensions.size());
}

// Players connected right now (0 while there is no network).
static int64_t _client_count() { return 0; }

static void _reload() {
    logger_log(LOG_INFO, "Server", "Reload signal received");
    uint32_t type = events_type_register("config:reload_requested");
    events_dispatch(type, nullptr, 0);
}

// -- Main loop ------------------------------------------------------------------------

static void _main_loop(App *app) {
    uint64_t reference = time_monotonic_ms_get();
    while (app_running(app)) {
        if (_signal_received) {
            logger_log(LOG_INFO, "Server", "Received signal (%d). Shutting down...", (int)_signal_received);
            app_quit(app);
        }
        if (_reload_requested) {
            _reload_requested = 0;
            _reload();
        }
        int64_t empty_seconds = config_int_get("server.empty_shutdown_seconds");
        if (empty_seconds > 0) {
            uint64_t now = time_monotonic_ms_get();
            if (_client_count() > 0) {
                reference = now;
            } else if (now - reference >= (uint64_t)empty_seconds * 1000u && app_running(app)) {
                logger_log(LOG_INFO, "Server", "No player connected for %llds. Shutting down...",
                           (long long)empty_seconds);
                app_quit(app);
            }
        }
        if (app_running(app)) thread_sleep_ms(50);
    }
}

// -- Shutdown --------------------------------------------------------------------------

static int _shutdown(int code) {
    players_shutdown();
    worlds_shutdown();
    App *app = _app.exchange(nullptr);
    if (app) app_shutdown(app);
    if (_engine) engine_shutdown(_engine);
    _engine = nullptr;
    if (code != EXIT_OK) logger_emergency_flush();
    mem_leaks_dump();
    return code;
}

int main(int argc, char **argv) {
    print_set_line_buffered();
    _signals_install();

    _engine = engine_init(argc, argv, ENGINE_HOST_SERVER);
    if (!_engine) {
        logger_log(LOG_ERROR, "Server", "Failed to initialize engine");
        return _shutdown(EXIT_ENGINE);
    }
    worlds_cmdline_register();
    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
    cmdline_parse(argc, argv);

    if (!_app_start()) return _shutdown(EXIT_APP);
    App *app = _app.load();

    if (app_running(app) && !_world_start()) {
        logger_log(LOG_ERROR, "Server", "Failed to open the world");
        return _shutdown(EXIT_WORLD);
    }
    if (_world_open) {
        _op_grant();
        _dimensions_register();
    }

    if (app_running(app)) _main_loop(app);
    return _shutdown(EXIT_OK);
}
