// Breadth-first hop distances from one source node.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../../graph/graph.hpp"

namespace tessarin {

// The nodes reached and their hop counts, as two parallel arrays. Order carries no
// meaning; nodes come in the order the search reached them (so hops never decrease).
struct DistanceMap {
    std::vector<NodeId> nodes;
    std::vector<std::uint32_t> hops;
};

// Every node whose shortest directed path from `source` has at most `cutoff` edges
// (every reachable node without a cutoff), with that path's length.
//
// The visited set is a per-thread array of stamps indexed by node id, reused across
// calls: one call costs time in the nodes and edges it reaches, never in the graph's
// size (after the first call on a graph of that size). A cutoff of 0 answers
// {source: 0} for any source; otherwise a source outside the graph is a fault.
// Time O(reached nodes + their out-edges); memory 4 bytes per node (the stamps, kept)
// plus 12 bytes per reached node (the result).
DistanceMap single_source_shortest_path_length(const Graph& graph, NodeId source,
                                               std::optional<std::uint32_t> cutoff);

}  // namespace tessarin
