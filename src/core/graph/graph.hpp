// The core directed graph: a fixed node count and one successor list per node, in
// insertion order. Plain data; no Python object ever reaches it.
//
// Ids are 64-bit at the interface. Inside, a graph whose ids all fit in 32 bits (at most
// 2^32 nodes, every graph an ordinary machine can hold) stores them in 32 bits, half the
// memory and half the bytes every scan reads; a larger one stores 64. The choice is made
// once, at construction, and code that walks the lists is written once, over Adjacency<Id>,
// and reached through `visit`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "../io/load_hooks.hpp"
#include "../outcome.hpp"
#include "adjacency.hpp"
#include "../node_id.hpp"

#ifndef TESSARIN_NARROW_MAX_SIZE
#define TESSARIN_NARROW_MAX_SIZE (std::uint64_t{1} << 32)
#endif

namespace tessarin {

// Graphs of at most this many nodes store 32-bit ids. A test build may lower it to run
// small graphs in the 64-bit layout.
inline constexpr std::uint64_t narrow_max_size = TESSARIN_NARROW_MAX_SIZE;
static_assert(narrow_max_size <= (std::uint64_t{1} << 32));

constexpr bool uses_narrow_ids(NodeId size) noexcept { return size <= narrow_max_size; }

// "Node with id {} does not fit in Graph of size {}."
std::string node_out_of_range_message(NodeId id, NodeId size);

class Graph {
public:
    using Narrow = Adjacency<std::uint32_t>;
    using Wide = Adjacency<std::uint64_t>;

    Graph() noexcept = default;

    // `size` empty successor lists. Faults with "capacity overflow" when the node table's
    // byte size does not fit in 64 bits; throws std::bad_alloc when it cannot be held.
    explicit Graph(NodeId size);

    // Every node has an edge to every other node, in increasing id order; no self-loops.
    static Graph fully_connected(NodeId size);

    // Loads an edge-list CSV file; all or nothing. The hooks' stop is asked whenever the
    // file makes the load wait and before every buffer of the file; when it answers true
    // the load stops and returns nothing (Interrupted). Waits for the file run between the
    // wait hooks. Defined with the reader.
    struct Interrupted {};
    static std::variant<Graph, Failure, Interrupted> from_csv(std::string_view path, NodeId size,
                                                             char delimiter,
                                                             const io::LoadHooks& hooks = {});

    // Runs f on the graph's lists, Adjacency<std::uint32_t> or Adjacency<std::uint64_t>.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), lists_);
    }
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit(std::forward<F>(f), lists_);
    }

    // Appends n2 to n1's successors when both ids are below the size. A std::bad_alloc
    // leaves the graph as it was.
    Status add_edge(NodeId n1, NodeId n2) {
        const NodeId larger = std::max(n1, n2);
        if (larger >= size()) return Failure{node_out_of_range_message(larger, size())};
        visit([&](auto& lists) {
            using Id = typename std::remove_reference_t<decltype(lists)>::IdType;
            lists.append(n1, static_cast<Id>(n2));
        });
        return Done{};
    }

    NodeId size() const noexcept {
        return visit([](const auto& lists) { return lists.size(); });
    }

    // A copy of every successor list, for tests and tools.
    std::vector<std::vector<NodeId>> lists() const;

private:
    std::variant<Narrow, Wide> lists_;
};

}  // namespace tessarin
