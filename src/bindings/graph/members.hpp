// The bodies of Graph's members and the adapters that make them interpreter entry
// points. An adapter takes the member's borrow before anything else and runs the body
// inside the boundary; bodies bind and convert their own arguments.
#pragma once

#include <Python.h>

#include "../boundary.hpp"
#include "zizirer.hpp"

namespace tessarin::py {

PyRef graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
PyRef graph_size(const ZiZirer& self);
PyRef graph_nodes(const ZiZirer& self);
PyRef fully_connected(PyObject* args, PyObject* kwargs);
PyRef from_csv(PyObject* args, PyObject* kwargs);
PyRef add_edge(Graph& graph, PyObject* args, PyObject* kwargs);
PyRef add_edges(Graph& graph, PyObject* args, PyObject* kwargs);
PyRef single_source_shortest_path_length(const ZiZirer& self, PyObject* args,
                                         PyObject* kwargs);

inline ZiZirerObject& as_zizirer(PyObject* self) {
    return *reinterpret_cast<ZiZirerObject*>(self);
}

template <PyRef (*Body)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] { return Body(type, args, kwargs); });
}

// The class is not used: class methods always build a plain Graph.
template <PyRef (*Body)(PyObject*, PyObject*)>
PyObject* class_method_entry(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] { return Body(args, kwargs); });
}

template <PyRef (*Body)(const ZiZirer&, PyObject*, PyObject*)>
PyObject* reader_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] {
        ZiZirerObject& object = as_zizirer(self);
        SharedBorrow borrow(object.borrow_flag);
        return Body(object.value, args, kwargs);
    });
}

template <PyRef (*Body)(Graph&, PyObject*, PyObject*)>
PyObject* writer_entry(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return boundary([&] {
        ZiZirerObject& object = as_zizirer(self);
        ExclusiveBorrow borrow(object.borrow_flag);
        return Body(object.value.graph, args, kwargs);
    });
}

template <PyRef (*Body)(const ZiZirer&)>
PyObject* getter_entry(PyObject* self, void*) noexcept {
    return boundary([&] {
        ZiZirerObject& object = as_zizirer(self);
        SharedBorrow borrow(object.borrow_flag);
        return Body(object.value);
    });
}

}  // namespace tessarin::py
