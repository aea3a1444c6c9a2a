// Graph::from_csv: a graph of a given size from an edge-list file, all or nothing.
//
// Read before changing: how time and memory are spent. Records go first into an edge buffer
// of compact pairs (4-byte ids whenever the size allows), grouped by source-id range into at
// most 2^12 buckets of at least 2^12 nodes. This buffer is the only thing besides the graph
// that grows with the file, and nothing touches the graph until the whole file has loaded:
// that is what makes a failure leave nothing behind, and what lets a pipe be read once. Then
// bucket by bucket: count its nodes' out-degrees, allocate each list once at its exact size,
// append the bucket's edges in file order, and give the bucket's memory back. While a bucket
// is filled, its slice of the node table and the tails of its lists stay in cache; appending
// in file order straight into per-node vectors instead reallocates at random across a table
// far larger than the cache, several times slower. The buffer shrinks as the lists grow, so
// the peak is about the finished graph plus one bucket.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../io/edge_list_reader.hpp"
#include "../memory.hpp"
#include "graph.hpp"

namespace tessarin {

namespace {

template <class Id>
struct EdgePair {
    Id source;
    Id target;
};

// Edges grouped by source-id range, each group a list of chunks mapped straight from the
// system. An unmapped chunk leaves the process at once; a freed malloc block of this size may
// stay in the heap (glibc raises its mmap threshold after such a free) and keep the peak up
// for this and every later load. A group's chunks grow from 64 KiB to 256 KiB, and there are
// at most 2^12 groups, so that a sparse load on a huge graph maps little and few regions.
template <class Id>
class EdgeBuckets {
public:
    // `other_bytes`: what the load holds besides the buffer, for the up-front refusal.
    EdgeBuckets(NodeId size, std::uint64_t other_bytes)
        : shift_(bucket_shift_for(size)),
          buckets_(size == 0 ? 0 : ((size - 1) >> shift_) + 1),
          other_bytes_(other_bytes) {}
    EdgeBuckets(const EdgeBuckets&) = delete;
    EdgeBuckets& operator=(const EdgeBuckets&) = delete;
    ~EdgeBuckets() {
        for (std::size_t b = 0; b < buckets_.size(); ++b) release(b);
    }

    void push(Id source, Id target) {
        Bucket& bucket = buckets_[source >> shift_];
        if (bucket.cursor == bucket.limit) add_chunk(bucket);
        *bucket.cursor++ = {source, target};
        ++edges_;
    }

    std::uint64_t size() const noexcept { return edges_; }
    std::size_t bucket_count() const noexcept { return buckets_.size(); }
    unsigned bucket_shift() const noexcept { return shift_; }

    // Calls f on every edge of bucket b in the order pushed.
    template <class F>
    void for_each(std::size_t b, F&& f) const {
        const Bucket& bucket = buckets_[b];
        for (std::size_t c = 0; c < bucket.chunks.size(); ++c) {
            const EdgePair<Id>* edge = bucket.chunks[c];
            const EdgePair<Id>* end =
                c + 1 == bucket.chunks.size() ? bucket.cursor : edge + chunk_edges(c);
            for (; edge != end; ++edge) f(*edge);
        }
    }

    void release(std::size_t b) noexcept {
        Bucket& bucket = buckets_[b];
        for (std::size_t c = 0; c < bucket.chunks.size(); ++c) {
            ::munmap(bucket.chunks[c], chunk_bytes(c));
            mapped_bytes_ -= chunk_bytes(c);
        }
        bucket.chunks.clear();
        bucket.chunks.shrink_to_fit();
        bucket.cursor = bucket.limit = nullptr;
    }

private:
    static constexpr unsigned min_bucket_shift = 12;
    static constexpr unsigned max_bucket_count_log2 = 12;
    static constexpr std::size_t first_chunk_bytes = std::size_t{1} << 16;
    static constexpr unsigned chunk_doublings = 2;  // 64 KiB → 256 KiB

    struct Bucket {
        std::vector<EdgePair<Id>*> chunks;
        EdgePair<Id>* cursor = nullptr;  // next free pair of the last chunk
        EdgePair<Id>* limit = nullptr;
    };

