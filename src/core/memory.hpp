// Byte-size arithmetic for the core's large allocations: overflow is a fault, a request
// the machine (or the container it runs in) can never satisfy is refused up front instead
// of being left to the kernel's OOM killer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarin {

// a × b, or nothing when the product does not fit in 64 bits.
inline std::optional<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

// Throws std::bad_alloc when `bytes` exceed what this process can ever hold: the machine's
// physical memory and swap, or its control group's memory limit when that is lower.
void require_allocatable(std::uint64_t bytes);

// The pieces of that limit, separated from the files they come from so that they can be
// checked on sample contents.
namespace memory_limit {

// A control group limit file's value: a byte count, or nothing for "max" (no limit) and
// for anything unreadable.
std::optional<std::uint64_t> parse_limit(std::string_view text);

// The limit files that bound this process, from the text of /proc/self/cgroup: for the
// unified hierarchy (v2) memory.max of its group and of every ancestor, for the v1 memory
// controller memory.limit_in_bytes of its group and of the controller's mount root (where
// a container sees its own group).
std::vector<std::string> limit_files(std::string_view proc_self_cgroup);

// The lowest of the machine's figure and every readable limit.
std::uint64_t lowest(std::uint64_t machine_bytes, const std::vector<std::string>& files,
                     std::optional<std::string> (*read_file)(const std::string& path));

}  // namespace memory_limit

}  // namespace tessarin
