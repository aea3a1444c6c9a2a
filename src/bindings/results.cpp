// Output conversions: ints, None, adjacency lists and distance dicts.
#include "results.hpp"

#include "../core/fault.hpp"

namespace tessarin::py {

namespace {

// The interpreter's error is printed, then the call ends in a fault.
[[noreturn]] void result_object_failure(
    std::source_location where = std::source_location::current()) {
    PyErr_Print();
    fault("Python API call failed", where);
}

PyRef checked(PyObject* created, std::source_location where = std::source_location::current()) {
    if (created == nullptr) result_object_failure(where);
    return PyRef::steal(created);
}

// A dict with room for `count` entries, so that filling it never resizes.
PyObject* new_dict(std::size_t count) {
#if PY_VERSION_HEX < 0x030D0000
    return _PyDict_NewPresized(static_cast<Py_ssize_t>(count));
#else
    (void)count;
    return PyDict_New();
#endif
}

// Holds the cycle collector off while a result of many containers is built: each
// collection would traverse every list made so far, for nothing, since the result holds
// only ints until it is handed out.
class CollectorPause {
public:
    CollectorPause() noexcept : was_enabled_(PyGC_Disable()) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    int was_enabled_;
};

PyRef hop_count_result(std::uint32_t hops) {
    return checked(PyLong_FromLong(static_cast<long>(hops)));
}

}  // namespace

PyRef int_result(std::uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

PyRef none_result() { return PyRef::borrow(Py_None); }

PyRef adjacency_result(const Graph& graph) {
    CollectorPause pause;
    return graph.visit([](const auto& lists) {
        PyRef outer = checked(PyList_New(static_cast<Py_ssize_t>(lists.size())));
        for (NodeId node = 0; node < lists.size(); ++node) {
            const auto successors = lists.successors(node);
            PyRef inner = checked(PyList_New(static_cast<Py_ssize_t>(successors.size())));
            Py_ssize_t j = 0;
            for (const auto successor : successors) {
                PyList_SET_ITEM(inner.get(), j++, int_result(successor).release());
            }
            PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(node), inner.release());
        }
        return outer;
    });
}

PyRef distance_map_result(DistanceMap&& distances) {
    const std::size_t count = distances.nodes.size();
    PyRef dict = checked(new_dict(count));
    for (std::size_t i = 0; i < count; ++i) {
        PyRef key = int_result(distances.nodes[i]);
        PyRef value = hop_count_result(distances.hops[i]);
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) {
            PyErr_Clear();
            fault("Failed to set_item on dict");
        }
    }
    return dict;
}

}  // namespace tessarin::py
