#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "engine/logger.h"

struct Socket {
    // Owned by the handle and closed by socket_destroy.
    int fd;
    // Holds only SOCKET_IPV4 or SOCKET_IPV6, because creation and accept store normalized values.
    int family;
    int kind;
};

static void log_failure(const char *call) {
    logger_log(LOG_ERROR, "Socket", "%s failed (error %d)", call, errno);
}

// EAGAIN and EWOULDBLOCK may differ on some systems, so both are tested.
static bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

bool socket_subsystem_init() { return true; }
void socket_subsystem_shutdown() {}

Socket *socket_create(int family, int kind) {
    // Any family other than SOCKET_IPV6 means IPv4, and any kind other than SOCKET_DATAGRAM means
    // stream.
    int af = family == SOCKET_IPV6 ? AF_INET6 : AF_INET;
    int type = kind == SOCKET_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM;
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs started with exec.
    int fd = socket(af, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_failure("socket()");
        return nullptr;
    }
    Socket *s = new (std::nothrow) Socket{fd, family == SOCKET_IPV6 ? SOCKET_IPV6 : SOCKET_IPV4,
                                          kind == SOCKET_DATAGRAM ? SOCKET_DATAGRAM : SOCKET_STREAM};
    // When the handle cannot be allocated the descriptor is closed and null is returned.
    if (!s) close(fd);
    return s;
}

void socket_destroy(Socket *s) {
    if (!s) return;
    if (s->fd >= 0) close(s->fd);
    delete s;
}

// Returns -1 for a null handle.
int socket_fd(const Socket *s) { return s ? s->fd : -1; }
int socket_family(const Socket *s) { return s ? s->family : -1; }
int socket_kind(const Socket *s) { return s ? s->kind : -1; }

// Fills `out` from a numeric or resolvable address (null: wildcard).
static bool address_make(const Socket *s, const char *address, uint16_t port, sockaddr_storage *out,
                         socklen_t *len) {
    // Zeroing clears fields such as the IPv6 flow and scope ids that are not set below.
    std::memset(out, 0, sizeof *out);
    if (s->family == SOCKET_IPV6) {
        sockaddr_in6 *a = (sockaddr_in6 *)out;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        *len = sizeof *a;
        if (!address) {
            a->sin6_addr = in6addr_any;
            return true;
        }
        if (inet_pton(AF_INET6, address, &a->sin6_addr) == 1) return true;
    } else {
        sockaddr_in *a = (sockaddr_in *)out;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        *len = sizeof *a;
        if (!address) {
            a->sin_addr.s_addr = htonl(INADDR_ANY);
            return true;
        }
        if (inet_pton(AF_INET, address, &a->sin_addr) == 1) return true;
    }
    // The hints restrict results to the socket's family and kind, so the first result fits the
    // family-specific port write below.
    addrinfo hints{};
    hints.ai_family = s->family == SOCKET_IPV6 ? AF_INET6 : AF_INET;
    hints.ai_socktype = s->kind == SOCKET_DATAGRAM ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(address, nullptr, &hints, &res) != 0 || !res) {
        logger_log(LOG_ERROR, "Socket", "Could not resolve host '%s'", address);
        return false;
    }
    std::memcpy(out, res->ai_addr, res->ai_addrlen);
    *len = (socklen_t)res->ai_addrlen;
    freeaddrinfo(res);
    // The port is written again because getaddrinfo is called without a service and returns port
    // 0.
    if (s->family == SOCKET_IPV6) ((sockaddr_in6 *)out)->sin6_port = htons(port);
    else ((sockaddr_in *)out)->sin_port = htons(port);
    return true;
}

// The numeric text and port of a peer address of the socket's family.
static void address_text(const sockaddr_storage *a, char *text, size_t size, uint16_t *port) {
    // Families other than IPv4 and IPv6 leave an empty text and port 0.
    if (text && size) text[0] = '\0';
    if (port) *port = 0;
    if (a->ss_family == AF_INET) {
        const sockaddr_in *v4 = (const sockaddr_in *)a;
        if (text && size) inet_ntop(AF_INET, &v4->sin_addr, text, (socklen_t)size);
        if (port) *port = ntohs(v4->sin_port);
    } else if (a->ss_family == AF_INET6) {
        const sockaddr_in6 *v6 = (const sockaddr_in6 *)a;
        if (text && size) inet_ntop(AF_INET6, &v6->sin6_addr, text, (socklen_t)size);
        if (port) *port = ntohs(v6->sin6_port);
    }
}

bool socket_bind(Socket *s, const char *address, uint16_t port) {
    if (!s) return false;
    sockaddr_storage a;
    socklen_t len;
    if (!address_make(s, address, port, &a, &len)) {
        logger_log(LOG_ERROR, "Socket", "Invalid bind address '%s'", address);
        return false;
    }
    if (bind(s->fd, (sockaddr *)&a, len) != 0) {
        log_failure("bind()");
        return false;
    }
    return true;
}

