// Construction of core graphs (empty and complete), the layout choice and the edge range
// message.
#include "graph.hpp"

#include <new>

#include "../fault.hpp"
#include "../memory.hpp"

namespace tessarin {

std::string node_out_of_range_message(NodeId id, NodeId size) {
    return "Node with id " + std::to_string(id) + " does not fit in Graph of size " +
           std::to_string(size) + ".";
}

namespace {

// Byte size of a node table of `size` entries; a size whose byte count overflows is a fault.
template <class Lists>
std::uint64_t node_table_bytes(NodeId size) {
    const auto bytes = checked_product(size, sizeof(typename Lists::Head));
    if (!bytes) fault("capacity overflow");
    return *bytes;
}

template <class Lists>
Lists empty_lists(NodeId size) {
    require_allocatable(node_table_bytes<Lists>(size));
    return Lists(size);
}

template <class Lists>
Lists complete_lists(NodeId size) {
    const std::uint64_t table_bytes = node_table_bytes<Lists>(size);
    // All size × (size − 1) ids are known now: refuse at once what can never be held.
    const auto ids = size == 0 ? std::optional<std::uint64_t>{0} : checked_product(size, size - 1);
    const auto id_bytes =
        ids ? checked_product(*ids, sizeof(typename Lists::IdType)) : std::nullopt;
    if (!id_bytes || *id_bytes > UINT64_MAX - table_bytes || *ids > Lists::Head::max_begin) {
        throw std::bad_alloc();
    }
    require_allocatable(table_bytes + *id_bytes);
    return Lists::complete(size);
}

}  // namespace

Graph::Graph(NodeId size) {
    if (uses_narrow_ids(size)) {
        lists_.emplace<Narrow>(empty_lists<Narrow>(size));
    } else {
        lists_.emplace<Wide>(empty_lists<Wide>(size));
    }
}

Graph Graph::fully_connected(NodeId size) {
    Graph graph;
    if (uses_narrow_ids(size)) {
        graph.lists_.emplace<Narrow>(complete_lists<Narrow>(size));
    } else {
        graph.lists_.emplace<Wide>(complete_lists<Wide>(size));
    }
    return graph;
}

std::vector<std::vector<NodeId>> Graph::lists() const {
    return visit([](const auto& adjacency) {
        std::vector<std::vector<NodeId>> copy(adjacency.size());
        for (NodeId node = 0; node < adjacency.size(); ++node) {
            const auto successors = adjacency.successors(node);
            copy[node].assign(successors.begin(), successors.end());
        }
        return copy;
    });
}

}  // namespace tessarin
