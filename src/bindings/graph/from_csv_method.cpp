// The class method from_csv: a new Graph loaded from an edge-list file.
#include "../arguments.hpp"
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
    Outcome<Graph> loaded = Graph::from_csv(path, size, delimiter.front());
    if (!loaded.ok()) throw PyErr::with_message(PyExc_ValueError, loaded.message());
    return create_graph_result(std::move(loaded).value());
}

}  // namespace tessarin::py
