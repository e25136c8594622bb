/*
 * Turns argv into a BotsOptions by looking up each "--name" in one static table, where every
 * option carries a converter that checks the value and writes a field. The int_into, real_into and
 * text_into helpers build these converters from a member pointer and its bounds. Hand-written
 * lambdas cover the named choices, the flags and the seed. bots_options_parse walks the arguments
 * in order, so a repeated option overrides the earlier one, and it stops at the first error.
 * bots_options_help prints the same table as usage text.
 */
#include "bots_options.h"

#include <cmath>
#include <cstring>
#include <functional>

#include "engine/logger.h"
#include "engine/string.h"

namespace {

// One option: its name, the value it takes ("" for a flag), its help line and
// what it does with the value (false: the value is refused).
struct Option {
    const char *name;
    // An empty value marks a flag; both parsing and help test only its first character.
    const char *value;
    const char *help;
    // Every converter in the table writes its field only when it accepts the value; a refused
    // value leaves the field as it was.
    std::function<bool(BotsOptions *, const char *)> apply;
};

// Refuses unparsable text, NaN, infinities and anything outside lo..hi, both ends included; *out
// is untouched on refusal.
bool number(const char *text, double lo, double hi, double *out) {
    double v;
    if (!string_parse_double(text, &v) || !std::isfinite(v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Bounds are inclusive, and *out is untouched when the text is refused.
bool integer(const char *text, int64_t lo, int64_t hi, int64_t *out) {
    int64_t v;
    if (!string_parse_int64(text, &v) || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// The range is checked on the 64-bit value before the cast to the field's type; port, for example,
// takes 1..65535, which fits its uint16_t.
template <class T> std::function<bool(BotsOptions *, const char *)> int_into(T BotsOptions::*field, int64_t lo, int64_t hi) {
    return [=](BotsOptions *o, const char *text) {
        int64_t v;
        if (!integer(text, lo, hi, &v)) return false;
        o->*field = (T)v;
        return true;
    };
}

std::function<bool(BotsOptions *, const char *)> real_into(double BotsOptions::*field, double lo, double hi) {
    // number writes straight into the field, and only after every check passed.
    return [=](BotsOptions *o, const char *text) { return number(text, lo, hi, &(o->*field)); };
}

// The limit is in bytes as counted by strlen, e.g. 253 for host.
std::function<bool(BotsOptions *, const char *)> text_into(std::string BotsOptions::*field, size_t max) {
    return [=](BotsOptions *o, const char *text) {
        if (std::strlen(text) > max) return false;
        o->*field = text;
        return true;
    };
}

// Built once on the first call; the order of entries is the order the help text lists them.
const std::vector<Option> &options() {
    static const std::vector<Option> table = {
        {"host", "ADDRESS", "server address or name (default 127.0.0.1)", text_into(&BotsOptions::host, 253)},
        {"port", "PORT", "server TCP and UDP port (default 1983)", int_into(&BotsOptions::port, 1, 65535)},
        {"count", "N", "number of bots (default 10)", int_into(&BotsOptions::count, 1, 100000)},
        {"ramp", "RATE", "bots started per second (default 50)", real_into(&BotsOptions::ramp, 0.01, 100000)},
        {"duration", "SECONDS", "how long the swarm runs after the last bot started (default 30)",
         real_into(&BotsOptions::duration_s, 0, 1e7)},
        {"view-radius", "CHUNKS", "horizontal radius of the chunks each bot keeps, 0..5 (default 3)",
         int_into(&BotsOptions::view_radius, 0, 5)},
        {"view-height", "CHUNKS", "vertical radius of the chunks each bot keeps, 0..5 (default 1)",
         int_into(&BotsOptions::view_height, 0, 5)},
        {"behaviour", "KIND", "idle | walk | walk+chat | builder (default walk)",
         [](BotsOptions *o, const char *text) {
             // Compares against bots_behaviour_name for every behaviour in enum order, so the
             // accepted spellings are exactly the names that function returns.
             for (int b = BOT_IDLE; b <= BOT_BUILDER; b++)
                 if (std::strcmp(text, bots_behaviour_name((BotBehaviour)b)) == 0) {
                     o->behaviour = (BotBehaviour)b;
                     return true;
                 }
             return false;
         }},
        {"password", "TEXT", "server password (default none)", text_into(&BotsOptions::password, 127)},
        {"format", "FORMAT", "text | json: json prints one object per line (default text)",
         [](BotsOptions *o, const char *text) {
             // Any other spelling, including a different case, is refused.
             if (std::strcmp(text, "text") == 0) o->format = BOTS_FORMAT_TEXT;
             else if (std::strcmp(text, "json") == 0) o->format = BOTS_FORMAT_JSON;
             else return false;
             return true;
         }},
        {"interval", "SECONDS", "seconds between progress reports, 0 for none (default 5)",
         real_into(&BotsOptions::interval_s, 0, 1e6)},
        {"cache", "FOLDER", "asset cache folder shared by the bots; \"\" keeps it in memory (default .quarnix-bots-cache)",
         text_into(&BotsOptions::cache, 4000)},
        {"seed", "N", "derive each bot's client UUID from N and its index, so reruns reuse player records "
                      "(default: random UUIDs)",
         [](BotsOptions *o, const char *text) {
             int64_t v;
             // The whole signed range is accepted and reinterpreted as unsigned, so "-1" gives the
             // largest 64-bit seed.
             if (!integer(text, INT64_MIN, INT64_MAX, &v)) return false;
             o->seed = (uint64_t)v;
             // seeded tells an explicit seed of 0 apart from no seed.
             o->seeded = true;
             return true;
         }},
        {"name-prefix", "TEXT", "bots are named PREFIX-INDEX (default bot)", text_into(&BotsOptions::name_prefix, 48)},
        {"threads", "N", "event-loop threads (default 1)", int_into(&BotsOptions::threads, 1, 64)},
        {"move-rate", "HZ", "PLAYER_MOVE datagrams per second per bot (default 20)",
         real_into(&BotsOptions::move_rate, 0.1, 1000)},
        {"speed", "M/S", "walking speed (default 4.3)", real_into(&BotsOptions::speed, 0, 1000)},
        {"roam", "CELLS", "radius around its spawn a bot wanders in (default 96)", real_into(&BotsOptions::roam, 0, 1e6)},
        {"inflight", "N", "unanswered chunk requests per bot (default 32)", int_into(&BotsOptions::inflight, 1, 4096)},
        {"ping-interval", "SECONDS", "seconds between PINGs, on TCP and on UDP (default 1)",
         real_into(&BotsOptions::ping_interval_s, 0.01, 29)},
        {"join-timeout", "SECONDS", "a bot not in game after this long fails (default 60)",
         real_into(&BotsOptions::join_timeout_s, 0.1, 1e6)},
        {"chunk-timeout", "SECONDS", "a chunk request unanswered after this long is dropped and asked again (default 10)",
         real_into(&BotsOptions::chunk_timeout_s, 0.01, 1e6)},
        {"verify-chunks", "", "decompress and deserialize every chunk received (costs CPU)",
         [](BotsOptions *o, const char *) { return o->verify_chunks = true; }},
        {"log-level", "LEVEL", "debug | info | warn | error: diagnostics on standard error (default warn)",
         [](BotsOptions *o, const char *text) {
             int level = logger_level_parse(text);
             // A negative result from logger_level_parse means the name was not recognised.
             if (level < 0) return false;
             o->log_level = level;
             return true;
         }},
        {"help", "", "this text", [](BotsOptions *o, const char *) { return o->help = true; }},
    };
    return table;
}

} // namespace

const char *bots_behaviour_name(BotBehaviour b) {
    switch (b) {
    case BOT_IDLE: return "idle";
    case BOT_WALK: return "walk";
    case BOT_WALK_CHAT: return "walk+chat";
    case BOT_BUILDER: return "builder";
    }
    // Values outside the four enumerators fall out of the switch and are named "walk".
    return "walk";
}

bool bots_options_parse(int argc, const char *const *argv, BotsOptions *out, std::string *error) {
    // Starts at 1 because argv[0] is the program name.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Positional arguments and single-dash forms are errors; only "--" starts an option.
        if (std::strncmp(arg, "--", 2) != 0) {
            *error = std::string("unexpected argument '") + arg + "'";
            return false;
        }
        std::string name = arg + 2;
        const char *value = nullptr;
        std::string inline_value;
        size_t eq = name.find('=');
        // "--port=2000" becomes name "port" and value "2000". The copy in inline_value keeps value
        // valid for this iteration. "--cache=" yields an empty value that is used as is, rather
        // than taking the next argument.
        if (eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name.resize(eq);
            value = inline_value.c_str();
        }
        // The spelling "behavior" is folded into the table's name.
        if (name == "behavior") name = "behaviour";
        const Option *option = nullptr;
        // The table is searched in full, one entry at a time.
        for (const Option &o : options())
            if (name == o.name) option = &o;
        if (!option) {
            *error = "unknown option '--" + name + "'";
            return false;
        }
        if (*option->value) {
            if (!value) {
                if (i + 1 >= argc) {
                    *error = "option '--" + name + "' needs a value (" + option->value + ")";
                    return false;
                }
                // The next argument is consumed even when it starts with "--", so "--host --port"
                // sets host to "--port".
                value = argv[++i];
            }
        } else if (value) {
            *error = "option '--" + name + "' takes no value";
            return false;
        }
        // Flags receive "" because their converters ignore the text.
        if (!option->apply(out, value ? value : "")) {
            *error = std::string("bad value '") + (value ? value : "") + "' for '--" + name + "' (" + option->help + ")";
            return false;
        }
    }
    return true;
}

std::string bots_options_help() {
    std::string out = "Usage: quarnix-bots [options]\n"
                      "Starts a swarm of headless clients against a Quarnix server and reports what they measure.\n\n";
    for (const Option &o : options()) {
        std::string left = std::string("  --") + o.name + (*o.value ? std::string(" ") + o.value : "");
        // Pads the option column to 28 characters; longer entries get two spaces so the help text
        // never touches them.
        if (left.size() < 28) left.resize(28, ' ');
        else left += "  ";
        out += left + o.help + "\n";
    }
    out += "\nExit status: 0 when every bot reached the game and stayed to the end, 1 otherwise, 2 for bad options.\n";
    return out;
}
