// Native results turned into new Python objects. An object the interpreter refuses to
// create is an internal fault ("Python API call failed").
#pragma once

#include <Python.h>

#include <cstdint>

#include "../core/algorithm/single_source_shortest_path/single_source_shortest_path.hpp"
#include "../core/graph/graph.hpp"
#include "py_ref.hpp"

namespace tessarin::py {

PyRef int_result(std::uint64_t value);
PyRef none_result();
PyRef adjacency_result(const Graph& graph);
PyRef distance_map_result(DistanceMap&& distances);

}  // namespace tessarin::py
