// The hooks a file load runs with: Python's signal handlers as its stop check, and the
// interpreter lock released while the file keeps it waiting.
#pragma once

#include "../../core/io/load_hooks.hpp"

namespace tessarin::py {

// Registers the exit handshake (see load_hooks.cpp) with the interpreter being initialized;
// called once per import of the module. Throws PyErr if it cannot.
void register_exit_handshake();

// The hooks for a load on the calling thread, which holds the interpreter lock.
io::LoadHooks interpreter_load_hooks();

}  // namespace tessarin::py
