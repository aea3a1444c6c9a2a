// Up-front refusal of allocations larger than the machine or its control group allows.
#include "memory.hpp"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <new>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

namespace tessarin {

namespace memory_limit {

std::optional<std::uint64_t> parse_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text == "max") return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value)) {
            return std::nullopt;
        }
    }
    return value;
}

std::vector<std::string> limit_files(std::string_view proc_self_cgroup) {
    std::vector<std::string> files;
    while (!proc_self_cgroup.empty()) {
        const std::size_t end = proc_self_cgroup.find('\n');
        std::string_view line = proc_self_cgroup.substr(0, end);
        proc_self_cgroup.remove_prefix(end == std::string_view::npos ? proc_self_cgroup.size()
                                                                     : end + 1);
        // "hierarchy-id:controllers:path"
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        std::string path(line.substr(second + 1));
        if (path.empty() || path.front() != '/') continue;
        if (path.size() > 1 && path.back() == '/') path.pop_back();

        if (id == "0" && controllers.empty()) {
            // Every ancestor's limit applies too; the root itself has none.
            for (std::string group = path; group != "/" && !group.empty();
                 group = group.substr(0, std::max<std::size_t>(group.rfind('/'), 1))) {
                files.push_back("/sys/fs/cgroup" + group + "/memory.max");
            }
            files.push_back("/sys/fs/cgroup/memory.max");
            continue;
        }
        bool memory = false;
        for (std::size_t start = 0; start <= controllers.size();) {
            const std::size_t comma = controllers.find(',', start);
            const std::size_t stop = comma == std::string_view::npos ? controllers.size() : comma;
            if (controllers.substr(start, stop - start) == "memory") memory = true;
            start = stop + 1;
        }
        if (!memory) continue;
        if (path != "/") files.push_back("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
        files.push_back("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    }
    return files;
}

std::uint64_t lowest(std::uint64_t machine_bytes, const std::vector<std::string>& files,
                     std::optional<std::string> (*read_file)(const std::string& path)) {
    std::uint64_t limit = machine_bytes;
    for (const std::string& file : files) {
        const std::optional<std::string> text = read_file(file);
        if (!text) continue;
        if (const std::optional<std::uint64_t> bytes = parse_limit(*text)) {
            limit = std::min(limit, *bytes);
        }
    }
    return limit;
}

}  // namespace memory_limit

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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

// Read once: a process's control group and its limit do not change under a running load,
// and a refusal must not cost file reads on every graph built.
std::uint64_t process_memory_limit() {
    static const std::uint64_t limit = [] {
        const std::uint64_t machine = machine_memory_bytes();
        const std::optional<std::string> groups = read_small_file("/proc/self/cgroup");
        if (!groups) return machine;
        return memory_limit::lowest(machine, memory_limit::limit_files(*groups), read_small_file);
    }();
    return limit;
}

}  // namespace

void require_allocatable(std::uint64_t bytes) {
    // No allocator hands out more than half the address space, whatever the machine.
    if (bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) throw std::bad_alloc();
    // Overcommit would hand out such a block and the first touch of it would summon
    // the kernel's OOM killer; refusing here turns that into a MemoryError instead.
    if (bytes > process_memory_limit()) throw std::bad_alloc();
}

}  // namespace tessarin
