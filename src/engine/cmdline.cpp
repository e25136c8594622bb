/*
 * Keeps a process-wide table of registered options and fills in their presence and values from
 * argv. Options are registered first; cmdline_parse then walks argv once, marking each known long
 * or short option present and pointing its value into argv. Because values point into argv, argv
 * must stay valid while they are read. Unknown options and plain arguments are ignored.
 * cmdline_option_refresh rescans the saved argv for one long option, such as one registered after
 * parsing, and cmdline_has and cmdline_get read the table by long name.
 */
#include "engine/cmdline.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/logger.h"
#include "engine/print.h"
#include "engine/string.h"
#include "engine/version.h"

namespace {
struct CmdlineOption {
    char name[64];
    char short_letter;
    char help[192];
    bool takes_value;
    bool value_required;
    bool present;
    // Null until a value is seen. A present option that was given no value keeps it null.
    const char *value; // points into the parsed argument vector
};

struct CmdlineState {
    std::vector<CmdlineOption> options;
    int argc = 0;
    char **argv = nullptr;
};
} // namespace

static CmdlineState g_cmd;
// Aggregate initialization is positional, so the functions must follow the field order of
// CmdlineApi.
static const CmdlineApi g_cmdline_api = {cmdline_has, cmdline_get};

static CmdlineOption *find_long(const char *name, size_t len) {
    for (CmdlineOption &o : g_cmd.options)
        if (std::strlen(o.name) == len && std::memcmp(o.name, name, len) == 0) return &o;
    return nullptr;
}

// A letter of 0 means no short form, so such options never match. Duplicate letters are not
// refused at registration, so the first one registered wins.
static CmdlineOption *find_short(char letter) {
    for (CmdlineOption &o : g_cmd.options)
        if (o.short_letter && o.short_letter == letter) return &o;
    return nullptr;
}

const CmdlineApi *cmdline_init() {
    logger_log(LOG_DEBUG, "Cmdline", "Initializing command line options");
    return &g_cmdline_api;
}

void cmdline_shutdown() {
    g_cmd.options.clear();
    g_cmd.options.shrink_to_fit();
    g_cmd.argc = 0;
    g_cmd.argv = nullptr;
}

bool cmdline_register(char short_letter, const char *name, const char *help, bool takes_value,
                      bool value_required) {
    if (!name || !*name) return false;
    // Only long names must be unique; a duplicate is refused with a warning.
    if (find_long(name, std::strlen(name))) {
        logger_log(LOG_WARN, "Cmdline", "Command line option --%s is already registered", name);
        return false;
    }
    if (short_letter) logger_log(LOG_DEBUG, "Cmdline", "Registering command line option: -%c, --%s", short_letter, name);
    else logger_log(LOG_DEBUG, "Cmdline", "Registering command line option: --%s", name);
    CmdlineOption o{};
    string_copy(o.name, name, sizeof o.name);
    string_copy(o.help, help, sizeof o.help);
    o.short_letter = short_letter;
    o.takes_value = takes_value;
    o.value_required = value_required;
    try {
        // push_back copies the fixed-size record and may throw when memory runs out.
        g_cmd.options.push_back(o);
    } catch (...) {
        logger_log(LOG_ERROR, "Cmdline", "Failed to allocate memory for command line options");
        return false;
    }
    return true;
}

bool cmdline_unregister(const char *name) {
    if (!name) return false;
    for (size_t i = 0; i < g_cmd.options.size(); i++) {
        if (std::strcmp(g_cmd.options[i].name, name) == 0) {
            // Erasing keeps the other options in registration order, which is also the order of
            // the help listing.
            g_cmd.options.erase(g_cmd.options.begin() + (long)i);
            logger_log(LOG_DEBUG, "Cmdline", "Unregistered command line option: --%s", name);
            return true;
        }
    }
    return false;
}

// The argument after index `i` when it exists and is not an option.
static const char *next_value(int argc, char **argv, int *i) {
    // For example, with '--out file' it consumes 'file' and advances *i so the main loop skips it.
    // With '--out -v' it returns null, and '-v' is parsed as an option. A negative number such as
    // '-5' is likewise never taken as a value.
    if (*i + 1 < argc && argv[*i + 1] && argv[*i + 1][0] != '-') {
        (*i)++;
        return argv[*i];
    }
    return nullptr;
}

