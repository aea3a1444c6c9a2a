// The package module `tessarin` and its initialiser, the shared object's one export.
#include <Python.h>

#include <string>

#include "boundary.hpp"
#include "graph/load_hooks.hpp"
#include "graph/module.hpp"
#include "named_value.hpp"

namespace tessarin::py {

namespace {

// m_size 0 gives the module no per-module state; with no methods or slots, every attribute comes
// from build_package.
PyModuleDef MODULE_DEF = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tessarin",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

constexpr int kModuleApiVersion = 1013;

PyRef build_package() {
    PyRef package = PyRef::steal(PyModule_Create2(&MODULE_DEF, kModuleApiVersion));
    if (!package) throw_fetched();

    PyRef doc = PyRef::steal(PyUnicode_FromString("Python bindings for tessarin."));
    if (!doc) throw_fetched();
    // __doc__ goes through add_named_value, so it is also listed in the package's __all__.
    add_named_value(package.get(), "__doc__", doc.get());

    PyRef graph_module = build_graph_module();
    // The attribute name is read back from the submodule itself, so the package attribute is
    // "_graph", matching build_graph_module.
    const char* name = PyModule_GetName(graph_module.get());
    if (name == nullptr) throw_fetched();
    add_named_value(package.get(), std::string(name).c_str(), graph_module.get());
    // Runs only once every attribute is in place; a throw on any earlier step skips it.
    register_exit_handshake();
    return package;
}

}  // namespace

}  // namespace tessarin::py

PyMODINIT_FUNC PyInit_tessarin() {
    // All the work runs inside boundary, where a thrown PyErr becomes the exception the import
    // raises.
    return tessarin::py::boundary([] { return tessarin::py::build_package(); });
}
