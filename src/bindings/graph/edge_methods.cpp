// add_edge, add_edges and the class method fully_connected.
#include <array>
#include <span>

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

// One item of add_edges, converted and stored before the next one is drawn.
void add_item_edge(Graph& graph, PyObject* item) {
    std::pair<NodeId, NodeId> pair;
    try {
        pair = to_pair(item);
    } catch (PyErr& failed) {
        edge_loop_failure(std::move(failed).text());
    }
    const Status added = graph.add_edge(pair.first, pair.second);
    if (!added.ok()) edge_loop_failure(added.message());
}

// An exact tuple of two exact ints that fit the graph: decoding it runs no Python code
// and cannot fail, so it can be decoded ahead of storing.
bool decode_plain_item(PyObject* item, NodeId size, Edge& edge) {
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* source = PyTuple_GET_ITEM(item, 0);
    PyObject* target = PyTuple_GET_ITEM(item, 1);
    if (!PyLong_CheckExact(source) || !PyLong_CheckExact(target)) return false;
    // A negative or too large id is left to the general path, which reports it.
    const auto decode = [](PyObject* id, NodeId& value) {
        value = PyLong_AsUnsignedLongLong(id);
        if (value == static_cast<NodeId>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    };
    return decode(source, edge.source) && decode(target, edge.target) && edge.source < size &&
           edge.target < size;
}

// add_edges over an exact list or tuple. Runs of plain items are decoded into a batch
// first and then stored together, so that the graph can overlap the memory accesses of
// consecutive appends; nothing observable happens in between, so this stores exactly
// what the item-by-item path would, and fails at the same item. Any other item goes
// through the item-by-item path.
void add_sequence_edges(Graph& graph, PyObject* sequence) {
    std::array<Edge, 256> batch;
    Py_ssize_t next = 0;
    // The length is read afresh each round: Python code run by an item's conversion
    // may have changed the list.
    while (next < PySequence_Fast_GET_SIZE(sequence)) {
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(sequence);
        std::size_t batched = 0;
        while (batched < batch.size() && next < length &&
               decode_plain_item(PySequence_Fast_GET_ITEM(sequence, next), graph.size(),
                                 batch[batched])) {
            ++batched;
            ++next;
        }
        graph.append_fitting_edges(std::span(batch.data(), batched));
        if (batched < batch.size() && next < length) {
            PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(sequence, next++));
            add_item_edge(graph, item.get());
        }
    }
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
    if (PyList_CheckExact(edges.get()) || PyTuple_CheckExact(edges.get())) {
        add_sequence_edges(graph, edges.get());
        return none_result();
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(edges.get()));
    if (!iterator) throw_fetched();
    const iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    // Each item is released as soon as its edge is stored, so a lazily produced stream
    // of any length runs in constant memory beyond the graph.
    while (PyRef item = PyRef::steal(next(iterator.get()))) add_item_edge(graph, item.get());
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
