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

// Every node whose shortest directed path from `source` has at most `cutoff` edges
// (every reachable node without a cutoff), with that path's length.
//
// The visited set is a per-thread array indexed by node id and reused across calls:
// a call costs time in the nodes and edges it reaches, not in the graph's size (once
// the array has grown to it). A cutoff of 0 answers {source: 0} for any source;
// otherwise a source outside the graph is a fault.
// Time O(reached nodes + their out-edges); memory 8 bytes per node (the visited set,
// kept for later calls) plus 12 bytes per reached node (the result).
DistanceMap single_source_shortest_path_length(const Graph& graph, NodeId source,
                                               std::optional<std::uint32_t> cutoff);

}  // namespace tessarin
