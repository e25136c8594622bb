// String operations of the net buffer. A string is a u16 byte count n followed
// by n bytes of text without a terminating zero (see buffer.h for the whole
// encoding table).
#include "net/buffer.h"

#include "engine/mem.h"

void net_buffer_write_string_n(NetBuffer *buffer, const char *text, size_t length) {
    if (!net_buffer_ok(buffer)) return;
    if (length > NET_BUFFER_STRING_MAX || (!text && length > 0)) {
        buffer->failed = true;
        return;
    }
    net_buffer_write_u16(buffer, (uint16_t)length);
    net_buffer_write_bytes(buffer, text, length);
}

void net_buffer_write_string(NetBuffer *buffer, const char *text) {
    net_buffer_write_string_n(buffer, text, text ? std::strlen(text) : 0);
}

// Reads the count of the next string and checks that all its bytes have
// arrived; the cursor is then at the first byte. Returns false (buffer failed
// unless it was null or failed already) when no string can be read.
static bool string_header_read(NetBuffer *buffer, uint16_t *length) {
    *length = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer)) return false;
    if (net_buffer_remaining_get(buffer) < *length) {
        buffer->failed = true;
        return false;
    }
    return true;
}

uint16_t net_buffer_read_string(NetBuffer *buffer, char *destination, size_t destination_size) {
    bool has_destination = destination && destination_size > 0;
    if (has_destination) destination[0] = '\0';
    uint16_t length = 0;
    if (!string_header_read(buffer, &length)) return 0;
    const uint8_t *text = buffer->data + buffer->position;
    buffer->position += length;
    if (has_destination) {
        size_t copied = length < destination_size - 1 ? length : destination_size - 1;
        std::memcpy(destination, text, copied);
        destination[copied] = '\0';
    }
    return length;
}

char *net_buffer_read_string_alloc(NetBuffer *buffer) {
    uint16_t length = 0;
    if (!string_header_read(buffer, &length)) return nullptr;
    char *copy = (char *)mem_alloc((size_t)length + 1);
    if (!copy) {
        buffer->failed = true;
        return nullptr;
    }
    std::memcpy(copy, buffer->data + buffer->position, length);
    copy[length] = '\0';
    buffer->position += length;
    return copy;
}