bool socket_listen(Socket *s, int backlog) {
    if (!s) return false;
    if (listen(s->fd, backlog) != 0) {
        log_failure("listen()");
        return false;
    }
    return true;
}

Socket *socket_accept(Socket *listener, char *address, size_t address_size, uint16_t *port) {
    if (!listener) return nullptr;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // The accepted socket takes the listener's family and kind; would-block, EINTR and
    // ECONNABORTED return null without logging, so callers see no difference from other failures.
    int fd = accept4(listener->fd, (sockaddr *)&a, &len, SOCK_CLOEXEC);
    if (fd < 0) {
        if (!would_block() && errno != EINTR && errno != ECONNABORTED) log_failure("accept()");
        return nullptr;
    }
    Socket *s = new (std::nothrow) Socket{fd, listener->family, listener->kind};
    if (!s) {
        close(fd);
        return nullptr;
    }
    // The peer text and port are written only when a socket is returned.
    address_text(&a, address, address_size, port);
    return s;
}

static bool connect_impl(Socket *s, const char *address, uint16_t port, bool quiet) {
    if (!s) return false;
    sockaddr_storage a;
    socklen_t len;
    if (!address_make(s, address, port, &a, &len)) {
        logger_log(LOG_ERROR, "Socket", "Invalid connect address '%s'", address ? address : "(null)");
        return false;
    }
    // EINPROGRESS counts as success so non-blocking connects work; the outcome shows up later, for
    // example as writable or error in socket_poll.
    if (connect(s->fd, (sockaddr *)&a, len) == 0 || errno == EINPROGRESS) return true;
    // quiet silences only the connect() failure, not the address error logged above.
    if (!quiet) log_failure("connect()");
    return false;
}

bool socket_connect(Socket *s, const char *address, uint16_t port) { return connect_impl(s, address, port, false); }

bool socket_connect_probe(Socket *s, const char *address, uint16_t port) {
    return connect_impl(s, address, port, true);
}

uint16_t socket_local_port(const Socket *s) {
    if (!s) return 0;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // Returns 0 for a null handle or a failed lookup; after binding port 0 it reports the port the
    // system chose.
    if (getsockname(s->fd, (sockaddr *)&a, &len) != 0) return 0;
    uint16_t port = 0;
    address_text(&a, nullptr, 0, &port);
    return port;
}

long socket_send(Socket *s, const void *bytes, size_t count) {
    if (!s) return -1;
    for (;;) {
        // Returns the bytes accepted, which may be fewer than count. MSG_NOSIGNAL turns a closed
        // peer into EPIPE instead of a SIGPIPE signal.
        ssize_t n = send(s->fd, bytes, count, MSG_NOSIGNAL);
        if (n >= 0) return (long)n;
        if (errno == EINTR) continue;
        if (would_block()) return -2;
        if (errno != EPIPE && errno != ECONNRESET) log_failure("send()");
        return -1;
    }
}

long socket_recv(Socket *s, void *buffer, size_t size) {
    if (!s) return -1;
    for (;;) {
        ssize_t n = recv(s->fd, buffer, size, 0);
        // A return of 0 on a stream socket means the peer closed the connection.
        if (n >= 0) return (long)n;
        if (errno == EINTR) continue;
        if (would_block()) return -2;
        if (errno != ECONNRESET) log_failure("recv()");
        return -1;
    }
}

long socket_send_to(Socket *s, const void *bytes, size_t count, const char *address, uint16_t port) {
    if (!s) return -1;
    sockaddr_storage a;
    socklen_t len;
    // The destination is built, and possibly resolved by name, on every call.
    if (!address_make(s, address, port, &a, &len)) return -1;
    for (;;) {
        ssize_t n = sendto(s->fd, bytes, count, MSG_NOSIGNAL, (sockaddr *)&a, len);
        if (n >= 0) return (long)n;
        if (errno == EINTR) continue;
        if (would_block()) return -2;
        log_failure("sendto()");
        return -1;
    }
}

bool socket_address_make(const Socket *s, const char *address, uint16_t port, SocketAddress *out) {
    static_assert(sizeof(sockaddr_in) <= sizeof out->bytes && sizeof(sockaddr_in6) <= sizeof out->bytes);
    if (!out) return false;
    out->length = 0;
    // A null address is refused, so no wildcard is stored, and length stays 0 on every failure,
    // which makes socket_send_to_each skip that entry.
    if (!s || !address) return false;
    sockaddr_storage a;
    socklen_t len;
    if (!address_make(s, address, port, &a, &len) || len > sizeof out->bytes) return false;
    std::memcpy(out->bytes, &a, len);
    out->length = (uint32_t)len;
    return true;
}

