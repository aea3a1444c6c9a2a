// Where from_csv's time goes: each stage of a load timed on its own over the same file,
// beside the floors of this machine (reading the bytes; a bare digit loop). Built and run
// by bench/load_breakdown.py; prints one JSON object.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/graph/adjacency.hpp"
#include "core/graph/edge_buckets.hpp"
#include "core/graph/graph.hpp"
#include "core/io/edge_list_reader.hpp"

using namespace tessarin;

namespace {

std::uint64_t sink = 0;  // results are folded in here so that no stage is optimised away

// The median of `runs` timings of f, in milliseconds, after one untimed run.
double median_ms(int runs, const std::function<void()>& f) {
    f();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

template <class Chunk>
void read_chunks(const char* path, Chunk&& chunk) {
    static unsigned char buffer[io::EdgeRecordReader::buffer_bytes];
    const int fd = ::open(path, O_RDONLY);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) chunk(buffer, n);
    ::close(fd);
}

// Calls on_record for every record of the file, through the reader as from_csv does.
template <class OnRecord>
void read_records(const char* path, OnRecord&& on_record) {
    auto opened = io::read_edge_list_csv(path, ',');
    io::EdgeRecordReader& reader = std::get<io::EdgeRecordReader>(opened);
    for (;;) {
        reader.take_plain_records([&](NodeId s, NodeId t) {
            on_record(s, t);
            return true;
        });
        const io::NextRecord next = reader.next();
        const auto* record = std::get_if<io::EdgeRecord>(&next);
        if (record == nullptr) break;
        on_record(record->source, record->target);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: load_breakdown FILE NODES RUNS\n");
        return 2;
    }
    const char* path = argv[1];
    const NodeId nodes = std::stoull(argv[2]);
    const int runs = std::stoi(argv[3]);
    std::vector<std::pair<std::string, double>> rows;

    rows.emplace_back("read: the bytes into a 64 KiB buffer", median_ms(runs, [&] {
        read_chunks(path, [](const unsigned char* b, ssize_t n) { sink += b[n - 1]; });
    }));
    rows.emplace_back("map: the file mapped, every page touched", median_ms(runs, [&] {
        const int fd = ::open(path, O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        const auto size = static_cast<std::size_t>(st.st_size);
        auto* bytes = static_cast<unsigned char*>(
            ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0));
        for (std::size_t i = 0; i < size; i += 4096) sink += bytes[i];
        ::munmap(bytes, size);
        ::close(fd);
    }));
    rows.emplace_back("digit loop: read + a value per digit run, no checks", median_ms(runs, [&] {
        std::uint64_t value = 0;
        read_chunks(path, [&](const unsigned char* b, ssize_t n) {
            for (ssize_t i = 0; i < n; ++i) {
                const unsigned digit = b[i] - unsigned{'0'};
                if (digit < 10) {
                    value = value * 10 + digit;
                } else {
                    sink += value;
                    value = 0;
                }
            }
        });
    }));
    rows.emplace_back("records: read + tokenise + decode ids", median_ms(runs, [&] {
        read_records(path, [](NodeId s, NodeId t) { sink += s ^ t; });
    }));
    rows.emplace_back("buckets: records + range check + bucketed by source", median_ms(runs, [&] {
        EdgeBuckets<std::uint32_t> edges(nodes, 0);
        read_records(path, [&](NodeId s, NodeId t) {
            if (std::max(s, t) < nodes) edges.push(s, static_cast<std::uint32_t>(t));
        });
        sink += edges.size();
    }));
    // The merge alone, on buckets filled outside the timed region.
    {
        std::vector<double> times;
        for (int i = 0; i <= runs; ++i) {
            Adjacency<std::uint32_t> lists(nodes);
            EdgeBuckets<std::uint32_t> edges(nodes, 0);
            read_records(path, [&](NodeId s, NodeId t) { edges.push(s, static_cast<std::uint32_t>(t)); });
            const auto start = std::chrono::steady_clock::now();
            lists.merge(edges);
            if (i > 0) {
                times.push_back(std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - start).count());
            }
            sink += lists.edge_count();
        }
        std::sort(times.begin(), times.end());
        rows.emplace_back("merge: buckets into the adjacency (node table included)", times[times.size() / 2]);
    }
    rows.emplace_back("from_csv in C++: all of the above, node table to freed buckets", median_ms(runs, [&] {
        auto loaded = Graph::from_csv(path, nodes, ',');
        sink += std::get<Graph>(loaded).size();
    }));

    std::printf("{");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::printf("%s\"%s\": %.2f", i == 0 ? "" : ", ", rows[i].first.c_str(), rows[i].second);
    }
    std::printf("}\n");
    std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
