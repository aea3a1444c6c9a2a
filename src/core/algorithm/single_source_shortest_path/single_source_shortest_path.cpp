// Level-by-level breadth-first search with a reusable stamped visited set.
#include "single_source_shortest_path.hpp"

#include <algorithm>
#include <string>

#include "../../fault.hpp"

namespace tessarin {

namespace {

// seen[v] == epoch marks v as reached by the current search. Bumping the epoch clears
// the whole set in O(1); only a wrap-around of the counter costs a real clear.
struct VisitedSet {
    std::vector<std::uint32_t> seen;
    std::uint32_t epoch = 0;

    void start(std::size_t size) {
        if (seen.size() < size) seen.resize(size, 0);
        if (++epoch == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            epoch = 1;
        }
    }
    // True the first time v is offered in this search.
    bool insert(NodeId v) {
        if (seen[v] == epoch) return false;
        seen[v] = epoch;
        return true;
    }
};

thread_local VisitedSet visited;

}  // namespace

DistanceMap single_source_shortest_path_length(const Graph& graph, NodeId source,
                                               std::optional<std::uint32_t> cutoff) {
    DistanceMap reached;
    reached.nodes.push_back(source);
    reached.hops.push_back(0);
    if (cutoff == 0u) return reached;  // nothing is within 0 hops but the source itself

    const AdjacencyList& adjacency = graph.adjacency();
    if (source >= adjacency.size()) {
        fault("index out of bounds: the len is " + std::to_string(adjacency.size()) +
              " but the index is " + std::to_string(source));
    }
    visited.start(adjacency.size());
    visited.insert(source);

    // The result arrays are the queue: nodes[head] is the next node to expand.
    for (std::size_t head = 0; head < reached.nodes.size(); ++head) {
        const std::uint32_t next_hops = reached.hops[head] + 1;
        // Everything still queued is at least this far, so nothing more fits the bound.
        if (cutoff && next_hops > *cutoff) break;
        for (const NodeId v : adjacency[reached.nodes[head]]) {
            if (visited.insert(v)) {
                reached.nodes.push_back(v);
                reached.hops.push_back(next_hops);
            }
        }
    }
    return reached;
}

}  // namespace tessarin
