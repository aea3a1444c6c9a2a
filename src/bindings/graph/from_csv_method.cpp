// The class method from_csv: a new Graph loaded from an edge-list file, with other threads
// let run while the file keeps the load waiting.
#include <sys/syscall.h>
#include <unistd.h>

#include "../arguments.hpp"
#include "members.hpp"

namespace tessarin::py {

namespace {

constexpr FunctionDescription<3> kFromCsv{"ZiZirer.from_csv()",
                                          {{{"path"}, {"size"}, {"delimiter"}}}};

// How often a load waiting in the main thread takes the lock back to run signal handlers:
// often enough that a Ctrl-C landing just before a wait begins stops it without a second
// one, seldom enough to cost nothing measurable.
constexpr int kMainThreadWakeMs = 100;

// Asked by the load between waits and before every refill, with the interpreter lock held:
// runs the Python handlers of signals that arrived (Ctrl-C's raises KeyboardInterrupt).
// True when a handler raised: the load stops, and the exception is left pending for
// from_csv to raise. In any thread but the main one it does nothing.
bool signal_handler_raised(void*) { return PyErr_CheckSignals() != 0; }

// A file that keeps the load waiting may be fed by another thread of this process: the lock
// is released for the wait, and nothing touches Python until it is taken back.
void* let_threads_run(void*) { return PyEval_SaveThread(); }

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void take_lock_back(void*, void* thread_state) {
    // Before 3.14 the interpreter ends a thread that takes the lock once shutdown has begun
    // (pthread_exit), and that unwinding through these noexcept frames would abort the
    // process. Such a thread is a daemon whose load outlived the program: it waits for the
    // process to end, as 3.14 makes every such thread do.
    if (interpreter_finalizing()) {
        for (;;) ::pause();
    }
    PyEval_RestoreThread(static_cast<PyThreadState*>(thread_state));
}

// Signal handlers run in the main thread only, so only there does a waiting load wake to
// run them. The interpreter's main thread is the process's first, whose id is the process
// id (also in a child after fork, where the forking thread becomes both).
bool in_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace

PyRef from_csv(PyObject* args, PyObject* kwargs) {
    auto [path_arg, size_arg, delimiter_arg] = bind(kFromCsv, args, kwargs);
    const std::string_view path = to_utf8(path_arg.get());
    const NodeId size = to_node_id(size_arg.get());
    const std::string_view delimiter = to_utf8(delimiter_arg.get());
    if (delimiter.size() != 1) {
        throw PyErr::with_message(PyExc_AttributeError,
                                  "Invalid delimiter: " + std::string(delimiter) +
                                      ". Delimiter must be a single ASCII-character.");
    }
    const io::LoadHooks hooks{.stop = signal_handler_raised,
                              .begin_wait = let_threads_run,
                              .end_wait = take_lock_back,
                              .context = nullptr,
                              .wake_ms = in_main_thread() ? kMainThreadWakeMs : -1};
    auto loaded = Graph::from_csv(path, size, delimiter.front(), hooks);
    if (auto* failure = std::get_if<Failure>(&loaded)) {
        throw PyErr::with_message(PyExc_ValueError, std::move(failure->message));
    }
    if (std::holds_alternative<Graph::Interrupted>(loaded)) throw_fetched();
    return create_graph_result(std::move(std::get<Graph>(loaded)));
}

}  // namespace tessarin::py