    static unsigned bucket_shift_for(NodeId size) noexcept {
        const auto bits = static_cast<unsigned>(std::bit_width(size));
        const unsigned spread = bits > max_bucket_count_log2 ? bits - max_bucket_count_log2 : 0;
        return std::max(min_bucket_shift, spread);
    }
    static std::size_t chunk_bytes(std::size_t c) noexcept {
        return first_chunk_bytes << std::min<std::size_t>(c, chunk_doublings);
    }
    static std::size_t chunk_edges(std::size_t c) noexcept {
        return chunk_bytes(c) / sizeof(EdgePair<Id>);
    }

    void add_chunk(Bucket& bucket) {
        const std::size_t c = bucket.chunks.size();
        const std::size_t bytes = chunk_bytes(c);
        require_allocatable(other_bytes_ + mapped_bytes_ + bytes);
        // Room first, so that the mapping is never lost to a failing push_back.
        if (c == bucket.chunks.capacity()) bucket.chunks.reserve(2 * c + 4);
        void* chunk = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (chunk == MAP_FAILED) throw std::bad_alloc();
        mapped_bytes_ += bytes;
        bucket.chunks.push_back(static_cast<EdgePair<Id>*>(chunk));
        bucket.cursor = bucket.chunks.back();
        bucket.limit = bucket.cursor + chunk_edges(c);
    }

    unsigned shift_;
    std::vector<Bucket> buckets_;
    std::uint64_t other_bytes_;
    std::uint64_t mapped_bytes_ = 0;
    std::uint64_t edges_ = 0;
};

// Sizes every list of each bucket exactly, fills it in file order, and frees the bucket.
template <class Id>
void place_edges(AdjacencyList& adjacency, EdgeBuckets<Id>& edges) {
    const NodeId size = adjacency.size();
    const NodeId bucket_nodes = NodeId{1} << edges.bucket_shift();
    std::vector<std::uint64_t> degree(std::min(size, bucket_nodes));
    for (std::size_t b = 0; b < edges.bucket_count(); ++b) {
        const NodeId base = NodeId{b} << edges.bucket_shift();
        const NodeId nodes = std::min(size - base, bucket_nodes);
        std::fill_n(degree.begin(), nodes, 0);
        edges.for_each(b, [&](const EdgePair<Id>& edge) { ++degree[edge.source - base]; });
        for (NodeId i = 0; i < nodes; ++i) {
            if (degree[i] != 0) adjacency[base + i].reserve(degree[i]);
        }
        edges.for_each(b, [&](const EdgePair<Id>& edge) {
            adjacency[edge.source].push_back(edge.target);
        });
        edges.release(b);
    }
}

// Fills `adjacency` (size empty lists) from the file, or returns the failure's message and
// leaves `adjacency` untouched.
template <class Id>
std::optional<std::string> load(AdjacencyList& adjacency, std::string_view path,
                                 char delimiter) {
    const NodeId size = adjacency.size();
    const std::uint64_t table_bytes = size * std::uint64_t{sizeof(Successors)};
    EdgeBuckets<Id> edges(size, table_bytes);
    {
        auto opened = io::read_edge_list_csv(path, delimiter);
        if (!opened.ok()) return opened.message();
        io::EdgeRecordReader reader = std::move(opened).value();
        for (;;) {
            const io::NextRecord next = reader.next();
            if (const auto* edge = std::get_if<io::EdgeRecord>(&next)) {
                const NodeId larger = std::max(edge->source, edge->target);
                if (larger >= size) return node_out_of_range_message(larger, size);
                edges.push(static_cast<Id>(edge->source), static_cast<Id>(edge->target));
            } else if (const auto* error = std::get_if<io::EdgeListError>(&next)) {
                return error->message();
            } else {
                break;
            }
        }
    }  // the reader closes the file here, before the lists are built
    // The finished graph must fit, whatever the order of filling.
    require_allocatable(table_bytes + edges.size() * sizeof(NodeId));
    place_edges(adjacency, edges);
    return std::nullopt;
}

}  // namespace

Outcome<Graph> Graph::from_csv(std::string_view path, NodeId size, char delimiter) {
    Graph graph(size);  // "capacity overflow" or std::bad_alloc before the file is opened
    const std::optional<std::string> failure =
        size <= (NodeId{1} << 32) ? load<std::uint32_t>(graph.adjacency_, path, delimiter)
                                  : load<std::uint64_t>(graph.adjacency_, path, delimiter);
    if (failure) return Failure{*failure};
    return graph;
}

}  // namespace tessarin
