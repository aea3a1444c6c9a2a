// libFuzzer target for the edge-list reader and Graph::from_csv. Beside "no crash" under
// the sanitizers it checks that a load does not depend on how reads split the file, nor on
// whether the file is read or mapped (in windows of a page, so that inputs cross several),
// that it agrees with the reader's records fed to add_edge, that a read error mid-file
// fails it with that error, and that a file that loads loads to the same graph once its
// records are rewritten as plain "u,v" lines.
//
// Input: byte 0 picks the delimiter, byte 1 the size, byte 2 how reads are split; the rest
// is the file. The build links with -Wl,--wrap=read so that this file decides what each
// read returns while `g_reads.active` is set; reads outside that window pass through.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "core/graph/graph.hpp"
#include "core/io/edge_list_reader.hpp"

using tessarin::Graph;
using tessarin::NodeId;
namespace io = tessarin::io;

extern "C" ssize_t __real_read(int fd, void* buffer, size_t count);

namespace {

struct ReadPlan {
    bool active = false;
    std::uint32_t state = 0;     // 0: whole reads; else the generator of read lengths
    std::uint64_t calls = 0;
    std::uint64_t fail_at = 0;   // 1-based read call that fails with EIO; 0: none
    bool failed = false;
};

ReadPlan g_reads;

std::uint32_t next_random(std::uint32_t& state) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

}  // namespace

extern "C" ssize_t __wrap_read(int fd, void* buffer, size_t count) {
    if (!g_reads.active) return __real_read(fd, buffer, count);
    ++g_reads.calls;
    if (g_reads.fail_at != 0 && g_reads.calls == g_reads.fail_at) {
        g_reads.failed = true;
        errno = EIO;
        return -1;
    }
    if (g_reads.state != 0) {
        const std::uint32_t r = next_random(g_reads.state);
        if (r % 7 == 0) {  // the reader must retry an interrupted read
            errno = EINTR;
            return -1;
        }
        // Mostly short reads, sometimes long ones, never zero (zero means the end).
        const size_t cap = r % 5 == 0 ? 1 + r % 9000 : 1 + r % 17;
        if (count > cap) count = cap;
    }
    return __real_read(fd, buffer, count);
}

namespace {

struct Loaded {
    bool ok = false;
    std::string message;
    std::vector<std::vector<NodeId>> lists;

