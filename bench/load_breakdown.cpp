// Where from_csv's time goes: each stage of a load timed on its own over the same file,
// beside the floors of this machine (getting the bytes, read or mapped; a bare digit loop;
// the stores of bucketing with no parsing). Built and run by bench/load_breakdown.py;
// prints one JSON object.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <string>
#include <variant>
#include <vector>

#include "core/graph/adjacency.hpp"
#include "core/graph/edge_buckets.hpp"
#include "core/graph/graph.hpp"
#include "core/io/edge_list_reader.hpp"

using namespace tessarin;

namespace {

// Printed to standard error at the end as a checksum, so every stage's result is observable.
std::uint64_t sink = 0;  // results are folded in here so that no stage is optimised away

// The median of `runs` timings of f, in milliseconds, after one untimed run. An f that
// returns a duration is timed by it (its set-up left out).
template <class F>
double median_ms(int runs, F&& f) {
    // The untimed first run leaves one-time costs, such as the first read of the file, outside the
    // timings.
    f();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration took{};
        // A lambda returning void is timed around the whole call. Otherwise its returned duration
        // is used, which lets a stage build its input before starting its own clock, as the
        // store-streams row does.
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            took = std::chrono::steady_clock::now() - start;
        } else {
            took = f();
        }
        times.push_back(std::chrono::duration<double, std::milli>(took).count());
    }
    std::sort(times.begin(), times.end());
    // With 5 runs the sorted index 2 is the median. With 4 it is also index 2, the upper of the
    // two middle values. Needs at least one run.
    return times[times.size() / 2];
}

template <class Chunk>
void read_chunks(const char* path, Chunk&& chunk) {
    // Static, so it stays off the stack and is reused across calls. It has the reader's own buffer
    // size, so read() sees requests of the size the reader makes.
    static unsigned char buffer[io::EdgeRecordReader::buffer_bytes];
    const int fd = ::open(path, O_RDONLY);
    // Ends at end of file (0) or at an error (-1), so chunk only ever sees n > 0, which the
    // callbacks rely on when they index b[n - 1]. A failed open leaves fd at -1, whose read fails,
    // so no chunk is seen.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) chunk(buffer, n);
    ::close(fd);
}

// Calls on_record for every record of the file, through the reader as from_csv does
// (mapped, unless `hooks` says read).
template <class OnRecord>
void read_records(const char* path, OnRecord&& on_record, const io::LoadHooks& hooks = {}) {
    auto opened = io::read_edge_list_csv(path, ',', hooks);
    // std::get throws std::bad_variant_access if opening failed, so the file must open.
    io::EdgeRecordReader& reader = std::get<io::EdgeRecordReader>(opened);
    for (;;) {
        // The plain-record shortcut comes first, then one record from next(). The loop alternates
        // the two until next() gives something other than an EdgeRecord.
        reader.take_plain_records([&](NodeId s, NodeId t) {
            on_record(s, t);
            return true;
        });
        const io::NextRecord next = reader.next();
        const auto* record = std::get_if<io::EdgeRecord>(&next);
        // An error ends the loop just as the end of the records does.
        if (record == nullptr) break;
        on_record(record->source, record->target);
    }
}

// Every byte through the core, a register at a time, nothing else done with it.
void load_every_byte(const unsigned char* bytes, std::size_t n) {
    __m128i sum = _mm_setzero_si128();
    std::size_t i = 0;
    // Sixteen bytes per step with a byte-wise add. Its wraparound does not matter, since the sum
    // only keeps the loads alive.
    for (; i + 16 <= n; i += 16) {
        // Prefetches 2 KiB ahead, which may point past the buffer; a prefetch does not fault.
        __builtin_prefetch(bytes + i + 2048);
        sum = _mm_add_epi8(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i)));
    }
    // The tail, fewer than 16 bytes.
    for (; i < n; ++i) sink += bytes[i];
    // Only the low 32 bits of the vector sum are folded, which is enough to make the adds needed.
    sink += static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

io::LoadHooks reading_hooks() {
    io::LoadHooks hooks;
    // A window of zero bytes is how the hooks say read rather than map.
    hooks.map_window_bytes = 0;
    return hooks;
}

