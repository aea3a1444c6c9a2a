// PyRef: the one owning handle for PyObject references. Ownership is stated at every
// call site (steal or borrow); non-owning uses stay raw PyObject*.
#pragma once

#include <Python.h>

#include <utility>

namespace tessarin::py {

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    ~PyRef() { Py_XDECREF(ptr_); }

    // Takes over a new reference (null allowed: the result of a failed call).
    static PyRef steal(PyObject* ptr) noexcept { return PyRef(ptr); }
    // Takes a new reference of its own to an object someone else keeps alive.
    static PyRef borrow(PyObject* ptr) noexcept {
        Py_XINCREF(ptr);
        return PyRef(ptr);
    }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    // Hands the reference to the interpreter (or any other new owner).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    void swap(PyRef& other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    explicit PyRef(PyObject* ptr) noexcept : ptr_(ptr) {}
    PyObject* ptr_ = nullptr;
};

}  // namespace tessarin::py
