// add_edge, add_edges and the class method fully_connected.
//
// Read before changing: what add_edges may keep across Python code. Converting an item
// that is not plain, drawing the next item from an iterator, creating an exception and
// releasing an item can all run Python code (an __index__, a generator body, a finalizer
// started by a garbage collection), which may change a list being consumed. So nothing
// read from the list (its length, its item array, a borrowed item) outlives such a call:
// a non-plain item is held by its own reference while it is converted, and the list is
// read afresh after it. Only the plain check runs between reading the list and using what
// it read, and it neither runs Python code nor sets an error.
#include <algorithm>
#include <utility>

#include "../../core/fault.hpp"
#include "../../core/graph/edge_appender.hpp"
#include "../arguments.hpp"
#include "../results.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

constexpr FunctionDescription<2> kAddEdge{"ZiZirer.add_edge()", {{{"n1"}, {"n2"}}}};
constexpr FunctionDescription<1> kAddEdges{"ZiZirer.add_edges()", {{{"edges"}}}};
constexpr FunctionDescription<1> kFullyConnected{"ZiZirer.fully_connected()", {{{"size"}}}};

// Every ordinary failure inside the add_edges loop reaches the caller as one AttributeError.
[[noreturn]] void edge_loop_failure(std::string message) {
    throw PyErr::with_message(PyExc_AttributeError, std::move(message));
}

// An exception raised inside the loop: an Exception becomes the AttributeError carrying its
// text; any other (Ctrl-C's KeyboardInterrupt, sys.exit()'s SystemExit) leaves add_edges as
// it was raised, so that no `except Exception` around the call can swallow it.
[[noreturn]] void edge_loop_exception(PyErr&& raised) {
    if (!raised.is_ordinary()) throw std::move(raised);
    edge_loop_failure(std::move(raised).text());
}

// An exact int from 0 to 2^63 − 1, read without running Python code or setting an error.
// Small ints (before 3.12, one or two internal digits: every id below 2^60; from 3.12, the
// compact ones, below 2^30) are read from the object itself; the rest through the
// conversion of an exact int, which reports overflow in `overflow`, never as an exception.
[[gnu::always_inline]] inline bool plain_id(PyObject* obj, NodeId& value) noexcept {
    if (!PyLong_CheckExact(obj)) return false;
#if PY_VERSION_HEX >= 0x030C0000
    auto* const number = reinterpret_cast<PyLongObject*>(obj);
    if (PyUnstable_Long_IsCompact(number)) {
        const Py_ssize_t id = PyUnstable_Long_CompactValue(number);
        value = static_cast<NodeId>(id);
        return id >= 0;
    }
#else
    const Py_ssize_t digits = Py_SIZE(obj);  // negative for negative ints
    const digit* const digit_array = reinterpret_cast<PyLongObject*>(obj)->ob_digit;
    if (digits == 0 || digits == 1) {
        value = digits == 0 ? 0 : digit_array[0];
        return true;
    }
    if (digits == 2) {
        value = digit_array[0] | NodeId{digit_array[1]} << PyLong_SHIFT;
        return true;
    }
#endif
    int overflow = 0;
    const long long id = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || id < 0) return false;
    value = static_cast<NodeId>(id);
    return true;
}

// A plain item: an exact 2-tuple of plain ids. Anything else, including a negative or huge
// id, takes the pair conversion, which reports it.
[[gnu::always_inline]] inline bool plain_item(PyObject* item, Edge& edge) noexcept {
    return PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2 &&
           plain_id(PyTuple_GET_ITEM(item, 0), edge.source) &&
           plain_id(PyTuple_GET_ITEM(item, 1), edge.target);
}

// One item as an edge by the pair conversion, which may run Python code: `item` must be
// held by a reference of the caller's for that. Any failure is the loop's exception.
// Callers try the plain check first.
[[gnu::noinline]] Edge decode_item(PyObject* item) {
    try {
        const auto [source, target] = to_pair(item);
        return {source, target};
    } catch (PyErr& failed) {
        edge_loop_exception(std::move(failed));
    }
}

template <class Id>
[[gnu::always_inline]] inline void push_checked(EdgeAppender<Id>& appender, NodeId size,
                                                const Edge& edge) {
    const NodeId larger = std::max(edge.source, edge.target);
    if (larger >= size) edge_loop_failure(node_out_of_range_message(larger, size));
    appender.push(edge.source, edge.target);
}