// One long option "--name[=value]" at argv[*i]. False when a required value is missing.
static bool parse_long(int argc, char **argv, int *i) {
    const char *arg = argv[*i] + 2;
    const char *eq = std::strchr(arg, '=');
    size_t len = eq ? (size_t)(eq - arg) : std::strlen(arg);
    // A name this long cannot match any registered name, which fits the 64-byte field, so it is
    // ignored like any unknown option.
    if (len > 63) return true;
    CmdlineOption *o = find_long(arg, len);
    // An unknown option is not an error.
    if (!o) return true;
    o->present = true;
    if (!o->takes_value) {
        if (eq) logger_log(LOG_WARN, "Cmdline", "Option --%s does not take a value, ignoring '=%s'", o->name, eq + 1);
        return true;
    }
    // For example, '--level=3' sets the value to '3', while '--level 3' takes the next argument
    // instead.
    if (eq) {
        o->value = eq + 1;
        return true;
    }
    if (const char *v = next_value(argc, argv, i)) {
        o->value = v;
        return true;
    }
    // When an optional value is absent, the option is still marked present and its value is left
    // unchanged.
    if (o->value_required) {
        logger_log(LOG_ERROR, "Cmdline", "Option --%s requires a value (use --%s=<value>)", o->name, o->name);
        return false;
    }
    return true;
}

// A cluster of short letters "-abc" at argv[*i].
static bool parse_short(int argc, char **argv, int *i) {
    const char *arg = argv[*i];
    // For example, '-vo out.txt' marks v, then o takes 'out.txt', and '-ofile' gives o the value
    // 'file'. Unknown letters are skipped.
    for (size_t k = 1; arg[k]; k++) {
        CmdlineOption *o = find_short(arg[k]);
        if (!o) continue;
        o->present = true;
        if (!o->takes_value) continue;
        if (arg[k + 1]) {
            o->value = arg + k + 1;
        } else if (const char *v = next_value(argc, argv, i)) {
            o->value = v;
        } else if (o->value_required) {
            logger_log(LOG_ERROR, "Cmdline", "Option -%c requires a value but none was provided", arg[k]);
            return false;
        }
        return true; // letters after a value-taking option are its value
    }
    return true;
}

bool cmdline_parse(int argc, char **argv) {
    logger_log(LOG_DEBUG, "Cmdline", "Parsing command line arguments");
    if (argc <= 0 || !argv) {
        logger_log(LOG_ERROR, "Cmdline", "Invalid arguments passed to cmdline_parse");
        return false;
    }
    g_cmd.argc = argc;
    g_cmd.argv = argv;
    bool ok = true;
    // Index 0 is the program name, so the scan starts at 1.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone '-' and any argument not starting with '-' are skipped.
        if (!arg || arg[0] != '-' || arg[1] == '\0') continue;
        if (std::strcmp(arg, "--") == 0) {
            logger_log(LOG_WARN, "Cmdline", "Ignoring bare '--'");
            continue;
        }
        bool step_ok = arg[1] == '-' ? parse_long(argc, argv, &i) : parse_short(argc, argv, &i);
        // step_ok is computed before the &&, so parsing continues after a failure and every
        // missing value gets logged. Writing 'ok && parse(...)' would skip all later options.
        ok = ok && step_ok;
    }
    return ok;
}

bool cmdline_option_refresh(const char *name) {
    if (!name) return false;
    size_t len = std::strlen(name);
    CmdlineOption *o = find_long(name, len);
    if (!o) return false;
    // Only the long form is searched, and a later occurrence overwrites an earlier value. present
    // is never cleared, so the result is also true when an earlier parse already found the option.
    for (int i = 1; i < g_cmd.argc; i++) {
        const char *arg = g_cmd.argv[i];
        if (!arg || arg[0] != '-' || arg[1] != '-' || std::strncmp(arg + 2, name, len) != 0) continue;
        const char *rest = arg + 2 + len;
        // The prefix test alone would match '--levels' for 'level', so the character after the
        // name must be the end or '='.
        if (*rest != '\0' && *rest != '=') continue;
        o->present = true;
        if (!o->takes_value) continue;
        if (*rest == '=') o->value = rest + 1;
        else if (const char *v = next_value(g_cmd.argc, g_cmd.argv, &i)) o->value = v;
    }
    return o->present;
}

bool cmdline_has(const char *name) {
    CmdlineOption *o = name ? find_long(name, std::strlen(name)) : nullptr;
    return o && o->present;
}

const char *cmdline_get(const char *name) {
    CmdlineOption *o = name ? find_long(name, std::strlen(name)) : nullptr;
    // Returns null alike for unknown, absent and valueless options; cmdline_has tells presence
    // apart.
    return (o && o->present) ? o->value : nullptr;
}

void cmdline_print_header() { print_fline(stdout, "Quarnix v%s", version_string_get()); }

void cmdline_print_help() {
    print_line(stdout, "Available command line options:");
    for (const CmdlineOption &o : g_cmd.options) {
        // Options without a short letter are indented by six spaces, so their long names line up
        // with the '--' of the others.
        if (o.short_letter) print_fline(stdout, "  -%c, --%s: %s", o.short_letter, o.name, o.help);
        else print_fline(stdout, "      --%s: %s", o.name, o.help);
    }
}
