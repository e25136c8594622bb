// channels: named plugin channels carried inside PLUGIN packets. The module
// keeps a table of up to 64 channels (ids 1..64), each with a delivery mode
// (reliable frames or datagrams) and a handler; it wraps outgoing payloads in
// the channel envelope (u16 wire id, then the payload) and hands them to the
// transport the host installs, and routes incoming PLUGIN bodies to the
// handler of their channel.
//
// On a server the transport has a broadcast operation and wire ids equal slot
// ids. On a client (a transport without broadcast, or none) wire ids are the
// server's, learned from its PLUGIN_CHANNELS table and matched by name.
//
// Threads: any thread may call anything. One mutex guards the slots, the
// peer's table and the transport; handlers and transport operations run with
// it released, so a handler may send. Unregistering a channel, or replacing
// the transport, returns only once no call into the old handler or transport
// is running (unless it is called from inside that very call).
#pragma once

#include <cstddef>
#include <cstdint>

struct NetBuffer;

constexpr uint16_t NET_CHANNELS_MAX = 64;
constexpr size_t NET_CHANNEL_NAME_MAX = 63;

// Delivery modes: exactly one per channel.
enum : uint32_t { NET_CHANNEL_RELIABLE = 1u << 0, NET_CHANNEL_DATAGRAM = 1u << 1 };

// Largest payload behind the envelope of each mode.
constexpr size_t NET_CHANNEL_RELIABLE_MAX = 8388606;
constexpr size_t NET_CHANNEL_DATAGRAM_MAX = 1400;

// What the transport knows about a connected peer.
struct NetPeerInfo {
    char name[64];
    bool in_game; // the session has finished joining
    bool godmode;
};

// Receives one payload of channel `channel` (the local id) from `peer` (all
// zero when unknown). `payload` is valid during the call only.
using NetChannelHandler = void (*)(void *context, uint16_t channel, const uint8_t peer[16], const uint8_t *payload,
                                   size_t length, void *user);

// Operations of the host's network, in this order; `network` is passed to each.
struct NetChannelTransport {
    bool (*send)(void *network, const uint8_t peer[16], bool reliable, const uint8_t *bytes, size_t length);
    void (*broadcast)(void *network, bool reliable, const uint8_t *bytes, size_t length); // null on a client
    bool (*peer_info)(void *network, const uint8_t peer[16], NetPeerInfo *out);
    void (*table_changed)(void *network);
    void *network;
};

// Creates the module's mutex and clears the table; true (also when already
// initialised).
bool net_channels_init();
// Clears every slot and the transport.
void net_channels_shutdown();

// Installs a copy of `transport` (null removes it). Waits until no call into
// the previous transport is running.
void net_channels_transport_set(const NetChannelTransport *transport);

// Registers a channel; returns its id (1..64) or 0 (warned) when the module is
// down, the name is empty or longer than 63 bytes or taken, the flags are not
// exactly one mode, the handler is null or no slot is free. On a server every
// client gets the new table.
uint16_t net_channels_register(void *context, const char *name, uint32_t flags, NetChannelHandler handler,
                               void *user);
// Frees the slot; false for an id outside 1..64 or a free slot. Returns once
// no call into the channel's handler is running.
bool net_channels_unregister(uint16_t id);
// The id of the channel of that name, or 0.
uint16_t net_channels_find(const char *name);

// Sends `length` bytes on channel `id` to one peer / every peer. False when
// the id is bad, the slot free, no transport is installed, the channel is not
// offered by the peer (wire id 0), the payload exceeds the mode's limit
// (warned) or the transport refused it.
bool net_channels_send(uint16_t id, const uint8_t peer[16], const void *payload, size_t length);
bool net_channels_broadcast(uint16_t id, const void *payload, size_t length);
// Asks the transport about a peer; false when none is installed or the peer
// is not connected.
bool net_channels_peer_info(const uint8_t peer[16], NetPeerInfo *out);

// Writes the PLUGIN_CHANNELS body: u16 count, then per used slot in id order
// its wire id (u16) and name (string). False when the buffer overflowed.
bool net_channels_table_write(NetBuffer *buffer);
// Client side: reads the peer's table and matches local channels by name.
bool net_channels_table_read(NetBuffer *buffer);
// Client side: forgets the peer's table and the wire ids (no effect on a
// server transport).
void net_channels_table_clear();

// Routes one PLUGIN body (u16 wire id, payload) from `peer` (may be null) to
// its channel's handler. Unknown, free or out-of-range ids are dropped.
void net_channels_receive(const uint8_t peer[16], NetBuffer *buffer);

// Whether two 16-byte peer ids are equal (null equals only null).
bool net_peer_equals(const uint8_t a[16], const uint8_t b[16]);
