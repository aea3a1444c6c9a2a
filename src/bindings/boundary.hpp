// The one boundary between native code and the interpreter: every entry point runs its
// body through `boundary`, which turns each way out into a result or exactly one
// raised Python exception. No C++ exception ever crosses it.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>

#include "../core/fault.hpp"
#include "py_err.hpp"
#include "py_ref.hpp"

namespace tessarin::py {

// Writes the fault report to file descriptor 2 (unless the fault was resumed from
// Python code, which reported itself) and raises PanicException with its message.
void raise_fault(const Fault& fault) noexcept;
// The same for a fault known only by a C string: nothing is allocated before raising.
void raise_fault(const char* message, std::source_location where) noexcept;

template <class Body>
PyObject* boundary(Body&& body) noexcept {
    // The C++ runtime arrives with this module, so each thread's exception state is
    // allocated on that thread's first use, and the C library aborts the process when
    // that allocation fails. A throw is likeliest just when memory has run out: touch
    // the state on entry instead, so that it exists before anything can throw.
    // (The call is declared const, so its result must be used or it is dropped.)
    __asm__ volatile("" : : "r"(abi::__cxa_get_globals()));
    try {
        PyRef result = body();
        return result.release();
    } catch (abi::__forced_unwind&) {
        // The interpreter ends this thread (pthread_exit, at shutdown) without the lock:
        // no Python call may run now, and the unwinding may neither be stopped nor pass.
        std::terminate();
    } catch (PyErr& err) {
        std::move(err).restore();
    } catch (const Fault& fault) {
        raise_fault(fault);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        raise_fault(error.what(), std::source_location::current());
    } catch (...) {
        raise_fault("unknown native exception", std::source_location::current());
    }
    return nullptr;
}

}  // namespace tessarin::py
