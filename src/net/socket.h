// socket: a thin non-blocking wrapper over BSD sockets with uniform results
// and log lines (category "Socket"). Data operations return the byte count,
// -2 when the call would block (nothing happened, try later) or -1 for any
// other failure, which is logged as "<call> failed (error <errno>)". Sends
// never raise SIGPIPE. Every function accepts a null socket and then fails
// quietly. A socket belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct Socket;

enum SocketFamily : int { SOCKET_IPV4 = 0, SOCKET_IPV6 = 1 };
enum SocketKind : int { SOCKET_STREAM = 0, SOCKET_DATAGRAM = 1 };

// Poll event bits.
enum : uint8_t { SOCKET_READABLE = 1, SOCKET_WRITABLE = 2, SOCKET_ERROR = 4 };

struct PollEntry {
    Socket *socket;  // null entries are ignored
    uint8_t wanted;  // SOCKET_READABLE | SOCKET_WRITABLE
    uint8_t ready;   // filled by socket_poll
};

// Process-wide start and stop (nothing to do on POSIX; kept for symmetry).
bool socket_subsystem_init();
void socket_subsystem_shutdown();

// family SOCKET_IPV6 gives IPv6, anything else IPv4; kind SOCKET_DATAGRAM
// gives UDP, anything else TCP. Null on failure (logged).
Socket *socket_create(int family, int kind);
// Closes the handle and frees the record.
void socket_destroy(Socket *socket);
// The native descriptor, or -1.
int socket_fd(const Socket *socket);
int socket_family(const Socket *socket);
int socket_kind(const Socket *socket);

// Binds to `address` (numeric or resolved by name; null = the wildcard) and
// `port`.
bool socket_bind(Socket *socket, const char *address, uint16_t port);
bool socket_listen(Socket *socket, int backlog);
// A pending connection (non-blocking; null without a log when none is
// pending), with the peer's numeric address and port.
Socket *socket_accept(Socket *listener, char *address, size_t address_size, uint16_t *port);
// Starts a connection; true also while it is still in progress.
bool socket_connect(Socket *socket, const char *address, uint16_t port);
// As socket_connect, without logging a refused or failed connect.
bool socket_connect_probe(Socket *socket, const char *address, uint16_t port);
// The port the socket is bound to (after binding port 0), or 0.
uint16_t socket_local_port(const Socket *socket);

long socket_send(Socket *socket, const void *bytes, size_t count);
// 0 means the peer closed the connection.
long socket_recv(Socket *socket, void *buffer, size_t size);
long socket_send_to(Socket *socket, const void *bytes, size_t count, const char *address, uint16_t port);
long socket_recv_from(Socket *socket, void *buffer, size_t size, char *address, size_t address_size,
                      uint16_t *port);

// A datagram destination resolved once, for repeated sends (IPv4 or IPv6).
struct SocketAddress {
    uint8_t bytes[28]; // a sockaddr_in or sockaddr_in6
    uint32_t length;   // 0 when unset
};
// Fills `out` from a numeric or resolvable address for this socket's family;
// false (and `out` unset) when it does not resolve.
bool socket_address_make(const Socket *socket, const char *address, uint16_t port, SocketAddress *out);
// Sends the same datagram to each of `count` destinations, batching the
// system calls. A destination that fails, or a full send buffer, drops that
// datagram as socket_send_to would (failures other than a full buffer are
// logged). Returns how many were sent. Unset destinations are skipped.
size_t socket_send_to_each(Socket *socket, const void *bytes, size_t size, const SocketAddress *to, size_t count);

bool socket_nonblocking_set(Socket *socket, bool on);
bool socket_reuse_addr_set(Socket *socket, bool on);
bool socket_broadcast_set(Socket *socket, bool on);
// Disables Nagle's algorithm (frames leave at once).
bool socket_nodelay_set(Socket *socket, bool on);

// Waits up to `timeout_ms` for the wanted events; returns the number of ready
// entries, 0 on timeout, negative on failure.
int socket_poll(PollEntry *entries, size_t count, int timeout_ms);
