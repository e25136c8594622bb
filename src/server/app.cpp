/*
 * Builds and tears down the App record that sits above the engine. app_init starts the asset
 * store, locale and registries in that order, then persists the configuration and dispatches
 * "app:init" with the record's address. Any failure calls app_shutdown on the partly filled
 * record, which stops only the services whose pointers were set. app_quit and app_running share
 * the atomic running flag.
 */
#include "server/app.h"

#include <new>

#include "defs/registries.h"
#include "engine/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/locale.h"
#include "engine/logger.h"

App *app_init(Engine *engine) {
    logger_log(LOG_INFO, "App", "Initializing app");
    // App{} zero-initializes every pointer, which is what lets app_shutdown skip services that
    // never started.
    App *app = new (std::nothrow) App{};
    if (!app) {
        logger_log(LOG_ERROR, "App", "Failed to allocate memory for app");
        return nullptr;
    }
    app->running.store(1);
    app->engine = engine;

    const AssetsApi *assets = assets_init();
    if (!assets) {
        logger_log(LOG_ERROR, "App", "Failed to initialize the asset store");
        // Only the fields set so far are non-null, so the shutdown stops exactly what already
        // started.
        app_shutdown(app);
        return nullptr;
    }
    app->assets = (void *)assets;
    const char *assets_dir = cmdline_get("assets-dir");
    // An empty --assets-dir counts as unset. A server host falls back to "server-assets", and any
    // other host to "assets".
    if (!assets_dir || !*assets_dir)
        assets_dir = engine && engine->host_type == ENGINE_HOST_SERVER ? "server-assets" : "assets";
    // A missing base folder only warns, and start-up continues.
    if (!assets_folder_load(assets_dir)) logger_log(LOG_WARN, "App", "Failed to load the base assets folder");

    const LocaleApi *locale = locale_init();
    if (!locale) {
        logger_log(LOG_ERROR, "App", "Failed to initialize the locale module");
        app_shutdown(app);
        return nullptr;
    }
    app->locale = (void *)locale;

    const RegistriesApi *registries = registries_init();
    if (!registries) {
        logger_log(LOG_ERROR, "App", "Failed to initialize the content registries");
        app_shutdown(app);
        return nullptr;
    }
    app->registries = (void *)registries;

    // Plugins start inside one batch, so their asset folders end in one
    // "assets:load_finished".
    assets_load_batch_begin();
    assets_load_batch_end();

    // Keys that plugins registered are written into the file too.
    config_persist();

    uint32_t init_type = events_type_register("app:init");
    logger_log(LOG_INFO, "App", "App initialized successfully");
    App *address = app;
    // The payload is the pointer value itself, copied from a local variable, so listeners read an
    // App* from the event data.
    events_dispatch(init_type, &address, sizeof address);
    return app;
}

void app_shutdown(App *app) {
    if (!app) return;
    logger_log(LOG_INFO, "App", "Shutting down app");
    // The asset store is told it is shutting down before locale and registries go, but it is
    // destroyed last.
    if (app->assets) assets_begin_shutdown();
    if (app->locale) locale_shutdown((const LocaleApi *)app->locale);
    if (app->registries) registries_shutdown();
    if (app->assets) assets_shutdown((const AssetsApi *)app->assets);
    delete app;
}

// exchange makes exactly one caller see the 1, so only the first request to stop returns true.
bool app_quit(App *app) { return app && app->running.exchange(0) != 0; }

bool app_running(const App *app) { return app && app->running.load() != 0; }
