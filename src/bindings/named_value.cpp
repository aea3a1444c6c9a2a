// Adding a value to a module by name, keeping the module's __all__ in step.
#include "named_value.hpp"

#include <string>

#include "../core/fault.hpp"
#include "py_err.hpp"
#include "py_ref.hpp"
#include "text.hpp"

namespace tessarin::py {

void add_named_value(PyObject* module, const char* name, PyObject* value) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        PyErr missing = PyErr::fetch();
        // Only AttributeError means __all__ is absent; any other exception is rethrown as it was
        // fetched.
        if (!PyErr_GivenExceptionMatches(missing.type(), PyExc_AttributeError)) throw missing;
        // The new list is set as __all__ first, so the module holds the same list that the append
        // below fills.
        all = PyRef::steal(PyList_New(0));
        if (!all) throw_fetched();
        if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw_fetched();
    }
    PyRef name_text = PyRef::steal(PyUnicode_FromString(name));
    if (!name_text) throw_fetched();
    // PyList_Append needs a real list, so an __all__ of another type, or a failed append, ends in
    // a fault rather than a Python exception.
    if (PyList_Append(all.get(), name_text.get()) != 0) {
        PyErr failed = PyErr::fetch();
        fault("could not append __name__ to __all__: PyErr { type: " +
              address_text(failed.type()) + " }");
    }
    // The attribute is set last, after its name is listed; a failure here raises the fetched
    // exception.
    if (PyObject_SetAttrString(module, name, value) != 0) throw_fetched();
}

}  // namespace tessarin::py
