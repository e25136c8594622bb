// The server's entry point: starts the engine and the application, registers
// the server's settings, runs the main loop until a signal, a quit request or
// the empty-server timeout, then shuts everything down in reverse order.
// Exit codes: 0 normal stop, 1 engine, 2 application, 3 networking, 4 world,
// 5 chunk service, 6 simulation.
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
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
#include "engine/string.h"
#include "engine/thread.h"
#include "engine/time.h"
#include "engine/uuid.h"
#include "env/dimension.h"
#include "net/server.h"
#include "server/access.h"
#include "server/app.h"
#include "world/players.h"
#include "world/simulation.h"
#include "world/world_service.h"
#include "world/worlds.h"

namespace {
enum ExitCode { EXIT_OK = 0, EXIT_ENGINE = 1, EXIT_APP = 2, EXIT_NETWORK = 3, EXIT_WORLD = 4,
                EXIT_CHUNKS = 5, EXIT_SIMULATION = 6 };
} // namespace

// The engine instance, set in main and released in _shutdown.
static Engine *_engine = nullptr;
// Atomic so that _shutdown can take it with exchange, which calls app_shutdown at most once.
static std::atomic<App *> _app{nullptr};
// Both flags use the type a signal handler may write. The main loop and the start-up checks poll
// them.
static volatile sig_atomic_t _signal_received = 0;
static volatile sig_atomic_t _reload_requested = 0;
static ServerNetwork *_network = nullptr;
static uint64_t _disconnect_listener = 0;
// Set only after the world and its player records opened, and gates the steps that need them.
static bool _world_open = false;

// Records the signal number, which the main loop logs before asking the application to quit.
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
    // Builds options bounded by min and max for the numeric keys below.
    auto range = [](double min, double max) { return ConfigOptions{nullptr, nullptr, min, max, 1, 0}; };
    const ConfigOptions none{};
    const ConfigOptions port = range(1, 65535), players = range(1, 1000), tick = range(1, 120),
                        pregen = range(0, 32), evict = range(0, 64);
    config_string_register("server.name", "Quarnix Server", "Server name", &none);
    config_string_register("server.address", "0.0.0.0", "Server address to bind to", &none);
    // The default matches the fallback _network_start uses when the stored value is outside
    // 1..65535.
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
    // This key has no range. Zero or negative values disable the timeout, because the main loop
    // acts only on values above zero.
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
    // The hook point is registered before app_init, so it already exists when "app:init" is
    // dispatched.
    hooks_point_register("tick.server.tick");
    App *app = app_init(_engine);
    if (!app) {
        logger_log(LOG_ERROR, "Server", "Failed to initialize app");
        return false;
    }
    _app.store(app);
    _config_register_server_keys();
    // With --help or --version, the application quits before config_persist, so the configuration
    // file is not written. Every later start-up step checks _starting and is skipped.
    if (cmdline_has("help") || cmdline_has("version")) {
        cmdline_print_header();
        if (cmdline_has("help")) cmdline_print_help();
        app_quit(app);
    } else {
        config_persist();
    }
    // Delivers the events queued during start-up before the world opens.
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
    // Operators granted with --op hold for this run only and are never
    // written to the file; a name not yet known binds to the first player who
    // joins under it.
    if (uuid_parse(op, uuid) || players_uuid_by_name(op, uuid)) {
        uuid_format(uuid, text);
        access_session_op_add(text);
    } else {
        access_pending_op_add(op);
        logger_log(LOG_WARN, "Server", "No player named '%s' has joined yet; the grant binds to the first who does", op);
    }
    logger_log(LOG_INFO, "Server", "Granted operator to '%s' for this session", op);
}

// Opens (or creates) the configured world and its player records. False
// after logging the failure (exit code 4).
static bool _world_start() {
    // Fails early when the worlds directory cannot be set up.
    if (!worlds_init(cmdline_get("worlds-dir"), true)) return false;
    std::string name = config_string_get("world").value_or("");
    if (name.empty()) {
        logger_log(LOG_ERROR, "Server", "No world configured");
        return false;
    }
    if (!worlds_find(name.c_str())) {
        int64_t seed = config_int_get("world.seed");
        Json options = {{"seed", seed}};
        // Seed options go to worlds_create only when --world.seed was given. Otherwise the world
        // is created without them.
        if (!worlds_create(name.c_str(), cmdline_has("world.seed") ? &options : nullptr)) return false;
    }
    // Looked up again because worlds_create does not return the world it created.
    World *world = worlds_find(name.c_str());
    if (!world || !worlds_open(world)) return false;
    if (!players_init(world->path.c_str())) return false;
    _world_open = true;
    return true;
}