size_t socket_send_to_each(Socket *s, const void *bytes, size_t size, const SocketAddress *to, size_t count) {
    // Returns how many destinations the datagram was handed to, not a byte count.
    if (!s || (size && !bytes) || !to) return 0;
    constexpr size_t BATCH = 64;
    iovec iov{const_cast<void *>(bytes), size};
    mmsghdr messages[BATCH];
    size_t sent = 0, i = 0;
    while (i < count) {
        // Gather the next batch of set destinations.
        size_t n = 0;
        for (; i < count && n < BATCH; i++) {
            if (to[i].length == 0) continue;
            mmsghdr &m = messages[n++];
            m = mmsghdr{};
            m.msg_hdr.msg_name = const_cast<uint8_t *>(to[i].bytes);
            m.msg_hdr.msg_namelen = (socklen_t)to[i].length;
            m.msg_hdr.msg_iov = &iov;
            m.msg_hdr.msg_iovlen = 1;
        }
        size_t done = 0;
        while (done < n) {
            // sendmmsg reports how many messages from the front were sent, so the loop resumes
            // after them.
            int r = sendmmsg(s->fd, messages + done, (unsigned)(n - done), MSG_NOSIGNAL);
            if (r > 0) {
                sent += (size_t)r;
                done += (size_t)r;
                continue;
            }
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && would_block()) return sent; // the send buffer is full: the rest is dropped
            if (r < 0) log_failure("sendmmsg()");
            done++; // that destination failed: skip it
        }
    }
    return sent;
}

long socket_recv_from(Socket *s, void *buffer, size_t size, char *address, size_t address_size, uint16_t *port) {
    if (!s) return -1;
    for (;;) {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ssize_t n = recvfrom(s->fd, buffer, size, 0, (sockaddr *)&a, &len);
        if (n >= 0) {
            address_text(&a, address, address_size, port);
            return (long)n;
        }
        if (errno == EINTR) continue;
        if (would_block()) return -2;
        log_failure("recvfrom()");
        return -1;
    }
}

bool socket_nonblocking_set(Socket *s, bool on) {
    if (!s) return false;
    int flags = fcntl(s->fd, F_GETFL, 0);
    // The current flags are read first so that only O_NONBLOCK changes.
    if (flags < 0 || fcntl(s->fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0) {
        log_failure("ioctlsocket(FIONBIO)");
        return false;
    }
    return true;
}

static bool option_set(Socket *s, int level, int name, bool on, const char *label) {
    if (!s) return false;
    // setsockopt expects an int of 1 or 0 for these boolean options.
    int v = on ? 1 : 0;
    if (setsockopt(s->fd, level, name, &v, sizeof v) != 0) {
        log_failure(label);
        return false;
    }
    return true;
}

bool socket_reuse_addr_set(Socket *s, bool on) {
    return option_set(s, SOL_SOCKET, SO_REUSEADDR, on, "setsockopt(SO_REUSEADDR)");
}

bool socket_broadcast_set(Socket *s, bool on) {
    return option_set(s, SOL_SOCKET, SO_BROADCAST, on, "setsockopt(SO_BROADCAST)");
}

bool socket_nodelay_set(Socket *s, bool on) {
    return option_set(s, IPPROTO_TCP, TCP_NODELAY, on, "setsockopt(TCP_NODELAY)");
}

int socket_poll(PollEntry *entries, size_t count, int timeout_ms) {
    pollfd stack[64];
    std::vector<pollfd> heap;
    pollfd *fds = stack;
    // Up to 64 entries use the stack array; more use a heap vector, and a failed allocation
    // returns -1 without logging.
    if (count > 64) {
        try {
            heap.resize(count);
        } catch (...) {
            return -1;
        }
        fds = heap.data();
    }
    for (size_t i = 0; i < count; i++) {
        // A null socket becomes fd -1, which poll ignores, so that entry's ready flags come back
        // as 0.
        fds[i].fd = entries[i].socket ? entries[i].socket->fd : -1;
        fds[i].events = (short)(((entries[i].wanted & SOCKET_READABLE) ? POLLIN : 0) |
                                ((entries[i].wanted & SOCKET_WRITABLE) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int n;
    do {
        n = poll(fds, count, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        log_failure("poll()");
        return n;
    }
    for (size_t i = 0; i < count; i++) {
        short r = fds[i].revents;
        // Error, hangup and invalid-descriptor conditions are reported as SOCKET_ERROR even though
        // they are never requested.
        entries[i].ready = (uint8_t)(((r & POLLIN) ? SOCKET_READABLE : 0) | ((r & POLLOUT) ? SOCKET_WRITABLE : 0) |
                                     ((r & (POLLERR | POLLHUP | POLLNVAL)) ? SOCKET_ERROR : 0));
    }
    // The count of entries with any reported event, or 0 on timeout.
    return n;
}
