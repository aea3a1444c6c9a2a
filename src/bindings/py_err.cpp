// Fetching, raising and describing Python exceptions; the resumed-panic path.
#include "py_err.hpp"

#include <unistd.h>

#include "../core/fault.hpp"
#include "text.hpp"

namespace tessarin::py {

namespace {

PyObject* panic_type = nullptr;  // kept for the life of the process

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(2, text.data(), text.size());
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// The fault message carried by a PanicException that Python code raised.
std::string resumed_panic_message(PyObject* value) {
    if (value != nullptr && PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size)) {
            return std::string(utf8, static_cast<std::size_t>(size));
        }
        PyErr_Clear();
    }
    return "Unwrapped panic from Python code";
}

}  // namespace

PyObject* panic_exception_type() {
    if (panic_type == nullptr) {
        panic_type = PyErr_NewException("pyo3_runtime.PanicException", PyExc_BaseException,
                                        nullptr);
    }
    return panic_type;
}

PyErr PyErr::fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr err;
    err.type_ = PyRef::steal(type);
    err.value_ = PyRef::steal(value);
    err.traceback_ = PyRef::steal(traceback);
    if (!err.type_) {
        return with_message(PyExc_SystemError, "error return without exception set");
    }
    PyObject* panic = panic_exception_type();
    if (panic == nullptr) PyErr_Clear();
    if (panic != nullptr && err.type_.get() == panic) {
        const std::string message = resumed_panic_message(err.value_.get());
        write_stderr(
            "--- PyO3 is resuming a panic after fetching a PanicException from Python. ---\n"
            "Python stack trace below:\n");
        PyErr_Restore(err.type_.release(), err.value_.release(), err.traceback_.release());
        PyErr_PrintEx(0);
        throw Fault{message, std::source_location::current(), true};
    }
    return err;
}

PyErr PyErr::with_message(PyObject* type, std::string message) {
    PyErr err;
    err.type_ = PyRef::borrow(type);
    err.message_ = std::move(message);
    err.is_new_ = true;
    return err;
}

void PyErr::restore() && {
    if (is_new_) {
        is_new_ = false;
        value_ = PyRef::steal(PyUnicode_FromStringAndSize(
            message_.data(), static_cast<Py_ssize_t>(message_.size())));
        if (!value_) return;  // the failed string's own error is raised instead
    }
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

bool PyErr::is_ordinary() const noexcept {
    if (!type_) return true;
    // A fetched exception may still be a type and a value that the interpreter makes into
    // an instance later: its class is then the value's if the value is an instance of the
    // type, else the type. Deciding on that class runs no Python code.
    PyObject* raised = type_.get();
    PyObject* value = value_.get();
    if (value != nullptr && PyType_Check(raised) &&
        PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(raised))) {
        raised = reinterpret_cast<PyObject*>(Py_TYPE(value));
    }
    return PyErr_GivenExceptionMatches(raised, PyExc_Exception) != 0;
}

std::string PyErr::text() && {
    std::move(*this).restore();
    // Making the instance may run Python code (an exception class's __init__), whose own
    // failure then takes the place of the exception described.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Fetched again, so that a PanicException raised by that __init__ resumes as a fault
    // like any other.
    PyErr_Restore(type, value, traceback);
    PyErr described = fetch();
    if (!described.is_ordinary()) throw described;
    PyObject* const instance = described.value_.get();
    if (instance == nullptr) {
        return lossy_utf8(reinterpret_cast<PyTypeObject*>(described.type_.get())->tp_name);
    }

    std::string text = lossy_utf8(Py_TYPE(instance)->tp_name);
    PyRef str = PyRef::steal(PyObject_Str(instance));
    if (!str) {
        discard_ordinary_error();
        return text + ": <exception str() failed>";
    }
    return text + ": " + lossy_text(str.get());
}

void discard_ordinary_error() {
    PyErr failed = PyErr::fetch();
    if (!failed.is_ordinary()) throw failed;
}

}  // namespace tessarin::py
