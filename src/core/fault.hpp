// Internal faults: conditions after which the current call cannot go on. They unwind
// to the binding's boundary, which reports them and raises them as PanicException.
#pragma once

#include <source_location>
#include <string>

namespace tessarin {

struct Fault {
    std::string message;
    std::source_location where;
    // A fault that re-enters from Python code was already reported there.
    bool resumed = false;
};

[[noreturn]] inline void fault(std::string message,
                               std::source_location where = std::source_location::current()) {
    throw Fault{std::move(message), where, false};
}

}  // namespace tessarin
