// Graph::from_csv: a graph of a given size from an edge-list file, all or nothing.
//
// Read before changing: how time and memory are spent. Records go first into EdgeBuckets
// (6 bytes an edge for 32-bit ids), the only thing besides the graph that grows with the
// file; nothing touches the graph until the whole file has loaded: that is what makes a
// failure leave nothing behind, and what lets a pipe be read once. Then one merge places
// them bucket by bucket, each bucket's memory given back as its edges land, so the peak is
// the buckets plus the node table, and what stays is the node table plus 4 bytes an edge.
#include <optional>
#include <string>
#include <variant>

#include "../io/edge_list_reader.hpp"
#include "../memory.hpp"
#include "graph.hpp"

namespace tessarin {

namespace {

// Fills `lists` (size empty lists) from the file, or returns the failure's message and
// leaves `lists` untouched.
template <class Id>
std::optional<std::string> load(Adjacency<Id>& lists, std::string_view path, char delimiter) {
    const NodeId size = lists.size();
    EdgeBuckets<Id> edges(size, lists.bytes());
    {
        auto opened = io::read_edge_list_csv(path, delimiter);
        if (!opened.ok()) return opened.message();
        io::EdgeRecordReader reader = std::move(opened).value();
        for (;;) {
            const io::NextRecord next = reader.next();
            if (const auto* edge = std::get_if<io::EdgeRecord>(&next)) {
                const NodeId larger = std::max(edge->source, edge->target);
                if (larger >= size) return node_out_of_range_message(larger, size);
                edges.push(edge->source, static_cast<Id>(edge->target));
            } else if (const auto* error = std::get_if<io::EdgeListError>(&next)) {
                return error->message();
            } else {
                break;
            }
        }
    }  // the reader closes the file here, before the lists are built
    lists.merge(edges);
    return std::nullopt;
}

}  // namespace

std::variant<Graph, Failure, Graph::Interrupted> Graph::from_csv(std::string_view path,
                                                                 NodeId size, char delimiter,
                                                                 InterruptCheck, void*) {
    Graph graph(size);  // "capacity overflow" or std::bad_alloc before the file is opened
    const std::optional<std::string> failure = graph.visit(
        [&](auto& lists) { return load(lists, path, delimiter); });
    if (failure) return Failure{*failure};
    return graph;
}

}  // namespace tessarin
