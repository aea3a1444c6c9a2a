// Breadth-first hop distances from one source node.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../../graph/graph.hpp"

namespace tessarin {

// The nodes reached and their hop counts, as two parallel arrays. The order carries no
// meaning: ascending ids when the search reached a large part of the graph (the order
// in which a consumer builds hash tables keyed by id fastest), else the order reached.
struct DistanceMap {
    std::vector<NodeId> nodes;
    std::vector<std::uint32_t> hops;
};

// The search's visited set: one entry per node id, reused across searches so that a
// search costs time in what it reaches, not in the graph's size. Bumping the epoch
// empties it in O(1); only a wrap-around of the counter costs a real clear.
class VisitedSet {
public:
    struct Visit {
        std::uint32_t epoch;  // equal to the set's epoch: reached by the current search
        std::uint32_t hops;
    };

    // Empties the set and makes room for ids below `size`.
    void start(std::size_t size);
    Visit* data() noexcept { return visits_.data(); }
    std::uint32_t epoch() const noexcept { return epoch_; }

private:
    std::vector<Visit> visits_;
    std::uint32_t epoch_ = 0;
};

// Every node whose shortest directed path from `source` has at most `cutoff` edges
// (every reachable node without a cutoff), with that path's length.
//
// `visited` is the caller's, used by one search at a time and kept between searches.
// A cutoff of 0 answers {source: 0} for any source; otherwise a source outside the
// graph is a fault.
// Time O(reached nodes + their out-edges), once `visited` has grown to the graph;
// memory 8 bytes per node (in `visited`) plus 12 bytes per reached node (the result).
DistanceMap single_source_shortest_path_length(const Graph& graph, NodeId source,
                                               std::optional<std::uint32_t> cutoff,
                                               VisitedSet& visited);

// The same over lists of either id width.
template <class Id>
DistanceMap single_source_shortest_path_length(const Adjacency<Id>& lists, NodeId source,
                                               std::optional<std::uint32_t> cutoff,
                                               VisitedSet& visited);

}  // namespace tessarin
