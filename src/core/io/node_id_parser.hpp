// Node ids as edge-list files write them: decimal, or hexadecimal after "0x", either with
// an optional "+", unsigned 64-bit; decided from a whole field, or byte by byte as a
// field streams past. The reader's plain-record shortcut takes long digit runs here too,
// so all of them apply the same overflow rule.
#pragma once

#include <cstdint>

namespace tessarin::io {

enum class IdError : std::uint8_t { None, Empty, InvalidDigit, TooLarge };

// `ptr` is the first byte not taken: the end of the digits, or the byte at fault.
struct IdParse {
    const char* ptr;
    IdError ec;
};

template <unsigned Base>
constexpr unsigned digit_value(unsigned char c) noexcept {
    static_assert(Base == 10 || Base == 16);
    if (c - unsigned{'0'} < 10) return c - unsigned{'0'};
    if constexpr (Base == 16) {
        const unsigned lower = c | 0x20u;  // 'A'..'F' → 'a'..'f'; no other byte lands there
        if (lower - unsigned{'a'} < 6) return lower - unsigned{'a'} + 10;
    }
    return Base;  // not a digit of this base
}

// Takes digits of `Base` from [first, last) up to the first byte that is not one.
// Overflow is checked per digit, so it wins over whatever byte comes later.
//   {end of the digits, None}     at least one digit; `value` is set
//   {first, Empty}                no digit at all
//   {overflowing digit, TooLarge} the value passed 2^64 − 1
template <unsigned Base>
constexpr IdParse parse_digits(const char* first, const char* last, std::uint64_t& value) noexcept {
    std::uint64_t acc = 0;
    const char* p = first;
    for (; p != last; ++p) {
        const unsigned digit = digit_value<Base>(static_cast<unsigned char>(*p));
        if (digit >= Base) break;
        if (__builtin_mul_overflow(acc, std::uint64_t{Base}, &acc) ||
            __builtin_add_overflow(acc, std::uint64_t{digit}, &acc)) {
            return {p, IdError::TooLarge};
        }
    }
    if (p == first) return {p, IdError::Empty};
    value = acc;
    return {p, IdError::None};
}

// A whole field as a node id: "0x" (lower-case x) selects base 16, then one "+" may
// follow, then at least one digit. The first problem met left to right decides between
// InvalidDigit and TooLarge; a field that is only a prefix is Empty.
constexpr IdParse parse_node_id(const char* first, const char* last, std::uint64_t& value) noexcept {
    const bool hex = last - first >= 2 && first[0] == '0' && first[1] == 'x';
    if (hex) first += 2;
    if (first != last && *first == '+') ++first;
    if (first == last) return {first, IdError::Empty};
    const IdParse digits =
        hex ? parse_digits<16>(first, last, value) : parse_digits<10>(first, last, value);
    if (digits.ec == IdError::TooLarge) return digits;
    if (digits.ptr != last) return {digits.ptr, IdError::InvalidDigit};
    return digits;
}

// parse_node_id for a field whose bytes arrive one at a time and are not kept: the same
// rules, the same first problem, in constant memory whatever the field's length.
class NodeIdStream {
public:
    void feed(unsigned char byte) noexcept {
        switch (phase_) {
            case Phase::Start:
                if (byte == '0') {
                    phase_ = Phase::Zero;  // "0", or the start of "0x"
                } else if (byte == '+') {
                    phase_ = Phase::Sign;
                    base_ = 10;
                } else {
                    base_ = 10;
                    digit(byte);
                }
                return;
            case Phase::Zero:
                base_ = 10;
                if (byte == 'x') {
                    base_ = 16;
                    phase_ = Phase::HexPrefix;
                } else {
                    phase_ = Phase::Digits;  // value 0 so far; this byte continues it
                    digit(byte);
                }
                return;
            case Phase::HexPrefix:
                if (byte == '+') {
                    phase_ = Phase::Sign;
                } else {
                    digit(byte);
                }
                return;
            case Phase::Sign:
            case Phase::Digits:
                digit(byte);
                return;
            case Phase::Failed:
                return;
        }
    }

    // The field's end: its value, or the first problem met.
    IdError finish(std::uint64_t& value) const noexcept {
        switch (phase_) {
            case Phase::Failed: return error_;
            case Phase::Zero: value = 0; return IdError::None;
            case Phase::Digits: value = value_; return IdError::None;
            default: return IdError::Empty;  // nothing, "+", "0x" or "0x+"
        }
    }

private:
    enum class Phase : std::uint8_t { Start, Zero, HexPrefix, Sign, Digits, Failed };

    void digit(unsigned char byte) noexcept {
        const unsigned d = base_ == 16 ? digit_value<16>(byte) : digit_value<10>(byte);
        if (d >= base_) {
            fail(IdError::InvalidDigit);
        } else if (__builtin_mul_overflow(value_, std::uint64_t{base_}, &value_) ||
                   __builtin_add_overflow(value_, std::uint64_t{d}, &value_)) {
            fail(IdError::TooLarge);
        } else {
            phase_ = Phase::Digits;
        }
    }
    void fail(IdError error) noexcept {
        phase_ = Phase::Failed;
        error_ = error;
    }

    Phase phase_ = Phase::Start;
    unsigned base_ = 10;
    std::uint64_t value_ = 0;
    IdError error_ = IdError::None;
};

}  // namespace tessarin::io
