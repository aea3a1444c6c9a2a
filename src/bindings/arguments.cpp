// Argument binding with its messages, and the node-id, bound, string and pair conversions.
#include "arguments.hpp"

#include <string>

#include "py_err.hpp"
#include "text.hpp"

namespace tessarin::py {

namespace {

// Every message starts with the function's name, as in "f missing required positional argument:
// x".
[[noreturn]] void binding_error(const char* function_name, std::string_view detail) {
    std::string message(function_name);
    message.append(" ").append(detail);
    throw PyErr::with_message(PyExc_TypeError, std::move(message));
}

// "Can't convert ", then the object's text, then the expected type, as in "to PyTuple".
[[noreturn]] void downcast_error(PyObject* obj, const char* required_type) {
    throw PyErr::with_message(PyExc_TypeError, "Can't convert " + repr_or_type_name(obj) +
                                                   " to " + required_type);
}

// Returns an owned reference. A failed allocation throws the pending Python error.
PyRef new_string(const char* text) {
    PyRef string = PyRef::steal(PyUnicode_FromString(text));
    if (!string) throw_fetched();
    return string;
}

}  // namespace

void parse_fn_args(const char* function_name, std::span<const ParamDescription> params,
                   PyObject* args, PyObject* kwargs, std::span<PyRef> slots) {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    Py_ssize_t used = 0;
    PyRef keywords;
    if (kwargs != nullptr) {
        // A copy, so the caller's dict is untouched while matched keys are deleted. Whatever is
        // left at the end is unexpected.
        keywords = PyRef::steal(PyDict_Copy(kwargs));
        if (!keywords) throw_fetched();
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const ParamDescription& param = params[i];
        const auto position = static_cast<Py_ssize_t>(i);
        if (keywords) {
            PyRef key = new_string(param.name);
            // A key of a str subclass can run Python code in the lookup. Its Exceptions
            // count as "not found"; anything else (a KeyboardInterrupt) is passed on.
            PyObject* value = PyDict_GetItemWithError(keywords.get(), key.get());
            if (value == nullptr && PyErr_Occurred()) discard_ordinary_error();
            if (value != nullptr) {
                // A keyword for a slot already covered by position is an error. For example, f(1,
                // x=2) fails when x is the first parameter.
                if (position < given) {
                    binding_error(function_name,
                                  std::string("got multiple values for argument: ") + param.name);
                }
                slots[i] = PyRef::borrow(value);
                if (PyDict_DelItem(keywords.get(), key.get()) != 0) throw_fetched();
                continue;
            }
        }
        // A keyword-only parameter never takes a positional argument, so a surplus positional is
        // left unused and reported after the loop.
        if (param.keyword_only) {
            if (!param.optional) {
                binding_error(function_name,
                              std::string("missing required keyword-only argument: ") + param.name);
            }
        } else if (position < given) {
            slots[i] = PyRef::borrow(PyTuple_GET_ITEM(args, position));
            ++used;
        } else if (!param.optional) {
            binding_error(function_name,
                          std::string("missing required positional argument: ") + param.name);
        }
    }
    // Only the first leftover key, in dict order, is reported.
    if (keywords && PyDict_GET_SIZE(keywords.get()) != 0) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        PyDict_Next(keywords.get(), &pos, &key, &value);
        // Held by a reference of its own while its __str__ runs.
        const PyRef held = PyRef::borrow(key);
        PyRef key_text = PyRef::steal(PyObject_Str(held.get()));
        if (!key_text) throw_fetched();
        binding_error(function_name,
                      "got an unexpected keyword argument: " + lossy_text(key_text.get()));
    }
    // used counts the positionals consumed. With two parameters and three given, the message is
    // "takes at most 2 positional arguments (3 given)".
    if (used < given) {
        binding_error(function_name, "takes at most " + std::to_string(used) +
                                         " positional argument" + (used == 1 ? "" : "s") + " (" +
                                         std::to_string(given) + " given)");
    }
}

NodeId to_node_id(PyObject* obj) {
    if (PyLong_CheckExact(obj)) {  // the common case: no __index__ to call, nothing to own
        const unsigned long long value = PyLong_AsUnsignedLongLong(obj);
        // -1 is also a valid result, so only a set error marks failure. Negative ints and ints
        // past 64 bits raise OverflowError here.
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched();
        return value;
    }
    // Other objects go through __index__, so floats and strings are refused with TypeError.
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) throw_fetched();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched();
    return value;
}

std::uint32_t to_bound(PyObject* obj) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) throw_fetched();
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) throw_fetched();
    // Anything from -1 down, or from 2^32 up, is refused with OverflowError.
    if (value < 0 || value > UINT32_MAX) {
        throw PyErr::with_message(PyExc_OverflowError,
                                  "out of range integral type conversion attempted");
    }
    return static_cast<std::uint32_t>(value);
}

std::string_view to_utf8(PyObject* obj) {
    if (!PyUnicode_Check(obj)) downcast_error(obj, "PyString");
    Py_ssize_t size = 0;
    // The UTF-8 buffer is cached in obj, so the returned view lives only as long as obj.
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
    if (utf8 == nullptr) throw_fetched();
    return {utf8, static_cast<std::size_t>(size)};
}

std::pair<NodeId, NodeId> to_pair(PyObject* obj) {
    if (!PyTuple_Check(obj)) downcast_error(obj, "PyTuple");
    const Py_ssize_t length = PyTuple_GET_SIZE(obj);
    if (length != 2) {
        throw PyErr::with_message(PyExc_ValueError,
                                  "Expected tuple of length 2, but got tuple of length " +
                                      std::to_string(length) + ".");
    }
    // The first end is converted before the second, so an error in the first is the one raised.
    const NodeId first = to_node_id(PyTuple_GET_ITEM(obj, 0));
    return {first, to_node_id(PyTuple_GET_ITEM(obj, 1))};
}

}  // namespace tessarin::py
