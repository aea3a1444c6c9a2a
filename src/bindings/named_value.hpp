// Adding a value to a module by name, keeping the module's __all__ in step.
#pragma once

#include <Python.h>

namespace tessarin::py {

// Appends `name` to the module's __all__ (created when missing), then sets the attribute.
void add_named_value(PyObject* module, const char* name, PyObject* value);

}  // namespace tessarin::py
