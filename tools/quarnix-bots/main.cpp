// quarnix-bots: starts a swarm of scripted headless clients against a Quarnix
// server and reports join times, chunk and ping latencies, throughput,
// corrections and disconnects (see bots_swarm.h and README.md).
#include <cstdio>
#include <string>

#include "bots_options.h"
#include "bots_swarm.h"

int main(int argc, char **argv) {
    BotsOptions options;
    std::string error;
    if (!bots_options_parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "quarnix-bots: %s\n%s", error.c_str(), bots_options_help().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(bots_options_help().c_str(), stdout);
        return 0;
    }
    return bots_swarm_run(&options, stdout);
}