// An exact list or tuple, read by index: no iterator, and no reference taken for the
// plain items, which are decoded where they lie.
template <class Id>
void push_sequence(EdgeAppender<Id>& appender, NodeId size, PyObject* sequence) {
    Py_ssize_t next = 0;
    for (;;) {
        const Py_ssize_t length = PySequence_Fast_GET_SIZE(sequence);
        PyObject** const items = PySequence_Fast_ITEMS(sequence);
        Edge edge;
        while (next < length && plain_item(items[next], edge)) {
            push_checked(appender, size, edge);
            ++next;
        }
        if (next >= length) return;
        const PyRef item = PyRef::borrow(items[next++]);
        push_checked(appender, size, decode_item(item.get()));  // not plain: converted
    }  // `item` is released here; the list is read afresh after it
}

template <class Id>
void push_iterated(EdgeAppender<Id>& appender, NodeId size, PyObject* iterator) {
    for (;;) {
        // Read each time: Python code may reassign the iterator's class.
        const iternextfunc next = Py_TYPE(iterator)->tp_iternext;
        if (next == nullptr) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator",
                         Py_TYPE(iterator)->tp_name);
            edge_loop_exception(PyErr::fetch());
        }
        // Each item is released once its edge is taken, so a lazily produced stream of
        // any length runs in constant memory beyond the graph.
        const PyRef item = PyRef::steal(next(iterator));
        if (!item) break;
        Edge edge;
        if (!plain_item(item.get(), edge)) edge = decode_item(item.get());
        push_checked(appender, size, edge);
    }
    // tp_iternext may end without setting StopIteration, or with it set.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) edge_loop_exception(PyErr::fetch());
        PyErr_Clear();
    }
}

// How many items an iterator over a built-in container says it has left, or 0. Only these
// are asked: they count natively and exactly, where any other iterator (even a built-in
// one, such as the iterator over a class with __getitem__ and __len__) may run Python
// code, raise, or overstate the count that sizes the batches.
Py_ssize_t exact_length_hint(PyObject* iterator) {
    PyTypeObject* const type = Py_TYPE(iterator);
    const bool counts_exactly =
        type == &PyListIter_Type || type == &PyListRevIter_Type || type == &PyTupleIter_Type ||
        type == &PyRangeIter_Type || type == &PyLongRangeIter_Type || type == &PySetIter_Type ||
        type == &PyDictIterKey_Type || type == &PyDictIterValue_Type ||
        type == &PyDictIterItem_Type;
    if (!counts_exactly) return 0;
    const Py_ssize_t hint = PyObject_LengthHint(iterator, 0);
    if (hint < 0) {
        discard_ordinary_error();  // a range too long to count: no hint
        return 0;
    }
    return hint;
}

// Runs `push_all`, then stores what waits in the batch, also when a failure leaves it: the
// edges before a failing item stay, exactly as if each had been stored on its own.
template <class Id, class PushAll>
void store_all(EdgeAppender<Id>& appender, PushAll&& push_all) {
    try {
        push_all();
    } catch (...) {
        appender.flush();
        throw;
    }
    appender.flush();
}

template <class Id>
void add_edges_to(Adjacency<Id>& lists, PyObject* edges) {
    if (PyList_CheckExact(edges) || PyTuple_CheckExact(edges)) {
        EdgeAppender<Id> appender(lists, static_cast<std::uint64_t>(PySequence_Fast_GET_SIZE(edges)));
        store_all(appender, [&] { push_sequence(appender, lists.size(), edges); });
        return;
    }
    const PyRef iterator = PyRef::steal(PyObject_GetIter(edges));
    if (!iterator) throw_fetched();  // not iterable: the interpreter's own exception
    EdgeAppender<Id> appender(lists, static_cast<std::uint64_t>(exact_length_hint(iterator.get())));
    store_all(appender, [&] { push_iterated(appender, lists.size(), iterator.get()); });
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
    auto [edges_arg] = bind(kAddEdges, args, kwargs);
    PyObject* const edges = edges_arg.get();
    graph.visit([&](auto& lists) { add_edges_to(lists, edges); });
    return none_result();
}

PyRef fully_connected(PyObject* args, PyObject* kwargs) {
    auto [size] = bind(kFullyConnected, args, kwargs);
    return create_graph_result(Graph::fully_connected(to_node_id(size.get())));
}

}  // namespace tessarin::py
