// PyErr: a Python exception held by native code until an entry point raises it, and
// PanicException, the Python type that internal faults become.
#pragma once

#include <Python.h>

#include <string>

#include "py_ref.hpp"

namespace tessarin::py {

// "pyo3_runtime.PanicException", created on first use and kept for the process.
// Returns null with the interpreter's error set when it cannot be created.
PyObject* panic_exception_type();

// Thrown through native code to the entry point's boundary, which raises it.
class PyErr {
public:
    // Takes the interpreter's pending exception. A PanicException that comes back from
    // Python code is not an ordinary failure: it is printed and resumes as an internal
    // fault (throws tessarin::Fault).
    static PyErr fetch();

    // A new exception of `type` whose value is `message`; the instance is made lazily.
    static PyErr with_message(PyObject* type, std::string message);

    // Puts the exception back as the interpreter's current one.
    void restore() &&;

    // One line: the exception's type name, ": ", and its str().
    std::string text() &&;

    // The exception type (for the fetched form, as fetched).
    PyObject* type() const noexcept { return type_.get(); }

    // Whether it is an ordinary failure, an Exception. The others (KeyboardInterrupt,
    // SystemExit, GeneratorExit, any class derived from BaseException alone) ask the
    // program to stop: native code never turns them into text or a fallback, but passes
    // them on as they are.
    bool is_ordinary() const noexcept;

private:
    PyRef type_;
    PyRef value_;
    PyRef traceback_;
    std::string message_;  // the new form's message
    bool is_new_ = false;
};

[[noreturn]] inline void throw_fetched() { throw PyErr::fetch(); }

// Where a message falls back on a stand-in text because a conversion failed: clears the
// interpreter's pending exception if it is ordinary, and otherwise throws it unchanged.
void discard_ordinary_error();

}  // namespace tessarin::py
