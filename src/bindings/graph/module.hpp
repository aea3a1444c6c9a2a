// The `_graph` submodule, which holds the Graph class.
#pragma once

#include "../py_ref.hpp"

namespace tessarin::py {

// A new module named "_graph" (not entered in sys.modules) with Graph in it.
PyRef build_graph_module();

}  // namespace tessarin::py
