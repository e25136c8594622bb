// cmdline: the command-line option table and parser. Options are registered
// (engine, server, configuration keys), then the argument vector is parsed;
// a later parse or refresh sees options registered after the first one.
// Main thread only, during start-up and shutdown; has/get may be read from
// other threads while no registration or parse runs.
#pragma once

// Function table handed out through the engine record, in slot order.
struct CmdlineApi {
    bool (*has)(const char *name);
    const char *(*get)(const char *name);
};

// Logs debug "Initializing command line options" and returns the table.
const CmdlineApi *cmdline_init();
void cmdline_shutdown();

// Adds an option (short letter 0 = none). False for a missing or empty name,
// a name already registered (warning) or a failed allocation.
bool cmdline_register(char short_letter, const char *name, const char *help, bool takes_value,
                      bool value_required);
bool cmdline_unregister(const char *name);
// Parses the arguments (argv[0] is skipped), marking options present and
// pointing their values into argv. Never clears what an earlier parse set.
// False for bad arguments or an option missing its required value (which is
// reported; the options after it are still read).
bool cmdline_parse(int argc, char **argv);
// Re-reads the remembered arguments for the long form of `name` (an option
// registered after the last parse); returns whether it is present.
bool cmdline_option_refresh(const char *name);

// True when the option was seen.
bool cmdline_has(const char *name);
// Its value text (points into argv), or null.
const char *cmdline_get(const char *name);

// "Quarnix v<version string>" on standard output.
void cmdline_print_header();
// "Available command line options:" and one line per option in registration order.
void cmdline_print_help();
