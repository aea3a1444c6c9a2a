// Placing alone: the core's merge of loaded buckets into empty lists, timed beside its
// floors (writing the same bytes into fresh pages: faulted, asked for in one call, or huge;
// reading the buckets' bytes once), with the page faults of each. Built and run by
// bench/skewed_load.py --placing; prints one JSON object of medians.
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/adjacency.hpp"
#include "core/graph/edge_buckets.hpp"

using namespace tessarin;

namespace {

std::uint64_t sink = 0;

struct Sample {
    double ms;
    long faults;
};

long minor_faults() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The median time of `runs` runs of timed(), each after an untimed prepare(), and the
// page faults of the last.
Sample median(int runs, const std::function<void()>& prepare, const std::function<void()>& timed) {
    std::vector<double> times;
    long faults = 0;
    for (int i = 0; i < runs; ++i) {
        prepare();
        const long before = minor_faults();
        const auto start = std::chrono::steady_clock::now();
        timed();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        faults = minor_faults() - before;
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], faults};
}

enum class Pages { faulted, asked_for, huge };

// Writes `bytes` into a fresh anonymous mapping and gives it back: its 4 KiB pages faulted
// in by the writes, or asked for 512 KiB at a time just before they are written (as
// placing asks for a bucket's), or on huge pages.
void write_fresh(std::size_t bytes, Pages pages) {
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    if (pages == Pages::huge) ::madvise(memory, bytes, MADV_HUGEPAGE);
    if (pages == Pages::asked_for) {
        auto* const bytes_at = static_cast<unsigned char*>(memory);
        constexpr std::size_t step = std::size_t{1} << 19;
        for (std::size_t at = 0; at < bytes; at += step) {
            const std::size_t length = std::min(step, bytes - at);
            prefault_for_writing(bytes_at + at, length);
            std::memset(bytes_at + at, 1, length);
        }
    } else {
        std::memset(memory, 1, bytes);
    }
    sink += static_cast<unsigned char*>(memory)[bytes / 2];
    ::munmap(memory, bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: placing EDGES.bin NODES RUNS\n");
        return 2;
    }
    const NodeId nodes = std::stoull(argv[2]);
    const int runs = std::stoi(argv[3]);
    std::vector<std::int32_t> ends;
    {
        std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
        ends.resize(static_cast<std::size_t>(in.tellg()) / sizeof(std::int32_t));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(ends.data()), static_cast<std::streamsize>(ends.size() * 4));
    }
    const std::uint64_t edges = ends.size() / 2;
    const std::size_t table_bytes = nodes * 8;
    const std::size_t ids_bytes = edges * sizeof(std::uint32_t);
    const std::size_t bucket_bytes = edges * EdgeBuckets<std::uint32_t>(nodes, 0).record_bytes();

    std::optional<Adjacency<std::uint32_t>> lists;
    std::optional<EdgeBuckets<std::uint32_t>> buckets;
    const auto load = [&] {
        buckets.reset();
        lists.reset();
        lists.emplace(nodes);
        buckets.emplace(nodes, 0);
        for (std::size_t i = 0; i + 1 < ends.size(); i += 2) {
            buckets->push(static_cast<NodeId>(ends[i]), static_cast<std::uint32_t>(ends[i + 1]));
        }
    };
    const Sample place = median(runs, load, [&] {
        lists->merge(*buckets);
        sink += lists->edge_count();
    });
    std::vector<unsigned char> bucket_copy(bucket_bytes, 1);
    const Sample read = median(runs, [] {}, [&] {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < bucket_copy.size(); i += 64) sum += bucket_copy[i];
        sink += sum;
    });
    const auto write_both = [&](Pages pages) {
        return median(runs, [] {}, [&] {
            write_fresh(table_bytes, pages);
            write_fresh(ids_bytes, pages);
        });
    };
    const Sample small_pages = write_both(Pages::faulted);
    const Sample asked_pages = write_both(Pages::asked_for);
    const Sample huge_pages = write_both(Pages::huge);
    std::printf("{\"placing\": [%.2f, %ld], \"floor: read the buckets' bytes\": [%.2f, %ld], "
                "\"floor: write the table and ids, 4 KiB pages faulted\": [%.2f, %ld], "
                "\"floor: write the table and ids, 4 KiB pages asked for 512 KiB at a time\": [%.2f, %ld], "
                "\"floor: write the table and ids, 2 MiB pages\": [%.2f, %ld]}\n",
                place.ms, place.faults, read.ms, read.faults, small_pages.ms, small_pages.faults,
                asked_pages.ms, asked_pages.faults, huge_pages.ms, huge_pages.faults);
    std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
