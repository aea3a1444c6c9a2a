// UTF-8 validation as a standard decoder does it: overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences are all invalid.
#pragma once

#include <cstddef>

namespace tessarin::io {

// The number of bytes before the first invalid sequence; `size` when all are valid.
constexpr std::size_t utf8_valid_prefix(const unsigned char* bytes, std::size_t size) noexcept {
    const auto continuation = [](unsigned char b) { return (b & 0xC0u) == 0x80u; };
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // Bounds of the second byte, narrower than 80..BF where the lead byte alone would
        // allow an overlong form, a surrogate or a value past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        if (i + 1 >= size || bytes[i + 1] < low || bytes[i + 1] > high) return i;
        for (std::size_t k = 2; k < length; ++k) {
            if (i + k >= size || !continuation(bytes[i + k])) return i;
        }
        i += length;
    }
    return size;
}

}  // namespace tessarin::io