// Registers the open world's dimensions in the "dimension" registry.
static void _dimensions_register() {
    World *world = worlds_get();
    // The registry is only added when a world exists, and dimensions are registered in the same
    // order as world->dimensions, which _spawn_resolve indexes.
    Registry *dims = world ? registries_add("dimension", 65536, nullptr) : nullptr;
    if (!dims) return;
    for (const WorldDimension &d : world->dimensions) registry_register(dims, d.folder_name.c_str(), nullptr);
    logger_log(LOG_INFO, "Server", "Registered %zu dimension(s)", world->dimensions.size());
}

// Players connected right now (0 while there is no network).
static int64_t _client_count() { return _network ? server_network_client_count_get(_network) : 0; }

// -- Spawn ------------------------------------------------------------------------------

// The spawn dimension (world.json "spawn_dimension" when it names one, else
// the first) and that dimension's spawn point. Nothing without dimensions.
static void _spawn_resolve(uint16_t *dimension, double position[3]) {
    *dimension = 0;
    // The outputs are reset first, so a world without dimensions yields dimension 0 at the origin.
    position[0] = position[1] = position[2] = 0.0;
    World *world = worlds_get();
    if (!world || world->dimensions.empty()) return;
    size_t index = 0;
    if (world->document && world->document->is_object()) {
        auto it = world->document->find("spawn_dimension");
        if (it != world->document->end() && it->is_string()) {
            const std::string &wanted = it->get_ref<const std::string &>();
            // The last folder that matches wins. A name that matches no folder leaves index 0, the
            // first dimension.
            for (size_t i = 0; i < world->dimensions.size(); i++)
                if (world->dimensions[i].folder_name == wanted) index = i;
        }
    }
    *dimension = (uint16_t)index;
    dimension_spawn_get(&world->dimensions[index], position);
}

// -- Network callbacks (network worker thread) ----------------------------------------------

static uint8_t _client_authenticate(const NetSessionInfo *client, uint8_t uuid_out[16], SpawnAnswer *spawn_out,
                                    void *) {
    // Checks run in this order: password, player record, ban list by UUID or name, whitelist by
    // UUID only. The first failure decides the answer sent to the client.
    std::string password = config_string_get("server.password").value_or("");
    bool password_ok = password.empty() || access_password_equals(password.c_str(), client->password);
    // The local copy of the configured password is overwritten as soon as the comparison is done.
    std::fill(password.begin(), password.end(), '\0');
    if (!password_ok) {
        logger_log(LOG_INFO, "Server", "Player '%s' (%s) sent a wrong password", client->name, client->address);
        return PACKET_HANDSHAKE_BAD_PASSWORD;
    }
    if (!players_resolve(client->client_uuid, client->name, uuid_out)) {
        logger_log(LOG_ERROR, "Server", "Failed to resolve a player record for '%s' (%s)", client->name,
                   client->address);
        // A failed record lookup is answered with the not-whitelisted code, because the handshake
        // has no separate answer for it.
        return PACKET_HANDSHAKE_NOT_WHITELISTED;
    }
    char text[UUID_TEXT_SIZE];
    uuid_format(uuid_out, text);
    if (access_config_list_check("server.banlist", text, client->name).contains) {
        logger_log(LOG_INFO, "Server", "Banned player '%s' (%s) tried to join", client->name, text);
        return PACKET_HANDSHAKE_BANNED;
    }
    // Binding comes before the check, so a whitelist name entry turns into this player's UUID and
    // then matches. The check itself passes a null name, so name entries never admit anyone else.
    access_whitelist_bind(text, client->name);
    AccessListCheck whitelist = access_config_list_check("server.whitelist", text, nullptr);
    // An empty or unreadable whitelist admits everyone.
    if (!whitelist.empty && !whitelist.contains) {
        logger_log(LOG_INFO, "Server", "Non-whitelisted player '%s' (%s) tried to join", client->name, text);
        return PACKET_HANDSHAKE_NOT_WHITELISTED;
    }
    access_ops_bind(text, client->name);
    PlayerRecord record;
    bool has_record = players_record_get(uuid_out, &record);
    if (spawn_out) {
        // A saved position is used as it stands. Otherwise the spawn point plus the player's
        // scatter is settled by the world service.
        if (has_record && record.has_position) {
            spawn_out->x = record.x;
            spawn_out->y = record.y;
            spawn_out->z = record.z;
            spawn_out->dimension = record.dimension;
        } else {
            double position[3];
            uint16_t dimension;
            _spawn_resolve(&dimension, position);
            int32_t dx = 0, dz = 0;
            access_spawn_scatter(uuid_out, &dx, &dz);
            double settled[3];
            // For example, spawn (100, 64, -20) with dx 5 and dz -3 asks for column (105, -23). If
            // that fails, the player gets (105, 64, -23), keeping the original height.
            if (world_service_spawn_resolve(dimension, position[0] + dx, position[2] + dz, settled)) {
                position[0] = settled[0];
                position[1] = settled[1];
                position[2] = settled[2];
            } else {
                position[0] += dx;
                position[2] += dz;
            }
            spawn_out->x = position[0];
            spawn_out->y = position[1];
            spawn_out->z = position[2];
            spawn_out->dimension = dimension;
        }
        spawn_out->valid = true;
        // God mode is restored only from a stored record whose mode is exactly "GODMODE".
        spawn_out->godmode = has_record && std::strcmp(record.mode, "GODMODE") == 0;
    }
    return PACKET_HANDSHAKE_ACCEPTED;
}

