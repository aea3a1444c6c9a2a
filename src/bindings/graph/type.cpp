// The Graph type object with its member table, instance creation and release, the
// constructor and the two read-only attributes.
#include <cstring>
#include <new>

#include "../../core/fault.hpp"
#include "../arguments.hpp"
#include "../results.hpp"
#include "../text.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

// METH_VARARGS | METH_KEYWORDS functions take (self, args, kwargs); the table's slot is
// typed for two arguments, so they go in through a cast, as CPython itself does.
template <class Function>
PyCFunction as_method(Function function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

// Each docstring starts with a signature line, then "--" and a blank line, the form from which
// CPython builds __text_signature__; METH_CLASS entries receive the class, not an instance, as
// their first argument.
PyMethodDef METHODS[] = {
    {"fully_connected", as_method(class_method_entry<fully_connected>),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS, "fully_connected(size)\n--\n\n"},
    {"from_csv", as_method(class_method_entry<from_csv>), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "from_csv(path, size, delimiter)\n--\n\n"},
    {"add_edge", as_method(writer_entry<add_edge>), METH_VARARGS | METH_KEYWORDS,
     "add_edge(n1, n2)\n--\n\n"},
    {"add_edges", as_method(writer_entry<add_edges>), METH_VARARGS | METH_KEYWORDS,
     "add_edges(edges)\n--\n\n"},
    {"single_source_shortest_path_length",
     as_method(reader_entry<single_source_shortest_path_length>), METH_VARARGS | METH_KEYWORDS,
     "single_source_shortest_path_length(source, cutoff)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The setter slots are null, so size and nodes are read-only; each read builds a new Python
// object, so nodes copies the whole adjacency every time.
PyGetSetDef GETTERS[] = {
    {"size", getter_entry<graph_size>, nullptr, "", nullptr},
    {"nodes", getter_entry<graph_nodes>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// create_instance built the ZiZirer with placement new, so its destructor must run by hand before
// tp_free returns the raw memory.
void graph_dealloc(PyObject* self) noexcept {
    as_zizirer(self).value.~ZiZirer();
    Py_TYPE(self)->tp_free(self);
}

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python, and without
// Py_TPFLAGS_HAVE_GC the cycle collector never tracks instances, which matches a record with no GC
// header.
PyTypeObject TYPE_OBJECT = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "Graph",
    .tp_basicsize = sizeof(ZiZirerObject),
    .tp_itemsize = 0,
    .tp_dealloc = graph_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Python bindings for the tessarin Graph",
    .tp_methods = METHODS,
    .tp_getset = GETTERS,
    .tp_base = &PyBaseObject_Type,
    .tp_new = constructor_entry<graph_new>,
};

// Set only after PyType_Ready succeeds; a failure is a fault, so it is never retried.
bool type_ready = false;

// size is optional; graph_new makes a graph of 0 nodes when it is absent.
constexpr FunctionDescription<1> kNew{"ZiZirer.__new__()", {{{"size", true}}}};

}  // namespace

PyTypeObject* graph_type() {
    if (!type_ready) {
        // PyType_Ready fills inherited slots such as tp_alloc and tp_free, so it must run before
        // any instance is made or freed.
        if (PyType_Ready(&TYPE_OBJECT) != 0) {
            // Prints and clears the pending exception, so that its cause is shown before the fault
            // ends the call.
            PyErr_PrintEx(0);
            fault("An error occurred while initializing class Graph");
        }
        type_ready = true;
    }
    return &TYPE_OBJECT;
}

PyRef create_instance(Graph&& graph, PyTypeObject* type) {
    // A readied type inherits tp_alloc, so the fallback only matters for a type whose slot is
    // still null.
    allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
    PyRef instance = PyRef::steal(alloc(type, 0));
    if (!instance) throw_fetched();
    ZiZirerObject& object = as_zizirer(instance.get());
    object.borrow_flag = 0;
    // The allocator hands back raw storage with no C++ object in it, so the ZiZirer is built in
    // place; its visited set starts empty and is sized by the first search.
    new (&object.value) ZiZirer{std::move(graph), {}};
    return instance;
}

PyRef create_graph_result(Graph&& graph) {
    try {
        return create_instance(std::move(graph), graph_type());
    } catch (PyErr& failed) {
        // Unlike create_instance, a failed allocation here does not raise a Python exception: it
        // ends in a fault that names the exception type by its address.
        fault("called `Result::unwrap()` on an `Err` value: PyErr { type: " +
              address_text(failed.type()) + " }");
    }
}

PyRef graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The instance is made of the type passed to __new__, so a call through another type object
    // builds that type.
    auto [size] = bind(kNew, args, kwargs);
    Graph graph(size ? to_node_id(size.get()) : 0);
    return create_instance(std::move(graph), type);
}

PyRef graph_size(const ZiZirer& self) { return int_result(self.graph.size()); }

PyRef graph_nodes(const ZiZirer& self) { return adjacency_result(self.graph); }

}  // namespace tessarin::py
