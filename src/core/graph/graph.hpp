// The core directed graph: a fixed node count and one successor vector per node,
// in insertion order. Plain data; no Python object ever reaches it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../outcome.hpp"

namespace tessarin {

using NodeId = std::uint64_t;
using Successors = std::vector<NodeId>;
using AdjacencyList = std::vector<Successors>;

struct Edge {
    NodeId source;
    NodeId target;
};

// "Node with id {} does not fit in Graph of size {}."
std::string node_out_of_range_message(NodeId id, NodeId size);

class Graph {
public:
    Graph() noexcept = default;

    // `size` empty successor lists. Faults with "capacity overflow" when the node table's
    // byte size does not fit in 64 bits; throws std::bad_alloc when it cannot be held.
    explicit Graph(NodeId size);

    // Every node has an edge to every other node, in increasing id order; no self-loops.
    static Graph fully_connected(NodeId size);

    // Loads an edge-list CSV file; all or nothing. Defined with the reader's user.
    static Outcome<Graph> from_csv(std::string_view path, NodeId size, char delimiter);

    // Appends n2 to n1's successors when both ids are below the size. A std::bad_alloc
    // from the append leaves the graph as it was.
    Status add_edge(NodeId n1, NodeId n2) {
        const NodeId larger = std::max(n1, n2);
        if (larger >= size()) return Failure{node_out_of_range_message(larger, size())};
        append(adjacency_[n1], n2);
        return Done{};
    }

    // Stores edges whose ids are all below the size, in order. Consecutive appends go to
    // unrelated nodes, so their memory accesses are overlapped. A std::bad_alloc leaves
    // exactly a prefix of `edges` stored.
    void append_fitting_edges(std::span<const Edge> edges);

    NodeId size() const noexcept { return adjacency_.size(); }
    const AdjacencyList& adjacency() const noexcept { return adjacency_; }

private:
    // Skipping the 1- and 2-slot stages of growth saves two reallocations of most lists.
    static void append(Successors& successors, NodeId target) {
        if (successors.size() == successors.capacity()) {
            successors.reserve(std::max<std::size_t>(4, 2 * successors.capacity()));
        }
        successors.push_back(target);
    }

    AdjacencyList adjacency_;
};

}  // namespace tessarin
