// Placeholder until the edge-list reader lands.
#include "graph.hpp"

namespace tessarin {

Outcome<Graph> Graph::from_csv(std::string_view, NodeId, char) {
    return Failure{"edge-list loading is not available yet"};
}

}  // namespace tessarin
