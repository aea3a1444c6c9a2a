// Node ids as the graph's interface names them: unsigned 64-bit, whatever width a graph
// stores them in.
#pragma once

#include <cstdint>

namespace tessarin {

using NodeId = std::uint64_t;

struct Edge {
    NodeId source;
    NodeId target;
};

}  // namespace tessarin
