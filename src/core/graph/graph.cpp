// Construction of core graphs (empty and complete) and the edge range message.
#include "graph.hpp"

#include <cassert>
#include <numeric>

#include "../fault.hpp"
#include "../memory.hpp"

namespace tessarin {

std::string node_out_of_range_message(NodeId id, NodeId size) {
    return "Node with id " + std::to_string(id) + " does not fit in Graph of size " +
           std::to_string(size) + ".";
}

namespace {

// Byte size of a node table of `size` entries; a size whose byte count overflows is a fault.
std::uint64_t node_table_bytes(NodeId size) {
    const auto bytes = checked_bytes(size, sizeof(Successors));
    if (!bytes) fault("capacity overflow");
    return *bytes;
}

}  // namespace

Graph::Graph(NodeId size) {
    require_allocatable(node_table_bytes(size));
    adjacency_.resize(size);
}

Graph Graph::fully_connected(NodeId size) {
    const std::uint64_t table_bytes = node_table_bytes(size);
    // All size × (size − 1) ids are known now: refuse at once what can never be held.
    const auto ids = size == 0 ? std::optional<std::uint64_t>{0} : checked_bytes(size, size - 1);
    const auto id_bytes = ids ? checked_bytes(*ids, sizeof(NodeId)) : std::nullopt;
    if (!id_bytes || *id_bytes > UINT64_MAX - table_bytes) throw std::bad_alloc();
    require_allocatable(table_bytes + *id_bytes);

    Graph graph(size);
    if (size < 2) return graph;
    // Every list is the id range with its own id cut out: two block copies per node.
    std::vector<NodeId> all(size);
    std::iota(all.begin(), all.end(), NodeId{0});
    for (NodeId i = 0; i < size; ++i) {
        Successors& successors = graph.adjacency_[i];
        successors.reserve(size - 1);
        successors.insert(successors.end(), all.begin(), all.begin() + i);
        successors.insert(successors.end(), all.begin() + i + 1, all.end());
    }
    return graph;
}

void Graph::append_fitting_edges(std::span<const Edge> edges) {
    // Two stages of prefetch: the list header far ahead, then (once the header is in
    // cache) the slot the append will write. A random append otherwise waits for both.
    constexpr std::size_t kHeaderAhead = 16;
    constexpr std::size_t kSlotAhead = 8;
    Successors* lists = adjacency_.data();
    const std::size_t count = edges.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kHeaderAhead < count) __builtin_prefetch(&lists[edges[i + kHeaderAhead].source], 1);
        if (i + kSlotAhead < count) {
            const Successors& upcoming = lists[edges[i + kSlotAhead].source];
            __builtin_prefetch(upcoming.data() + upcoming.size(), 1);
        }
        assert(edges[i].source < size() && edges[i].target < size());
        append(lists[edges[i].source], edges[i].target);
    }
}

}  // namespace tessarin
