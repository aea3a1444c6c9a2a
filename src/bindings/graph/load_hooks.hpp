// The hooks a file load runs with: Python's signal handlers as its stop check, and the
// interpreter lock released while the file keeps it waiting.
#pragma once

#include "../../core/io/load_hooks.hpp"

namespace tessarin::py {

// The hooks for a load on the calling thread, which holds the interpreter lock. The first
// call registers the exit handshake (see load_hooks.cpp) and throws PyErr if it cannot.
io::LoadHooks interpreter_load_hooks();

}  // namespace tessarin::py
