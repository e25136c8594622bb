#include "engine/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <unistd.h>

int64_t process_pid_self() { return (int64_t)getpid(); }

// A zombie (terminated, not yet reaped) counts as not alive.
static bool is_zombie(int64_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", (long long)pid);
    FILE *f = std::fopen(path, "r");
    if (!f) return false;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The state follows the last ')' (the command name may hold parentheses).
    const char *close = nullptr;
    for (size_t i = 0; i < n; i++)
        if (buf[i] == ')') close = buf + i;
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

bool process_pid_alive(int64_t pid) {
    if (pid <= 0 || pid > INT32_MAX) return false;
    if (kill((pid_t)pid, 0) == 0) return !is_zombie(pid);
    return errno == EPERM;
}
