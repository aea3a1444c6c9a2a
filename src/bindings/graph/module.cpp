// Building the `_graph` submodule.
#include "module.hpp"

#include "../named_value.hpp"
#include "../py_err.hpp"
#include "zizirer.hpp"

namespace tessarin::py {

PyRef build_graph_module() {
    PyRef module = PyRef::steal(PyModule_New("_graph"));
    if (!module) throw_fetched();
    // add_named_value creates the module's __all__ list when it is missing, lists "Graph" in it,
    // then sets the attribute; graph_type() readies the type on its first call.
    add_named_value(module.get(), "Graph", reinterpret_cast<PyObject*>(graph_type()));
    return module;
}

}  // namespace tessarin::py
