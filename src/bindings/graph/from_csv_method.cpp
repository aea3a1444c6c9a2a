// The class method from_csv: a new Graph loaded from an edge-list file.
#include "../arguments.hpp"
#include "load_hooks.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

constexpr FunctionDescription<3> kFromCsv{"ZiZirer.from_csv()",
                                          {{{"path"}, {"size"}, {"delimiter"}}}};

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
    // The lock is released while the file keeps the load waiting, and only then: parsing
    // holds it, and a regular file never waits.
    auto loaded = Graph::from_csv(path, size, delimiter.front(), interpreter_load_hooks());
    if (auto* failure = std::get_if<Failure>(&loaded)) {
        throw PyErr::with_message(PyExc_ValueError, std::move(failure->message));
    }
    // A signal handler raised; its exception is pending.
    if (std::holds_alternative<Graph::Interrupted>(loaded)) throw_fetched();
    return create_graph_result(std::move(std::get<Graph>(loaded)));
}

}  // namespace tessarin::py
