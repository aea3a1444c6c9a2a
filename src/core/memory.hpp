// Byte-size arithmetic for the core's large allocations: overflow is a fault, a request
// the machine can never satisfy is refused up front instead of left to the OOM killer.
#pragma once

#include <cstdint>
#include <optional>

namespace tessarin {

// count × unit, or nothing when the product does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_bytes(std::uint64_t count, std::uint64_t unit) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, unit, &bytes)) return std::nullopt;
    return bytes;
}

// Throws std::bad_alloc when `bytes` exceed the machine's physical memory and swap.
void require_allocatable(std::uint64_t bytes);

}  // namespace tessarin
