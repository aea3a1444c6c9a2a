// Breadth-first search over the adjacency lists with a reusable visited bitmap.
#include "single_source_shortest_path.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "../../fault.hpp"

namespace tessarin {

namespace {

// Reached nodes beyond this share of the graph are handed out in ascending id order,
// found by one scan of the visited set: cheaper for the consumer than reached order.
constexpr std::size_t dense_share = 16;

}  // namespace

template <class Id>
DistanceMap single_source_shortest_path_length(const Adjacency<Id>& adjacency, NodeId source,
                                               std::optional<std::uint32_t> cutoff,
                                               VisitedSet& visited) {
    using Head = typename Adjacency<Id>::Head;
    DistanceMap reached;
    reached.nodes.push_back(source);
    reached.hops.push_back(0);
    if (cutoff == 0u) return reached;  // nothing is within 0 hops but the source itself

    const std::size_t size = adjacency.size();
    if (source >= size) {
        fault("index out of bounds: the len is " + std::to_string(size) +
              " but the index is " + std::to_string(source));
    }
    visited.start(size);
    std::uint64_t* const bits = visited.bits();
    std::uint32_t* const hops = visited.hops();
    const Head* const heads = adjacency.heads();
    const Id* const ids = adjacency.ids();

    // The node array is the queue: nodes[next] is the next node to expand, and hops never
    // decrease along it. A node is queued before its bit is set, so the queue always
    // holds every node whose bit is set: clearing them is the queue's walk, which also
    // happens if the queue cannot grow.
    std::vector<NodeId>& queue = reached.nodes;
    const auto clear_reached = [&]() noexcept {
        for (const NodeId v : queue) bits[v / 64] &= ~(std::uint64_t{1} << (v % 64));
    };
    bits[source / 64] |= std::uint64_t{1} << (source % 64);
    hops[source] = 0;
    try {
        std::uint32_t level = 0;
        std::size_t level_end = 1;  // the queue's first node one level further
        for (std::size_t next = 0; next < queue.size(); ++next) {
            if (next == level_end) {
                ++level;
                level_end = queue.size();
            }
            const std::uint32_t next_hops = level + 1;
            // Everything still queued is at least this far, so nothing more fits the bound.
            if (cutoff && next_hops > *cutoff) break;
            // Random graphs make every list record and list a cache miss: fetch them early,
            // the record far enough ahead to be in cache when its list is fetched.
            if (next + 16 < queue.size()) __builtin_prefetch(&heads[queue[next + 16]]);
            if (next + 8 < queue.size()) __builtin_prefetch(ids + heads[queue[next + 8]].begin());
            const NodeId u = queue[next];
            const Head& head = heads[u];
            const Id* list = ids + head.begin();
            const Id* const end = list + adjacency.length(u, head);
            for (; list != end; ++list) {
                const Id v = *list;
                std::uint64_t& word = bits[v / 64];
                const std::uint64_t bit = std::uint64_t{1} << (v % 64);
                if ((word & bit) == 0) {
                    queue.push_back(v);
                    word |= bit;
                    hops[v] = next_hops;
                }
            }
        }
        reached.hops.resize(queue.size());
    } catch (...) {
        clear_reached();
        throw;
    }

    const std::size_t count = queue.size();
    if (count >= size / dense_share) {
        // One scan of the bits, clearing the words that have any: a page of the set that no
        // search wrote is only read, and costs no memory.
        std::size_t out = 0;
        for (std::size_t w = 0; w < (size + 63) / 64; ++w) {
            std::uint64_t word = bits[w];
            if (word == 0) continue;
            bits[w] = 0;
            for (; word != 0; word &= word - 1) {
                const NodeId v = w * 64 + static_cast<NodeId>(std::countr_zero(word));
                queue[out] = v;
                reached.hops[out] = hops[v];
                ++out;
            }
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) reached.hops[i] = hops[queue[i]];
        clear_reached();
    }
    return reached;
}

DistanceMap single_source_shortest_path_length(const Graph& graph, NodeId source,
                                               std::optional<std::uint32_t> cutoff,
                                               VisitedSet& visited) {
    return graph.visit([&](const auto& lists) {
        return single_source_shortest_path_length(lists, source, cutoff, visited);
    });
}

template DistanceMap single_source_shortest_path_length(const Adjacency<std::uint32_t>&, NodeId,
                                                        std::optional<std::uint32_t>,
                                                        VisitedSet&);
template DistanceMap single_source_shortest_path_length(const Adjacency<std::uint64_t>&, NodeId,
                                                        std::optional<std::uint32_t>,
                                                        VisitedSet&);

}  // namespace tessarin
