#include "server/app.h"

#include <new>

#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/logger.h"

App *app_init(Engine *engine) {
    logger_log(LOG_INFO, "App", "Initializing app");
    App *app = new (std::nothrow) App{};
    if (!app) {
        logger_log(LOG_ERROR, "App", "Failed to allocate memory for app");
        return nullptr;
    }
    app->running.store(1);
    app->engine = engine;

    // Keys that plugins registered are written into the file too.
    config_persist();

    uint32_t init_type = events_type_register("app:init");
    logger_log(LOG_INFO, "App", "App initialized successfully");
    App *address = app;
    events_dispatch(init_type, &address, sizeof address);
    return app;
}

void app_shutdown(App *app) {
    if (!app) return;
    logger_log(LOG_INFO, "App", "Shutting down app");
    delete app;
}

bool app_quit(App *app) { return app && app->running.exchange(0) != 0; }

bool app_running(const App *app) { return app && app->running.load() != 0; }
