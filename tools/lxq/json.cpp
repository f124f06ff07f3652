// json.cpp: JSON string escaping.
#include "tools/lxq/json.h"

#include <cstdint>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_length(std::string_view s, size_t i) {
    uint8_t c = uint8_t(s[i]);
    // The high bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
    // 14, so three. A continuation byte such as 0x80 matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // This must come before the loop, which reads up to s[i + n - 1]; a sequence cut off by the
    // end of the string gives 0.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return 0;
    return n;
}

}  // namespace

void json_put_string(std::string* out, std::string_view s) {
    *out += '"';
    for (size_t i = 0; i < s.size();) {
        uint8_t c = uint8_t(s[i]);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += char(c);
            ++i;
        } else if (c == '\n') {
            *out += "\\n";
            ++i;
        } else if (c == '\r') {
            *out += "\\r";
            ++i;
        } else if (c == '\t') {
            *out += "\\t";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            *out += buf;
            ++i;
        } else {
            size_t n = utf8_length(s, i);
            if (n == 0) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                *out += buf;
                ++i;
            } else {
                out->append(s.substr(i, n));
                i += n;
            }
        }
    }
    *out += '"';
}

void json_put_key(std::string* out, std::string_view key, bool first) {
    if (!first) *out += ',';
    json_put_string(out, key);
    *out += ':';
}
