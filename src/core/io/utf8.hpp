// UTF-8 validation as a standard decoder does it: overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences are all invalid.
#pragma once

#include <cstddef>
#include <optional>

namespace tessarin::io {

// What a sequence's lead byte says: its length (0 when no sequence starts with it) and the
// bounds of its second byte, narrower than 80..BF where the lead byte alone would allow an
// overlong form, a surrogate or a value past U+10FFFF.
struct Utf8Lead {
    std::size_t length;
    unsigned char low, high;
};

constexpr Utf8Lead utf8_lead(unsigned char lead) noexcept {
    Utf8Lead sequence{0, 0x80, 0xBF};
    if (lead >= 0xC2 && lead <= 0xDF) {
        sequence.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        sequence.length = 3;
        if (lead == 0xE0) sequence.low = 0xA0;
        if (lead == 0xED) sequence.high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        sequence.length = 4;
        if (lead == 0xF0) sequence.low = 0x90;
        if (lead == 0xF4) sequence.high = 0x8F;
    }
    return sequence;
}

// The length of the valid sequence that starts at bytes[0] (size > 0), or 0 when it is
// invalid; then `invalid` is the length of its maximal invalid prefix (at least 1), the
// bytes that a lossy decoder replaces with one U+FFFD.
constexpr std::size_t utf8_sequence(const unsigned char* bytes, std::size_t size,
                                    std::size_t& invalid) noexcept {
    const unsigned char lead = bytes[0];
    invalid = 1;
    if (lead < 0x80) return 1;
    const Utf8Lead sequence = utf8_lead(lead);
    if (sequence.length == 0) return 0;
    for (std::size_t k = 1; k < sequence.length; ++k) {
        if (k >= size) return 0;
        const unsigned char b = bytes[k];
        if (k == 1 ? (b < sequence.low || b > sequence.high) : (b & 0xC0u) != 0x80u) return 0;
        invalid = k + 1;
    }
    return sequence.length;
}

// The number of bytes before the first invalid sequence; `size` when all are valid.
constexpr std::size_t utf8_valid_prefix(const unsigned char* bytes, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t invalid = 0;
        const std::size_t length = utf8_sequence(bytes + i, size - i, invalid);
        if (length == 0) return i;
        i += length;
    }
    return size;
}

// utf8_valid_prefix for a field whose bytes arrive one at a time and are not kept.
class Utf8Stream {
public:
    void feed(unsigned char byte) noexcept {
        if (failed_) return;
        if (need_ == 0) {
            if (byte >= 0x80) start_sequence(byte);
        } else if (byte < low_ || byte > high_) {
            failed_ = true;  // the sequence that began at sequence_start_ is invalid
        } else {
            --need_;
            low_ = 0x80;
            high_ = 0xBF;
        }
        if (!failed_) ++bytes_;
    }

    // At the field's end: the number of bytes before its first invalid sequence, or
    // nothing when the whole field is valid.
    std::optional<std::size_t> invalid_from() const noexcept {
        if (failed_ || need_ != 0) return sequence_start_;
        return std::nullopt;
    }

private:
    void start_sequence(unsigned char lead) noexcept {
        sequence_start_ = bytes_;
        const Utf8Lead sequence = utf8_lead(lead);
        low_ = sequence.low;
        high_ = sequence.high;
        if (sequence.length == 0) {
            failed_ = true;
        } else {
            need_ = static_cast<unsigned>(sequence.length - 1);
        }
    }

    std::size_t bytes_ = 0;           // valid bytes taken so far
    std::size_t sequence_start_ = 0;  // where the sequence being read began
    unsigned need_ = 0;               // its continuation bytes still to come
    unsigned char low_ = 0x80;        // bounds of the next continuation byte
    unsigned char high_ = 0xBF;
    bool failed_ = false;
};

}  // namespace tessarin::io
