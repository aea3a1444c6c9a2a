// ZiZirer, the Python-visible wrapper of one core Graph: its instance record, its type
// object (made on first need) and instance creation.
#pragma once

#include <Python.h>

#include "../../core/algorithm/single_source_shortest_path/single_source_shortest_path.hpp"
#include "../../core/graph/graph.hpp"
#include "../borrow.hpp"
#include "../py_ref.hpp"

namespace tessarin::py {

struct ZiZirer {
    Graph graph;
    // The searches' visited set, kept between searches of this graph and freed with it.
    // Searches never overlap: each holds the interpreter lock and runs no Python code.
    mutable VisitedSet visited;
};

// The instance record: object header, borrow state, the wrapped graph. No GC header,
// no instance dict, no weak-reference list: an instance holds no Python references.
struct ZiZirerObject {
    PyObject_HEAD
    BorrowFlag borrow_flag;
    ZiZirer value;
};

// The `Graph` type object, created and made ready on the first call.
PyTypeObject* graph_type();

// A new instance of `type` holding `graph`; throws PyErr when allocation fails.
PyRef create_instance(Graph&& graph, PyTypeObject* type);

// A new plain `Graph` for the class methods, whatever class they were called through.
// An allocation failure here is a fault, as the class methods report it.
PyRef create_graph_result(Graph&& graph);

}  // namespace tessarin::py
