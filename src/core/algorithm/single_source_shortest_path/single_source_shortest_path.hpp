// Breadth-first hop distances from one source node.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../../graph/graph.hpp"
#include "../../mapped_array.hpp"
#include "../../memory.hpp"

namespace tessarin {

// The nodes reached and their hop counts, as two parallel arrays. The order carries no
// meaning: ascending ids when the search reached a large part of the graph (the order
// in which a consumer builds hash tables keyed by id fastest), else the order reached.
struct DistanceMap {
    std::vector<NodeId> nodes;
    std::vector<std::uint32_t> hops;
};

// The search's visited set: a bit per node id (a million nodes take 125 KiB, so the test
// made for every edge scanned stays in cache) and the hop count of each node reached. It is
// reused across searches, so that a search costs time in what it reaches, not in the
// graph's size: every bit is clear between searches, each search clearing the ones it set.
// Both arrays are mapped for the whole graph on the first search but never filled: their
// pages arrive zeroed from the system when first written, so memory is paid only for the
// pages that searches write, and those stay until the graph is freed.
class VisitedSet {
public:
    // Makes room for ids below `size`; throws std::bad_alloc, refusing up front a set the
    // process could never hold.
    void start(std::size_t size) {
        if (hops_.size() >= size) return;
        const std::size_t words = (size + 63) / 64;
        require_allocatable(words * sizeof(std::uint64_t) + size * sizeof(std::uint32_t));
        // The bits first: a failure leaves hops_ short, and the next search tries again.
        bits_.resize(words);
        hops_.resize(size);
    }
    std::uint64_t* bits() noexcept { return bits_.data(); }
    std::uint32_t* hops() noexcept { return hops_.data(); }

private:
    MappedArray<std::uint64_t> bits_;
    MappedArray<std::uint32_t> hops_;  // valid where the bit is set
};

// Every node whose shortest directed path from `source` has at most `cutoff` edges
// (every reachable node without a cutoff), with that path's length.
//
// `visited` is the caller's, used by one search at a time and kept between searches.
// A cutoff of 0 answers {source: 0} for any source; otherwise a source outside the
// graph is a fault.
// Time O(reached nodes + their out-edges), the first search of a graph included: it maps
// `visited` for the graph's nodes (4.125 bytes of address space per node) but fills
// nothing. Memory: 12 bytes per reached node (the result), plus the pages of `visited`
// that hold the reached nodes' bits and hop counts and that no earlier search wrote (a
// 4 KiB page holds the hop counts of 1,024 consecutive ids, the bits of 32,768): at most
// 4.125 bytes per node of the graph in all, kept until the graph is freed.
DistanceMap single_source_shortest_path_length(const Graph& graph, NodeId source,
                                               std::optional<std::uint32_t> cutoff,
                                               VisitedSet& visited);

// The same over lists of either id width.
template <class Id>
DistanceMap single_source_shortest_path_length(const Adjacency<Id>& lists, NodeId source,
                                               std::optional<std::uint32_t> cutoff,
                                               VisitedSet& visited);

}  // namespace tessarin
