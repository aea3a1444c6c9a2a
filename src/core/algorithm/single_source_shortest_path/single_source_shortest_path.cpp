// Breadth-first search over the adjacency lists with a reusable stamped visited set.
#include "single_source_shortest_path.hpp"

#include <algorithm>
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
    VisitedSet::Visit* const visits = visited.data();
    const std::uint32_t epoch = visited.epoch();
    const Head* const heads = adjacency.heads();
    const Id* const ids = adjacency.ids();
    visits[source] = VisitedSet::Visit{epoch, 0};

    // The node array is the queue: nodes[head] is the next node to expand, and hops
    // never decrease along it.
    std::vector<NodeId>& queue = reached.nodes;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        const std::uint32_t next_hops = visits[queue[next]].hops + 1;
        // Everything still queued is at least this far, so nothing more fits the bound.
        if (cutoff && next_hops > *cutoff) break;
        // Random graphs make every list record and list a cache miss: fetch them early.
        if (next + 8 < queue.size()) __builtin_prefetch(&heads[queue[next + 8]]);
        if (next + 4 < queue.size()) __builtin_prefetch(ids + heads[queue[next + 4]].begin());
        const Head& head = heads[queue[next]];
        const Id* list = ids + head.begin();
        const Id* const end = list + head.size();
        for (; list != end; ++list) {
            const Id v = *list;
            if (visits[v].epoch != epoch) {
                visits[v] = VisitedSet::Visit{epoch, next_hops};
                queue.push_back(v);
            }
        }
    }

    const std::size_t count = queue.size();
    reached.hops.resize(count);
    if (count >= size / dense_share) {
        std::size_t out = 0;
        for (NodeId v = 0; v < size; ++v) {
            if (visits[v].epoch == epoch) {
                queue[out] = v;
                reached.hops[out] = visits[v].hops;
                ++out;
            }
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) reached.hops[i] = visits[queue[i]].hops;
    }
    return reached;
}

void VisitedSet::start(std::size_t size) {
    if (visits_.size() < size) visits_.resize(size, Visit{0, 0});
    if (++epoch_ == 0) {
        std::fill(visits_.begin(), visits_.end(), Visit{0, 0});
        epoch_ = 1;
    }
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