// Operator rights go by player UUID only; the name is not compared.
static bool _client_is_op(const uint8_t uuid[16], const char *) { return access_is_op(uuid); }

// A denied request returns `current`, so the player's mode stays as it was. Granted requests are
// stored in the player record.
static bool _client_godmode(const uint8_t uuid[16], const char *name, bool on, bool current, void *) {
    char text[UUID_TEXT_SIZE];
    uuid_format(uuid, text);
    if (!_client_is_op(uuid, name)) {
        logger_log(LOG_INFO, "Server", "Non-op player '%s' (%s) requested god mode %s, denied", name ? name : "?",
                   text, on ? "on" : "off");
        return current;
    }
    players_mode_set(uuid, on ? "GODMODE" : "DEFAULT");
    return on;
}

static bool _client_rename(const uint8_t uuid[16], const char *new_name, void *) {
    bool ok = players_rename(uuid, new_name);
    if (!ok) logger_log(LOG_WARN, "Server", "Failed to persist a rename to '%s'", new_name ? new_name : "?");
    return ok;
}

// The player's inventory slots in one PLAYER_INVENTORY.
static void _inventory_send(const uint8_t uuid[16]) {
    InventoryEntry entries[PLAYERS_INVENTORY_MAX];
    size_t count = players_inventory_get(uuid, entries, PLAYERS_INVENTORY_MAX);
    PacketPlayerInventory inventory{};
    inventory.count = (uint8_t)std::min<size_t>(count, PACKET_INVENTORY_SLOTS_MAX);
    for (size_t i = 0; i < inventory.count; i++) {
        std::memcpy(inventory.slots[i].slot, entries[i].slot, sizeof inventory.slots[i].slot);
        std::memcpy(inventory.slots[i].item, entries[i].item, sizeof inventory.slots[i].item);
        inventory.slots[i].count = entries[i].count;
    }
    std::vector<uint8_t> body;
    // The packet is sent only when the body was written successfully. On failure the player gets
    // no inventory packet.
    if (packet_write_grow(body, [&](NetBuffer *b) { return packet_player_inventory_write(b, &inventory); }))
        server_network_send_reliable(_network, uuid, PACKET_PLAYER_INVENTORY, body.data(), body.size());
}

// Sent in this order once the client is ready: dimensions, world time, then inventory.
static void _client_player_ready(const uint8_t uuid[16], void *) {
    world_service_dimensions_send(uuid);
    simulation_world_time_send(uuid);
    _inventory_send(uuid);
}

static void _client_disconnected(const Event *event, void *) {
    // Events without data, or with less data than a NetPlayerInfo, are ignored. The copy into a
    // local avoids reading the struct in place from the event buffer.
    if (!event || !event->data || event->size < sizeof(NetPlayerInfo)) return;
    NetPlayerInfo info;
    std::memcpy(&info, event->data, sizeof info);
    players_position_save(info.player_uuid, info.x, info.y, info.z, info.dimension);
}