    friend bool operator==(const Loaded&, const Loaded&) = default;
};

[[noreturn]] void mismatch(const char* what, const Loaded& a, const Loaded& b) {
    std::fprintf(stderr, "MISMATCH: %s\n  first:  ok=%d %s\n  second: ok=%d %s\n", what, a.ok,
                 a.message.c_str(), b.ok, b.message.c_str());
    std::abort();
}

// An anonymous in-memory file holding `bytes`, opened again by path like any other file.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& bytes) : fd_(::memfd_create("edges", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<size_t>(n);
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile() { ::close(fd_); }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// How the reader gets the bytes of the fuzzer's (regular) files: read, or mapped a page
// at a time.
io::LoadHooks fetching(bool mapped) {
    io::LoadHooks hooks;
    hooks.map_window_bytes = mapped ? 1 : 0;  // rounded up to a page
    return hooks;
}

Loaded load(const std::string& path, NodeId size, char delimiter, std::uint32_t split,
            std::uint64_t fail_at = 0, bool mapped = false) {
    g_reads = ReadPlan{true, split, 0, fail_at, false};
    auto outcome = Graph::from_csv(path, size, delimiter, fetching(mapped));
    g_reads.active = false;
    Loaded result;
    if (const Graph* graph = std::get_if<Graph>(&outcome)) {
        result.ok = true;
        result.lists = graph->lists();
    } else {
        result.message = std::get<tessarin::Failure>(outcome).message;
    }
    return result;
}

// The reader's records, fed one by one to add_edge: what from_csv must agree with.
Loaded load_by_records(const std::string& path, NodeId size, char delimiter,
                       std::uint32_t split, std::vector<io::EdgeRecord>& records,
                       bool machine_only = false, bool mapped = false) {
    g_reads = ReadPlan{true, split, 0, 0, false};
    Loaded result;
    auto opened = io::read_edge_list_csv(path, delimiter, fetching(mapped));
    if (const auto* message = std::get_if<std::string>(&opened)) {
        g_reads.active = false;
        result.message = *message;
        return result;
    }
    io::EdgeRecordReader& reader = std::get<io::EdgeRecordReader>(opened);
    if (machine_only) reader.machine_only_for_tests();
    Graph graph(size);
    for (;;) {
        const io::NextRecord next = reader.next();
        if (const auto* edge = std::get_if<io::EdgeRecord>(&next)) {
            records.push_back(*edge);
            const tessarin::Status added = graph.add_edge(edge->source, edge->target);
            if (!added.ok()) {
                result.message = added.message();
                break;
            }
        } else if (const auto* error = std::get_if<io::EdgeListError>(&next)) {
            result.message = error->message();
            break;
        } else {
            if (!std::holds_alternative<io::EndOfRecords>(next)) std::abort();  // never interrupted
            // End of records is final.
            if (!std::holds_alternative<io::EndOfRecords>(reader.next())) std::abort();
            result.ok = true;
            result.lists = graph.lists();
            break;
        }
    }
    g_reads.active = false;
    return result;
}

constexpr char delimiters[] = {',', '\t', ';', ' ', '"', '\r', '\n', '\0', 'x', '0', '+', '|', '\xff'};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const char delimiter = delimiters[data[0] % sizeof delimiters];
    const NodeId nodes = data[1] % 64;
    const std::uint32_t split = 0x9E3779B9u * (data[2] + 1u);  // never 0
    const std::string bytes(reinterpret_cast<const char*>(data) + 3, size - 3);
    // Each version of the byte sorting the processor runs, end to end, by the input's length.
    io::limit_break_way_for_tests(static_cast<io::BreakWay>(size % 3));
    const MemoryFile file(bytes);

    const Loaded whole = load(file.path(), nodes, delimiter, 0);
    const Loaded split_reads = load(file.path(), nodes, delimiter, split);
    if (!(whole == split_reads)) mismatch("whole reads vs split reads", whole, split_reads);

    std::vector<io::EdgeRecord> records;
    const Loaded by_records = load_by_records(file.path(), nodes, delimiter, split, records);
    if (!(whole == by_records)) mismatch("from_csv vs add_edge of the records", whole, by_records);
    // The plain-record shortcut must answer exactly what the state machine answers.
    std::vector<io::EdgeRecord> machine_records;
    const Loaded by_machine =
        load_by_records(file.path(), nodes, delimiter, 0, machine_records, true);
    if (!(whole == by_machine) || records != machine_records) {
        mismatch("shortcut vs state machine alone", whole, by_machine);
    }
    // Mapped, page by page: the same graph or message, the same records, by either path.
    const Loaded mapped = load(file.path(), nodes, delimiter, 0, 0, true);
    if (!(whole == mapped)) mismatch("read vs mapped", whole, mapped);
    for (const bool machine_only : {false, true}) {
        std::vector<io::EdgeRecord> mapped_records;
        const Loaded mapped_by_records =
            load_by_records(file.path(), nodes, delimiter, 0, mapped_records, machine_only, true);
        if (!(whole == mapped_by_records) || records != mapped_records) {
            mismatch("read vs mapped, record by record", whole, mapped_by_records);
        }
    }

    const std::uint64_t fail_at = 1 + data[2] % 8;
    const Loaded broken = load(file.path(), nodes, delimiter, split, fail_at);
    if (g_reads.failed) {
        const std::string eio = io::os_error_message(EIO);
        if (broken.ok || broken.message != eio) mismatch("read error mid-file", broken, whole);
    } else if (!(broken == whole)) {
        mismatch("read error never reached", whole, broken);
    }

    if (whole.ok) {
        std::string canonical;
        for (const io::EdgeRecord& record : records) {
            canonical += std::to_string(record.source) + "," + std::to_string(record.target) + "\n";
        }
        const MemoryFile rewritten(canonical);
        const Loaded again = load(rewritten.path(), nodes, ',', 0);
        if (!(whole == again)) mismatch("canonical rewrite", whole, again);
    }
    return 0;
}