// A write stream per bucket of packed records (the target and the source's offset in one
// word, `record_bytes` of it kept), as bucketing writes them, into memory that is already
// there: the stores alone.
struct StoreStreams {
    // Filled with 1s on construction, so its pages are faulted in before any timing starts.
    std::vector<unsigned char> memory;
    // One write cursor per bucket, starting at its slice of memory and moved forward record_bytes
    // per push.
    std::vector<unsigned char*> next;
    unsigned shift;
    unsigned target_bits;
    std::size_t record_bytes;

    StoreStreams(std::size_t streams, std::size_t bytes_each, unsigned shift, unsigned target_bits,
                 std::size_t record_bytes)
        : memory(streams * bytes_each, 1), next(streams), shift(shift), target_bits(target_bits),
          record_bytes(record_bytes) {
        for (std::size_t b = 0; b < streams; ++b) next[b] = memory.data() + b * bytes_each;
    }
    void push(std::uint32_t source, std::uint32_t target) {
        // The bucket is the source's high bits, and the low shift bits go into the word above the
        // target. With shift 16 and target_bits 20, source 0x30005 with target 7 goes to bucket 3
        // as 7 | 5 << 20.
        unsigned char*& at = next[source >> shift];
        const std::uint64_t word =
            target | std::uint64_t{source & ((1u << shift) - 1)} << target_bits;
        // All eight bytes are stored but the cursor moves only record_bytes, so the next record
        // overwrites the extra bytes. Each slice needs room for the last full word.
        std::memcpy(at, &word, sizeof word);
        at += record_bytes;
    }
};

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

    rows.emplace_back("read(): the bytes into a 64 KiB buffer, not looked at", median_ms(runs, [&] {
        // Only each chunk's last byte is touched, so this row is the cost of read() itself.
        read_chunks(path, [](const unsigned char* b, ssize_t n) { sink += b[n - 1]; });
    }));
    rows.emplace_back("floor, read: the bytes into a 64 KiB buffer, every byte loaded", median_ms(runs, [&] {
        read_chunks(path, [](const unsigned char* b, ssize_t n) { load_every_byte(b, static_cast<std::size_t>(n)); });
    }));
    rows.emplace_back("floor, mapped: windows of from_csv's size one after the other, every byte loaded",
                      median_ms(runs, [&] {
        const int fd = ::open(path, O_RDONLY);
        struct stat st {};
        ::fstat(fd, &st);
        const auto size = static_cast<std::size_t>(st.st_size);
        // A default LoadHooks gives from_csv's window size, so this floor maps as the reader does
        // by default.
        const std::size_t window = io::LoadHooks{}.map_window_bytes;
        for (std::size_t at = 0; at < size; at += window) {
            const std::size_t length = std::min(window, size - at);
            auto* bytes = static_cast<unsigned char*>(
                ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, static_cast<off_t>(at)));
            load_every_byte(bytes, length);
            ::munmap(bytes, length);
        }
        ::close(fd);
    }));
    rows.emplace_back("digit loop: read + a value per digit run, no checks", median_ms(runs, [&] {
        std::uint64_t value = 0;
        read_chunks(path, [&](const unsigned char* b, ssize_t n) {
            for (ssize_t i = 0; i < n; ++i) {
                // Unsigned subtraction makes every non-digit byte wrap to a large value, so one
                // compare tells digits apart from anything else.
                const unsigned digit = b[i] - unsigned{'0'};
                if (digit < 10) {
                    value = value * 10 + digit;
                } else {
                    // Every non-digit adds the current value, even a 0 between two separators such
                    // as "\r\n". Nothing checks for overflow.
                    sink += value;
                    value = 0;
                }
            }
        });
    }));
    rows.emplace_back("records, read: read + tokenise + decode ids", median_ms(runs, [&] {
        read_records(path, [](NodeId s, NodeId t) { sink += s ^ t; }, reading_hooks());
    }));
    rows.emplace_back("records, mapped: mapped + tokenise + decode ids", median_ms(runs, [&] {
        read_records(path, [](NodeId s, NodeId t) { sink += s ^ t; });
    }));
    // Bucketing without the file: the decoded edges pushed from an array.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> decoded;
    // Read once, outside any timing. Every record is kept, not only those below nodes, and ids are
    // cut to 32 bits.
    read_records(path, [&](NodeId s, NodeId t) {
        decoded.emplace_back(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(t));
    });
    // Built only for its layout: the shift, count and record size that push uses below.
    const EdgeBuckets<std::uint32_t> shape(nodes, 0);
    const unsigned shift = shape.bucket_shift();
    const std::size_t streams = shape.bucket_count();
    const std::size_t record_bytes = shape.record_bytes();
    // The bits a target takes in a packed word. For nodes = 1000, bit_width(999) = 10.
    const auto target_bits = static_cast<unsigned>(std::bit_width(nodes - 1));
    rows.emplace_back("floor: " + std::to_string(record_bytes) +
                          "-byte records stored into the bucket streams, memory already there",
                      median_ms(runs, [&] {
        // Each stream gets twice its even share plus 4 KiB. For example, 1,000,000 records of 5
        // bytes over 16 streams give 629,096 bytes each.
        StoreStreams out(streams, decoded.size() * record_bytes / streams * 2 + 4096, shift,
                         target_bits, record_bytes);
        // The clock starts after the memory is allocated and filled, so only the stores are timed.
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [s, t] : decoded) out.push(s, t);
        // The bytes written to stream 0, folded in so that the stores are kept.
        sink += out.next[0] - out.memory.data();
        return std::chrono::steady_clock::now() - start;
    }));
    rows.emplace_back("floor: the buckets' memory, fresh pages touched once", median_ms(runs, [&] {
        const std::size_t bytes = decoded.size() * record_bytes;
        auto* memory = static_cast<unsigned char*>(
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        // One byte per 4 KiB page, enough to fault each page in once.
        for (std::size_t i = 0; i < bytes; i += 4096) memory[i] = 1;
        sink += memory[bytes / 2];
        ::munmap(memory, bytes);
    }));
    rows.emplace_back("push: decoded edges into the buckets (their page faults included)",
                      median_ms(runs, [&] {
        EdgeBuckets<std::uint32_t> edges(nodes, 0);
        // The pushes and the page faults they cause are timed together. Unlike the rows that read
        // the file, there is no range check.
        for (const auto& [s, t] : decoded) edges.push(s, t);
        sink += edges.size();
    }));
    // Empties decoded before the file is read again.
    decoded = {};
    rows.emplace_back("buckets, read: records + range check + bucketed by source", median_ms(runs, [&] {
        EdgeBuckets<std::uint32_t> edges(nodes, 0);
        read_records(path, [&](NodeId s, NodeId t) {
            // Records with either end at or past nodes are skipped. The target is narrowed only
            // after that check, so no id is cut.
            if (std::max(s, t) < nodes) edges.push(s, static_cast<std::uint32_t>(t));
        }, reading_hooks());
        sink += edges.size();
    }));
    rows.emplace_back("buckets, mapped: records + range check + bucketed by source", median_ms(runs, [&] {
        EdgeBuckets<std::uint32_t> edges(nodes, 0);
        read_records(path, [&](NodeId s, NodeId t) {
            if (std::max(s, t) < nodes) edges.push(s, static_cast<std::uint32_t>(t));
        });
        sink += edges.size();
    }));
    // The merge alone, on buckets filled outside the timed region.
    {
        std::vector<double> times;
        // runs + 1 rounds: round 0 is untimed, as in median_ms. Every round refills the buckets
        // before its clock starts.
        for (int i = 0; i <= runs; ++i) {
            Adjacency<std::uint32_t> lists(nodes);
            EdgeBuckets<std::uint32_t> edges(nodes, 0);
            read_records(path, [&](NodeId s, NodeId t) { edges.push(s, static_cast<std::uint32_t>(t)); });
            const auto start = std::chrono::steady_clock::now();
            // Only the merge sits between the clock readings.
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
    rows.emplace_back("from_csv in C++, read: all of the above, node table to freed buckets",
                      median_ms(runs, [&] {
        auto loaded = Graph::from_csv(path, nodes, ',', reading_hooks());
        // std::get throws if the load failed, so the file must load.
        sink += std::get<Graph>(loaded).size();
    }));
    rows.emplace_back("from_csv in C++, mapped: all of the above, node table to freed buckets",
                      median_ms(runs, [&] {
        auto loaded = Graph::from_csv(path, nodes, ',');
        sink += std::get<Graph>(loaded).size();
    }));

    std::printf("{");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Labels are written unescaped, which holds because these fixed labels have no quotes or
        // backslashes.
        std::printf("%s\"%s\": %.2f", i == 0 ? "" : ", ", rows[i].first.c_str(), rows[i].second);
    }
    std::printf("}\n");
    // Goes to standard error, so standard output holds only the JSON.
    std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
    return 0;
}
