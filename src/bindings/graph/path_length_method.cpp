// single_source_shortest_path_length: hop distances from one node as a new dict.
#include <optional>

#include "../arguments.hpp"
#include "../results.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

constexpr FunctionDescription<2> kShortestPathLength{
    "ZiZirer.single_source_shortest_path_length()", {{{"source"}, {"cutoff", true}}}};

// One search runs at a time in the process: every call holds the interpreter lock and
// the search runs no Python code. Kept for the process, so repeated searches of a large
// graph do not pay for a visited set of its size each time.
VisitedSet visited;

}  // namespace

PyRef single_source_shortest_path_length(const Graph& graph, PyObject* args, PyObject* kwargs) {
    auto [source_arg, cutoff_arg] = bind(kShortestPathLength, args, kwargs);
    const NodeId source = to_node_id(source_arg.get());
    std::optional<std::uint32_t> cutoff;
    if (cutoff_arg && cutoff_arg.get() != Py_None) cutoff = to_bound(cutoff_arg.get());
    return distance_map_result(
        tessarin::single_source_shortest_path_length(graph, source, cutoff, visited));
}

}  // namespace tessarin::py
