// The hooks a file load runs with, and the exit handshake that makes releasing the lock
// safe for a daemon thread whose load outlives the program.
//
// Read before changing: before 3.14 the interpreter ends a thread that asks for the lock
// once shutdown has begun, with pthread_exit, whose unwinding through our noexcept frames
// aborts the process. A daemon thread's load that takes the lock back after a wait could
// meet that. So an atexit function marks the shutdown of the main interpreter, lets every
// thread already taking the lock back have it, and from then on a thread of ours that
// would take it parks instead until the process ends, as 3.14 makes every such thread do.
// It is registered when the module is imported, so that it runs after every atexit
// function registered later: those may still wait for a load in another thread. One
// registered before the import runs after the mark, and must not wait for such a load.
// The counter and the mark are a Dekker pair: each side writes its own, then reads the
// other's, so one of them always sees the other. Marks are by generation (one per import
// in the main interpreter), so that a load left waiting by an interpreter that ended never
// takes the lock of one initialized after it.
#include "load_hooks.hpp"

#include <Python.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "../py_err.hpp"
#include "../py_ref.hpp"

namespace tessarin::py {

namespace {

// How often a waiting load takes the lock back to run signal handlers: often enough that a
// Ctrl-C landing just before a wait begins (or in another thread) stops it without a second
// one, seldom enough to cost nothing measurable. Handlers run in the main thread only;
// elsewhere the check does nothing, and the wake-up is as cheap.
constexpr int kWakeMs = 100;

// The process's first thread, where the interpreter runs signal handlers (and usually
// finalizes).
bool in_first_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

// Asked between waits and before every refill, with the lock held: runs the Python
// handlers of signals that arrived (Ctrl-C's raises KeyboardInterrupt). True when a handler
// raised: the load stops and the exception stays pending for from_csv to raise. Only the
// main thread asks: elsewhere no handler would run, and from 3.12 the call may run a
// garbage collection, whose finalizers could then take the lock back behind our hooks.
bool signal_handler_raised(void*) { return in_first_thread() && PyErr_CheckSignals() != 0; }

// The file may be fed by another thread of this process: it must be able to run.
void* let_threads_run(void*) { return PyEval_SaveThread(); }

#if PY_VERSION_HEX < 0x030E0000

std::atomic<int> g_taking_lock{0};  // threads inside take_lock_back's restore
std::atomic<std::uint64_t> g_generation{0};       // of the latest import
std::atomic<std::uint64_t> g_shut_generation{0};  // marked at exit; 0 while none was
std::atomic<unsigned long> g_shutdown_thread{0};

[[noreturn]] void park_until_exit() {
    for (;;) ::pause();
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// `context` is the generation of the import the load began under: 0 when the main
// interpreter had not imported the module yet (a second interpreter had), and then the
// first import's handshake, when one comes, stands for the load too.
void take_lock_back(void* context, void* thread_state) {
    const auto generation = std::max<std::uintptr_t>(reinterpret_cast<std::uintptr_t>(context), 1);
    g_taking_lock.fetch_add(1);
    // Without the handshake (none registered yet, or an atexit list cleared by hand), a
    // thread other than the one shutting down may still see shutdown under way; it can
    // only park as well.
    const bool marked = g_shut_generation.load() >= generation;
    const bool shut_out = marked ? PyThread_get_thread_ident() != g_shutdown_thread.load()
                                 : interpreter_finalizing() && !in_first_thread();
    if (shut_out) {
        g_taking_lock.fetch_sub(1);
        park_until_exit();
    }
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state));
    g_taking_lock.fetch_sub(1);
}

// Registered with the main interpreter only: a sub-interpreter's end is not the process's.
PyObject* mark_shutdown(PyObject*, PyObject*) noexcept {
    g_shutdown_thread.store(PyThread_get_thread_ident());
    g_shut_generation.store(g_generation.load());
    if (g_taking_lock.load() != 0) {
        PyThreadState* state = PyEval_SaveThread();
        const timespec pause{0, 100'000};
        while (g_taking_lock.load() != 0) ::nanosleep(&pause, nullptr);
        PyEval_RestoreThread(state);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_mark_shutdown{"_tessarin_mark_shutdown", mark_shutdown, METH_NOARGS, nullptr};

// A child after fork has none of the parent's other threads, so none is taking the lock.
void forget_other_threads() noexcept { g_taking_lock.store(0); }

#else

// From 3.14 the interpreter parks such threads itself.
void take_lock_back(void*, void* thread_state) {
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state));
}

#endif

}  // namespace

void register_exit_handshake() {
#if PY_VERSION_HEX < 0x030E0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) throw_fetched();
    PyRef function = PyRef::steal(PyCFunction_New(&g_mark_shutdown, nullptr));
    if (!function) throw_fetched();
    PyRef registered =
        PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
    if (!registered) throw_fetched();
    // Loads from now on belong to a generation no mark has reached yet.
    g_generation.fetch_add(1);
    [[maybe_unused]] static const int fork_handler =
        ::pthread_atfork(nullptr, nullptr, forget_other_threads);
#endif
}

io::LoadHooks interpreter_load_hooks() {
#if PY_VERSION_HEX < 0x030E0000
    void* const context = reinterpret_cast<void*>(static_cast<std::uintptr_t>(g_generation.load()));
#else
    void* const context = nullptr;
#endif
    return io::LoadHooks{.stop = signal_handler_raised,
                         .begin_wait = let_threads_run,
                         .end_wait = take_lock_back,
                         .context = context,
                         .wake_ms = kWakeMs};
}

}  // namespace tessarin::py
