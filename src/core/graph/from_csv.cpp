// Graph::from_csv: a graph of a given size from an edge-list file, all or nothing.
//
// Read before changing: how time and memory are spent. Records go first into EdgeBuckets
// (2 to 6 bytes an edge for 32-bit ids), the only thing besides the graph that grows with the
// file; nothing touches the graph until the whole file has loaded: that is what makes a
// failure leave nothing behind, and what lets a pipe be read once. Then one merge places
// them bucket by bucket, each bucket's memory given back as its edges land, so the peak is
// the larger of the buckets and what stays: the node table plus 4 bytes an edge.
#include <optional>
#include <string>
#include <variant>

#include "../io/edge_list_reader.hpp"
#include "../memory.hpp"
#include "graph.hpp"

namespace tessarin {

namespace {

struct Stopped {};  // the stop hook said stop

// Fills `lists` (size empty lists) from the file, or returns why not and leaves `lists`
// untouched.
template <class Id>
std::variant<std::monostate, std::string, Stopped> load(Adjacency<Id>& lists, std::string_view path,
                                                        char delimiter,
                                                        const io::LoadHooks& hooks) {
    const NodeId size = lists.size();
    EdgeBuckets<Id> edges(size, lists.bytes());
    {
        auto opened = io::read_edge_list_csv(path, delimiter, hooks);
        if (auto* message = std::get_if<std::string>(&opened)) return std::move(*message);
        if (std::holds_alternative<io::Interrupted>(opened)) return Stopped{};
        io::EdgeRecordReader& reader = std::get<io::EdgeRecordReader>(opened);
        std::optional<NodeId> out_of_range;
        const auto take = [&](NodeId source, NodeId target) {
            const NodeId larger = std::max(source, target);
            if (larger >= size) {
                out_of_range = larger;
                return false;
            }
            edges.push(source, static_cast<Id>(target));
            return true;
        };
        // A record out of range is answered only once the file is known to be what was read.
        const auto out_of_range_message = [&] {
            if (const auto failure = reader.mapping_failure()) return failure->message();
            return node_out_of_range_message(*out_of_range, size);
        };
        for (;;) {
            reader.take_plain_records(take);
            if (out_of_range) return out_of_range_message();
            const io::NextRecord next = reader.next();
            if (const auto* edge = std::get_if<io::EdgeRecord>(&next)) {
                if (!take(edge->source, edge->target)) return out_of_range_message();
            } else if (const auto* error = std::get_if<io::EdgeListError>(&next)) {
                return error->message();
            } else if (std::holds_alternative<io::Interrupted>(next)) {
                return Stopped{};
            } else {
                break;
            }
        }
    }  // the reader closes the file here, before the lists are built
    lists.merge(edges);
    return std::monostate{};
}

}  // namespace

std::variant<Graph, Failure, Graph::Interrupted> Graph::from_csv(std::string_view path,
                                                                 NodeId size, char delimiter,
                                                                 const io::LoadHooks& hooks) {
    Graph graph(size);  // "capacity overflow" or std::bad_alloc before the file is opened
    const auto loaded =
        graph.visit([&](auto& lists) { return load(lists, path, delimiter, hooks); });
    if (const auto* message = std::get_if<std::string>(&loaded)) return Failure{*message};
    if (std::holds_alternative<Stopped>(loaded)) return Interrupted{};
    return graph;
}

}  // namespace tessarin
