// add_edge, add_edges and the class method fully_connected.
#include "../../core/fault.hpp"
#include "../arguments.hpp"
#include "../results.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

constexpr FunctionDescription<2> kAddEdge{"ZiZirer.add_edge()", {{{"n1"}, {"n2"}}}};
constexpr FunctionDescription<1> kAddEdges{"ZiZirer.add_edges()", {{{"edges"}}}};
constexpr FunctionDescription<1> kFullyConnected{"ZiZirer.fully_connected()", {{{"size"}}}};

// Every failure inside the add_edges loop reaches the caller as one AttributeError.
[[noreturn]] void edge_loop_failure(std::string message) {
    throw PyErr::with_message(PyExc_AttributeError, std::move(message));
}

}  // namespace

PyRef add_edge(Graph& graph, PyObject* args, PyObject* kwargs) {
    auto [n1, n2] = bind(kAddEdge, args, kwargs);
    const NodeId source = to_node_id(n1.get());
    const NodeId target = to_node_id(n2.get());
    const Status added = graph.add_edge(source, target);
    if (!added.ok()) throw PyErr::with_message(PyExc_AttributeError, added.message());
    return none_result();
}

PyRef add_edges(Graph& graph, PyObject* args, PyObject* kwargs) {
    auto [edges] = bind(kAddEdges, args, kwargs);
    PyRef iterator = PyRef::steal(PyObject_GetIter(edges.get()));
    if (!iterator) throw_fetched();
    const iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    // Each item is released as soon as its edge is stored, so a lazily produced stream
    // of any length runs in constant memory beyond the graph.
    while (PyRef item = PyRef::steal(next(iterator.get()))) {
        std::pair<NodeId, NodeId> pair;
        try {
            pair = to_pair(item.get());
        } catch (PyErr& failed) {
            edge_loop_failure(std::move(failed).text());
        }
        const Status added = graph.add_edge(pair.first, pair.second);
        if (!added.ok()) edge_loop_failure(added.message());
    }
    // tp_iternext may end without setting StopIteration, or with it set.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            edge_loop_failure(PyErr::fetch().text());
        }
        PyErr_Clear();
    }
    return none_result();
}

PyRef fully_connected(PyObject* args, PyObject* kwargs) {
    auto [size] = bind(kFullyConnected, args, kwargs);
    return create_graph_result(Graph::fully_connected(to_node_id(size.get())));
}

}  // namespace tessarin::py
