// Up-front refusal of allocations larger than the whole machine.
#include "memory.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace tessarin {

namespace {

std::uint64_t machine_memory_bytes() {
#if defined(__linux__)
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
        return (std::uint64_t{info.totalram} + std::uint64_t{info.totalswap}) * unit;
    }
#endif
    return UINT64_MAX;  // unknown: let the allocator decide
}

}  // namespace

void require_allocatable(std::uint64_t bytes) {
    // No allocator hands out more than half the address space, whatever the machine.
    if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    // Overcommit would hand out such a block and the first touch of it would summon
    // the kernel's OOM killer; refusing here turns that into a MemoryError instead.
    if (bytes > machine_memory_bytes()) throw std::bad_alloc();
}

}  // namespace tessarin