// Lets the process hold a descriptor per connection up to the hard limit.
static void _descriptor_limit_raise() {
    struct rlimit limit;
    // Nothing changes when the limits cannot be read or the soft limit already equals the hard
    // one. A failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

static bool _network_start() {
    ServerNetworkConfig config{};
    double spawn[3];
    _spawn_resolve(&config.spawn_dimension, spawn);
    config.spawn_x = spawn[0];
    config.spawn_y = spawn[1];
    config.spawn_z = spawn[2];
    string_copy(config.name, config_string_get("server.name").value_or("").c_str(), sizeof config.name);
    string_copy(config.bind_address, config_string_get("server.address").value_or("").c_str(),
                sizeof config.bind_address);
    string_copy(config.description, config_string_get("server.description").value_or("").c_str(),
                sizeof config.description);
    string_copy(config.icon, config_string_get("server.icon").value_or("").c_str(), sizeof config.icon);
    int64_t port = config_int_get("server.port");
    int64_t max_players = config_int_get("server.max_players");
    int64_t tick_rate = config_int_get("server.tick_rate");
    // Values outside the valid range fall back to the registered defaults: port 1983, 16 players,
    // and a tick rate of 20.
    config.port = (uint16_t)(port >= 1 && port <= 65535 ? port : 1983);
    config.max_players = (uint16_t)(max_players >= 1 && max_players <= 65535 ? max_players : 16);
    config.tick_rate = (uint32_t)(tick_rate > 0 ? tick_rate : 20);
    config.discoverable = config_bool_get("server.discoverable");
    std::optional<std::string> world_uuid = worlds_uuid_get(worlds_get());
    if (!world_uuid || !uuid_parse(world_uuid->c_str(), config.world_uuid)) {
        logger_log(LOG_WARN, "Server", "World has no identity uuid; client caches key by address");
        std::memset(config.world_uuid, 0, sizeof config.world_uuid);
    }
    config.hooks.authenticate = {_client_authenticate, nullptr};
    config.hooks.godmode = {_client_godmode, nullptr};
    config.hooks.rename = {_client_rename, nullptr};
    config.hooks.player_ready = {_client_player_ready, nullptr};
    // Raised before the network exists, so its sockets count against the raised limit.
    _descriptor_limit_raise();
    _network = server_network_create(&config);
    return _network != nullptr;
}

// Reports spawn pre-generation to the loading clients, at most about twenty times.
static bool _pregen_progress(size_t done, size_t total, void *user) {
    ServerNetwork *network = (ServerNetwork *)user;
    if (total == 0) {
        server_network_progress_set(network, "base:loading.generating_spawn", 1.0f);
    } else if (total <= 20 || done == total || done % (total / 20) == 0) {
        server_network_progress_set(network, "base:loading.generating_spawn", (float)done / (float)total);
    }
    // Returning false ends the pre-generation wait, so a signal during start-up does not block
    // until the spawn area is done.
    return _signal_received == 0; // a signal during start-up stops the wait
}

static void _spawn_pregenerate() {
    uint16_t dimension;
    double spawn[3];
    _spawn_resolve(&dimension, spawn);
    int64_t radius = config_int_get("server.spawn_pregen_radius");
    // Loading step 2 of 3. Step 1 is set after the network starts and step 3 before the
    // simulation.
    server_network_loading_set(_network, 2, 3, "base:loading.generating_spawn");
    world_service_spawn_pregenerate(dimension, spawn, (int)radius, _pregen_progress, _network);
}

// Keeps the positions of the players still connected at shutdown (the
// network closes their sessions without departure events).
static void _positions_save() {
    NetPlayerInfo *players = nullptr;
    // The array comes from the network and is released here with mem_free after every position is
    // saved.
    size_t count = server_network_players_get(_network, &players);
    for (size_t i = 0; i < count; i++)
        players_position_save(players[i].player_uuid, players[i].x, players[i].y, players[i].z, players[i].dimension);
    mem_free(players);
}

static void _reload() {
    logger_log(LOG_INFO, "Server", "Reload signal received");
    uint32_t type = events_type_register("config:reload_requested");
    events_dispatch(type, nullptr, 0);
}

// Start-up steps run only while the server should run and no signal came.
static bool _starting(App *app) { return app_running(app) && _signal_received == 0; }

// -- Main loop ------------------------------------------------------------------------

static void _main_loop(App *app) {
    // The empty-time reference starts when the loop starts, so a server nobody joins gets the full
    // timeout from that moment.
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
        // Read on every pass, so a reloaded configuration changes the timeout without a restart.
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
        // About 50 ms per pass bounds how late a signal or timeout is noticed. No sleep happens
        // once stopping has begun.
        if (app_running(app)) thread_sleep_ms(50);
    }
}

