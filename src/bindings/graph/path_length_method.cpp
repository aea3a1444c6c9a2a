// single_source_shortest_path_length: hop distances from one node as a new dict.
#include <optional>

#include "../arguments.hpp"
#include "../results.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

// The true flag marks cutoff as optional, so bind leaves cutoff_arg empty when the caller does not
// pass it.
constexpr FunctionDescription<2> kShortestPathLength{
    "ZiZirer.single_source_shortest_path_length()", {{{"source"}, {"cutoff", true}}}};

}  // namespace

PyRef single_source_shortest_path_length(const ZiZirer& self, PyObject* args,
                                         PyObject* kwargs) {
    auto [source_arg, cutoff_arg] = bind(kShortestPathLength, args, kwargs);
    const NodeId source = to_node_id(source_arg.get());
    std::optional<std::uint32_t> cutoff;
    // An absent cutoff and an explicit None both mean no bound, so the search returns every node
    // reachable from source.
    if (cutoff_arg && cutoff_arg.get() != Py_None) cutoff = to_bound(cutoff_arg.get());
    // self.visited is this graph's reused visited set; the search leaves every bit it set cleared
    // again.
    return distance_map_result(
        tessarin::single_source_shortest_path_length(self.graph, source, cutoff, self.visited));
}

}  // namespace tessarin::py
