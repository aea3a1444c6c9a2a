// Arguments bound from data: each member describes its parameters once, `parse_fn_args`
// binds a call to them and writes every TypeError text, and the conversions turn the
// bound objects into native values. Method bodies see native values only.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "../core/graph/graph.hpp"
#include "py_ref.hpp"

namespace tessarin::py {

struct ParamDescription {
    const char* name;
    bool optional = false;
    bool keyword_only = false;
};

// A member's surface: its name as messages show it ("ZiZirer.add_edge()") and parameters.
template <std::size_t N>
struct FunctionDescription {
    const char* function_name;
    std::array<ParamDescription, N> params;
};

// Fills one slot per parameter (empty when an optional parameter was not supplied), or
// throws PyErr. The caller's keyword dict is never changed.
void parse_fn_args(const char* function_name, std::span<const ParamDescription> params,
                   PyObject* args, PyObject* kwargs, std::span<PyRef> slots);

template <std::size_t N>
std::array<PyRef, N> bind(const FunctionDescription<N>& function, PyObject* args,
                          PyObject* kwargs) {
    std::array<PyRef, N> slots;
    parse_fn_args(function.function_name, function.params, args, kwargs, slots);
    return slots;
}

// Each conversion throws PyErr on failure (the interpreter's own exception where it
// refused, otherwise the binding's).
NodeId to_node_id(PyObject* obj);
std::uint32_t to_bound(PyObject* obj);
// UTF-8 bytes cached on the str object: valid while the object lives.
std::string_view to_utf8(PyObject* obj);
std::pair<NodeId, NodeId> to_pair(PyObject* obj);

}  // namespace tessarin::py
