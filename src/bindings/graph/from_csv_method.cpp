// The class method from_csv: a new Graph loaded from an edge-list file.
#include "../arguments.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

constexpr FunctionDescription<3> kFromCsv{"ZiZirer.from_csv()",
                                          {{{"path"}, {"size"}, {"delimiter"}}}};

// Asked by the load whenever a read is interrupted and at every refill: runs the Python
// handlers of signals that arrived (Ctrl-C's raises KeyboardInterrupt) with the interpreter
// lock held, as the load holds it throughout. True when a handler raised: the load stops,
// and the exception is left pending for from_csv to raise.
bool signal_handler_raised(void*) { return PyErr_CheckSignals() != 0; }

}  // namespace

PyRef from_csv(PyObject* args, PyObject* kwargs) {
    auto [path_arg, size_arg, delimiter_arg] = bind(kFromCsv, args, kwargs);
    const std::string_view path = to_utf8(path_arg.get());
    const NodeId size = to_node_id(size_arg.get());
    const std::string_view delimiter = to_utf8(delimiter_arg.get());
    if (delimiter.size() != 1) {
        throw PyErr::with_message(PyExc_AttributeError,
                                  "Invalid delimiter: " + std::string(delimiter) +
                                      ". Delimiter must be a single ASCII-character.");
    }
    auto loaded = Graph::from_csv(path, size, delimiter.front(), signal_handler_raised, nullptr);
    if (auto* failure = std::get_if<Failure>(&loaded)) {
        throw PyErr::with_message(PyExc_ValueError, std::move(failure->message));
    }
    if (std::holds_alternative<Graph::Interrupted>(loaded)) throw_fetched();
    return create_graph_result(std::move(std::get<Graph>(loaded)));
}

}  // namespace tessarin::py