// -- Shutdown --------------------------------------------------------------------------

static int _shutdown(int code) {
    // The simulation and the world service stop first, while the network they use still exists.
    simulation_shutdown();
    world_service_shutdown();
    // Departures already queued still save their positions.
    if (_disconnect_listener) events_flush();
    // Removed only after the flush, so a queued departure is not lost between the two steps.
    if (_disconnect_listener) events_unlisten(_disconnect_listener);
    _disconnect_listener = 0;
    if (_network) {
        // Positions of players still connected are saved before the network is destroyed, because
        // destroying it raises no departure events for them.
        _positions_save();
        server_network_destroy(_network);
        _network = nullptr;
    }
    // Player records close only after every position save above.
    players_shutdown();
    worlds_shutdown();
    App *app = _app.exchange(nullptr);
    if (app) app_shutdown(app);
    if (_engine) engine_shutdown(_engine);
    _engine = nullptr;
    // Only error exits force the log out at once.
    if (code != EXIT_OK) logger_emergency_flush();
    mem_leaks_dump();
    return code;
}

// This same _shutdown path handles every exit, and on an early failure it skips the pieces that
// never started.
int main(int argc, char **argv) {
    print_set_line_buffered();
    _signals_install();

    _engine = engine_init(argc, argv, ENGINE_HOST_SERVER);
    if (!_engine) {
        logger_log(LOG_ERROR, "Server", "Failed to initialize engine");
        return _shutdown(EXIT_ENGINE);
    }
    // Options are registered after engine_init and before cmdline_parse, so --op and --no-console
    // are recognized.
    worlds_cmdline_register();
    cmdline_register(0, "op", "Grant operator privileges to a player (name or UUID) for this session", true, false);
    cmdline_register(0, "no-console", "Do not start the interactive stdin console", false, false);
    cmdline_parse(argc, argv);

    if (!_app_start()) return _shutdown(EXIT_APP);
    App *app = _app.load();

    // A --help, a quit or a signal makes _starting false, which skips the remaining start-up steps
    // and ends in a normal shutdown.
    if (_starting(app) && !_world_start()) {
        logger_log(LOG_ERROR, "Server", "Failed to open the world");
        return _shutdown(EXIT_WORLD);
    }
    if (_world_open) {
        _op_grant();
        _dimensions_register();
    }
    if (_starting(app) && !_network_start()) {
        logger_log(LOG_ERROR, "Server", "Failed to start server networking");
        return _shutdown(EXIT_NETWORK);
    }
    // The departure listener and the loading progress exist only when networking started.
    if (_network) {
        uint32_t type = events_type_register("net:client_disconnected");
        _disconnect_listener = events_listen(type, _client_disconnected, nullptr);
        server_network_loading_set(_network, 1, 3, "base:loading.preparing_world");
    }
    if (_starting(app) && !world_service_init(worlds_get(), _network)) {
        logger_log(LOG_ERROR, "Server", "Failed to start the world/chunk service");
        return _shutdown(EXIT_CHUNKS);
    }
    if (_starting(app)) _spawn_pregenerate();
    if (_starting(app)) {
        int64_t rate = config_int_get("server.tick_rate");
        server_network_loading_set(_network, 3, 3, "base:loading.starting_sim");
        // A tick rate below 1 falls back to 20.
        if (!simulation_init(worlds_get(), _network, (uint32_t)(rate < 1 ? 20 : rate))) {
            logger_log(LOG_ERROR, "Server", "Failed to start the simulation");
            return _shutdown(EXIT_SIMULATION);
        }
    }
    // Clients are told the server is ready only after spawn pre-generation and the simulation have
    // started.
    if (_starting(app) && _network) server_network_ready_set(_network, true);

    if (app_running(app)) _main_loop(app);
    return _shutdown(EXIT_OK);
}
