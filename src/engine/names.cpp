/*
 * Builds display texts into caller buffers: names_format_apply puts a base name into a format,
 * names_translate copies a locale_get translation, and both tag functions share _names_tag_text,
 * which builds a key from the tag's namespace and path and looks it up with locale_find.
 */
#include "engine/names.h"

#include <cstring>
#include <optional>
#include <string>

#include "engine/locale.h"
#include "engine/string.h"

size_t names_format_apply(const char *format, const char *base, char *dst, size_t size) {
    if (!dst || size == 0) return 0;
    size_t base_len = string_length(base), n = 0;
    // The n + 1 < size test keeps one byte for the terminator; a '%' not followed by 's',
    // including a final '%', is copied as it stands.
    for (const char *p = format ? format : ""; *p && n + 1 < size; p++) {
        if (p[0] == '%' && p[1] == 's') {
            // Base is cut to the room left: with size 8, n 3 and base "abcdef", take is 4.
            size_t take = base_len < size - 1 - n ? base_len : size - 1 - n;
            if (take) std::memcpy(dst + n, base, take);
            n += take;
            p++;
        } else {
            dst[n++] = *p;
        }
    }
    dst[n] = '\0';
    return n;
}

bool names_translate(const char *key, char *dst, size_t size) {
    if (!dst || size == 0) return false;
    dst[0] = '\0';
    if (!key) return false;
    std::string text = locale_get(key);
    // A result equal to the key itself counts as a miss.
    if (text.empty() || text == key) return false;
    string_copy(dst, text.c_str(), size);
    return true;
}

static bool _names_tag_text(const char *domain, const char *tag, const char *which, char *dst, size_t size) {
    if (!dst || size == 0) return false;
    dst[0] = '\0';
    const char *colon = tag ? std::strchr(tag, ':') : nullptr;
    if (!colon || !colon[1] || !domain) return false;
    char key[192];
    // Tag "foo:bar", domain "blocks" and which "name" give "foo:tags.blocks.bar.name"; the
    // precision stops the namespace at the colon.
    int n = core_snprintf(key, sizeof key, "%.*s:tags.%s.%s.%s", (int)(colon - tag), tag, domain, colon + 1, which);
    if (n < 0 || (size_t)n >= sizeof key) return false;
    std::optional<std::string> text = locale_find(key);
    if (!text || text->empty()) return false;
    string_copy(dst, text->c_str(), size);
    return true;
}

bool names_tag(const char *domain, const char *tag, char *dst, size_t size) {
    return _names_tag_text(domain, tag, "name", dst, size);
}

bool names_tag_description(const char *domain, const char *tag, char *dst, size_t size) {
    return _names_tag_text(domain, tag, "description", dst, size);
}
