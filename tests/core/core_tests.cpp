// Tests of the graph core that the Python surface cannot reach: both id widths side by
// side on the same random graphs, every way lists grow, the reader's waits between its
// hooks, and the memory limit's reading of control group files. Built and run by
// ci/core_tests.sh (with the sanitizers).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <thread>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/algorithm/single_source_shortest_path/single_source_shortest_path.hpp"
#include "core/graph/edge_appender.hpp"
#include "core/graph/graph.hpp"
#include "core/io/edge_list_reader.hpp"
#include "core/io/node_id_parser.hpp"
#include "core/io/utf8.hpp"
#include "core/memory.hpp"

using namespace tessarin;

namespace {

int failures = 0;

#define CHECK(condition)                                                              \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                               \
        }                                                                             \
    } while (false)

using Lists = std::vector<std::vector<NodeId>>;

template <class Id>
Lists copy_of(const Adjacency<Id>& lists) {
    Lists copy(lists.size());
    for (NodeId node = 0; node < lists.size(); ++node) {
        const auto successors = lists.successors(node);
        copy[node].assign(successors.begin(), successors.end());
    }
    return copy;
}

// One random history of growth applied to a store of either width and to a plain model:
// single appends (moves to the end, holes, compaction), streams short and long beside the
// graph (edge by edge, then batched merges of every size), and bulk merges of fresh
// buckets, in random order, onto skewed sources so that some lists get long.
template <class Id>
Lists grow_randomly(std::uint32_t seed, NodeId size, Lists& model) {
    std::mt19937_64 random(seed);
    Adjacency<Id> lists(size);
    model.assign(size, {});
    const auto pick = [&] {
        // Half the edges leave a few hub nodes.
        return random() % 2 == 0 ? random() % std::min<NodeId>(size, 3) : random() % size;
    };
    for (int step = 0; step < 30; ++step) {
        const unsigned kind = random() % 4;
        const std::uint64_t count = random() % 4 == 0 ? random() % 100'000 : random() % 300;
        if (kind == 0) {
            for (std::uint64_t i = 0; i < count; ++i) {
                const NodeId s = pick(), t = random() % size;
                lists.append(s, static_cast<Id>(t));
                model[s].push_back(t);
            }
        } else if (kind == 1 || kind == 2) {
            // Small batches, so that streams merge midway, and sometimes a length hint.
            EdgeAppender<Id> appender(lists, kind == 2 ? count : 0, 1 + random() % 5000);
            for (std::uint64_t i = 0; i < count; ++i) {
                const NodeId s = pick(), t = random() % size;
                appender.push(s, t);
                model[s].push_back(t);
            }
            appender.flush();
        } else if (lists.make_mergeable()) {
            EdgeBuckets<Id> batch(size, 0);
            for (std::uint64_t i = 0; i < count; ++i) {
                const NodeId s = pick(), t = random() % size;
                batch.push(s, static_cast<Id>(t));
                model[s].push_back(t);
            }
            lists.merge(batch);
            CHECK(batch.size() == 0);
        }
        if (copy_of(lists) != model) {
            std::fprintf(stderr, "seed %u size %llu: lists differ after step %d (kind %u)\n", seed,
                         static_cast<unsigned long long>(size), step, kind);
            ++failures;
            break;
        }
    }
    std::uint64_t edges = 0;
    for (const auto& list : model) edges += list.size();
    CHECK(lists.edge_count() == edges);
    return copy_of(lists);
}

void both_widths_agree_with_a_model() {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        for (const NodeId size : {NodeId{1}, NodeId{7}, NodeId{5000}, NodeId{70'000}}) {
            Lists narrow_model, wide_model;
            const Lists narrow = grow_randomly<std::uint32_t>(seed, size, narrow_model);
            const Lists wide = grow_randomly<std::uint64_t>(seed, size, wide_model);
            CHECK(narrow == wide);
            CHECK(narrow_model == wide_model);
        }
    }
}

// A bucket whose new edges spread over many lists of a page or more, or that is large
// beside the batch when lists move, is sorted into parts before it is placed: every list
// must still get its edges in push order, whatever the parts. Bulk loads of skewed shapes
// at the size where that starts, into empty lists and into lists that move, and the
// sorting itself under random part numbers, including parts that get no edge.
template <class Id>
void parts_keep_push_order() {
    constexpr NodeId size = 5000;
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        for (int shape = 0; shape < 3; ++shape) {
            std::mt19937_64 random(seed * 3 + shape);
            const auto source = [&]() -> NodeId {
                switch (shape) {
                    case 0: return 0;                               // one hub
                    case 1: return random() % (1 + random() % 400);  // roughly Zipf
                    default: return random() % 300;                 // many long lists
                }
            };
            // Into empty lists, then into the lists that gives, which moves them.
            Adjacency<Id> lists(size);
            Lists model(size);
            for (int round = 0; round < 2; ++round) {
                EdgeBuckets<Id> batch(size, 0);
                for (int i = 0; i < 300'000; ++i) {
                    const NodeId s = source(), t = random() % size;
                    batch.push(s, static_cast<Id>(t));
                    model[s].push_back(t);
                }
                CHECK(lists.make_mergeable());
                lists.reserve_for_merge(batch.size(), batch.size(), 0);
                lists.merge(batch);
                CHECK(batch.size() == 0);
                CHECK(batch.mapped_bytes() == 0);
                CHECK(copy_of(lists) == model);
            }
        }
        std::mt19937_64 random(seed);
        EdgeBuckets<Id> batch(size, 0);
        Lists model(size);
        for (int i = 0; i < 100'000; ++i) {
            const NodeId s = random() % 1000, t = random() % size;
            batch.push(s, static_cast<Id>(t));
            model[s].push_back(t);
        }
        constexpr NodeId nodes = 1000;
        batch.count_sources(0, nodes);
        const std::size_t parts = 1 + random() % 300;
        std::uint64_t next = 0;
        for (NodeId j = 0; j < nodes; ++j) {
            next += std::exchange(batch.per_node()[j], next);
            batch.part_of_node()[j] = static_cast<std::uint16_t>(random() % parts);
        }
        std::vector<Id> ids(next);
        batch.move_to_by_parts(0, ids.data(), parts);
        CHECK(batch.mapped_bytes() == 0);
        std::vector<Id> expected;
        for (NodeId j = 0; j < nodes; ++j) expected.insert(expected.end(), model[j].begin(), model[j].end());
        CHECK(ids == expected);
    }
}

// Waiting edges are packed into as few bytes as the size allows: every width, at the
// sizes where it changes, must give back each edge as pushed, extreme ids included, across
// chunk ends (records are written as whole words over the next record's bytes): read in
// place, copied through the streams of parts, and placed into empty lists and into lists
// that move.
template <class Id>
void packed_records_round_trip(NodeId size, std::size_t expected_record_bytes) {
    std::mt19937_64 random(size);
    const auto pick = [&]() -> NodeId {
        switch (random() % 4) {
            case 0: return size - 1 - random() % std::min<NodeId>(size, 3);
            case 1: return random() % std::min<NodeId>(size, 3);
            default: return random() % size;
        }
    };
    // Enough edges into one bucket to pass several chunk ends, and some everywhere.
    std::vector<std::pair<NodeId, NodeId>> edges;
    for (int i = 0; i < 60'000; ++i) {
        const NodeId source = i % 30 == 0 ? pick() : size - 1;
        edges.emplace_back(source, pick());
    }
    const auto pushed = [&](auto first, auto last) {
        auto batch = std::make_unique<EdgeBuckets<Id>>(size, 0);
        for (; first != last; ++first) batch->push(first->first, static_cast<Id>(first->second));
        return batch;
    };
    const auto batch = pushed(edges.begin(), edges.end());
    CHECK(batch->record_bytes() == expected_record_bytes);
    CHECK(batch->size() == edges.size());
    const unsigned shift = batch->bucket_shift();
    std::map<std::size_t, std::vector<std::pair<NodeId, NodeId>>> of_bucket;  // push order
    std::map<NodeId, std::vector<NodeId>> of_source;
    for (const auto& [s, t] : edges) {
        of_bucket[s >> shift].emplace_back(s, t);
        of_source[s].push_back(t);
    }

    std::mt19937_64 parts_random(size + 1);
    for (std::size_t b = 0; b < batch->bucket_count(); ++b) {
        const NodeId base = NodeId{b} << shift;
        std::vector<std::pair<NodeId, NodeId>> got;
        batch->for_each(b, [&](std::uint32_t offset, Id target) {
            got.emplace_back(base + offset, NodeId{target});
        });
        const auto expected = of_bucket.find(b);
        CHECK(batch->count(b) == got.size());
        CHECK(expected == of_bucket.end() ? got.empty() : got == expected->second);
        if (got.empty()) continue;
        // Sorted into a few parts (so that the hub's stream passes chunk ends) and placed.
        const NodeId nodes = std::min(size - base, NodeId{1} << shift);
        batch->count_sources(b, nodes);
        const std::size_t parts = 1 + parts_random() % 3;
        std::uint64_t next = 0;
        for (NodeId j = 0; j < nodes; ++j) {
            next += std::exchange(batch->per_node()[j], next);
            batch->part_of_node()[j] = static_cast<std::uint16_t>(parts_random() % parts);
        }
        std::vector<Id> ids(next);
        batch->move_to_by_parts(b, ids.data(), parts);
        std::vector<Id> by_source;
        for (auto at = of_source.lower_bound(base); at != of_source.end() && at->first >> shift == b; ++at) {
            by_source.insert(by_source.end(), at->second.begin(), at->second.end());
        }
        CHECK(ids == by_source);
    }
    CHECK(batch->size() == 0 && batch->mapped_bytes() == 0);

    // Placed into lists, empty and then holding the first half: a graph's node table is
    // mapped for its whole size, so only where that is cheap.
    if (size > (NodeId{1} << 25)) return;
    Adjacency<Id> lists(size);
    const auto half = edges.begin() + static_cast<std::ptrdiff_t>(edges.size() / 2);
    for (const auto& [first, last] : {std::pair{edges.begin(), half}, std::pair{half, edges.end()}}) {
        const auto next_batch = pushed(first, last);
        CHECK(lists.make_mergeable());
        lists.reserve_for_merge(next_batch->size(), next_batch->size(), 0);
        lists.merge(*next_batch);
        CHECK(next_batch->size() == 0 && next_batch->mapped_bytes() == 0);
    }
    CHECK(lists.edge_count() == edges.size());
    for (const auto& [source, targets] : of_source) {
        const auto successors = lists.successors(source);
        CHECK(std::vector<NodeId>(successors.begin(), successors.end()) == targets);
    }
}

void every_record_width_round_trips() {
    packed_records_round_trip<std::uint32_t>(1, 2);
    packed_records_round_trip<std::uint32_t>(16, 2);
    packed_records_round_trip<std::uint32_t>(17, 3);
    packed_records_round_trip<std::uint32_t>(4096, 3);
    packed_records_round_trip<std::uint32_t>(4097, 4);
    packed_records_round_trip<std::uint32_t>((NodeId{1} << 20) - 1, 4);
    packed_records_round_trip<std::uint32_t>(NodeId{1} << 20, 4);
    packed_records_round_trip<std::uint32_t>((NodeId{1} << 20) + 1, 5);
    packed_records_round_trip<std::uint32_t>(NodeId{1} << 24, 5);
    packed_records_round_trip<std::uint32_t>((NodeId{1} << 24) + 1, 6);
    packed_records_round_trip<std::uint32_t>(std::numeric_limits<std::uint32_t>::max(), 6);
    packed_records_round_trip<std::uint64_t>(4097, 4);
    packed_records_round_trip<std::uint64_t>((NodeId{1} << 24) + 1, 6);
    packed_records_round_trip<std::uint64_t>((NodeId{1} << 32) + 1, 7);
}

// A graph whose records would pass a word is refused before anything is sized from its
// bit counts (a shift by 64 or more is undefined).
void records_past_a_word_are_refused() {
    for (const NodeId size : {(NodeId{1} << 48) + 1, NodeId{1} << 60, ~NodeId{0}}) {
        bool refused = false;
        try {
            EdgeBuckets<std::uint64_t> batch(size, 0);
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        CHECK(refused);
    }
}

// A bulk load large and spread enough that its pages are asked for a bucket at a time,
// then grown a list at a time: the arrays must still grow and keep every edge.
void growth_after_a_bulk_placement() {
    constexpr NodeId size = 2'000'000;
    std::mt19937_64 random(7);
    Adjacency<std::uint32_t> lists(size);
    EdgeBuckets<std::uint32_t> batch(size, 0);
    std::vector<std::pair<NodeId, NodeId>> edges;
    for (NodeId i = 0; i < size; ++i) {
        const NodeId s = random() % size, t = random() % size;
        batch.push(s, static_cast<std::uint32_t>(t));
        edges.emplace_back(s, t);
    }
    lists.merge(batch);
    try {
        for (NodeId i = 0; i < size; ++i) {
            const NodeId s = i % 1000, t = random() % size;
            lists.append(s, static_cast<std::uint32_t>(t));
            edges.emplace_back(s, t);
        }
    } catch (const std::bad_alloc&) {
        CHECK(!"an append after a bulk placement was refused memory");
    }
    Lists model(size);
    for (const auto& [s, t] : edges) model[s].push_back(t);
    CHECK(copy_of(lists) == model);
}

std::map<NodeId, std::uint32_t> as_map(const DistanceMap& distances) {
    std::map<NodeId, std::uint32_t> map;
    for (std::size_t i = 0; i < distances.nodes.size(); ++i) {
        map.emplace(distances.nodes[i], distances.hops[i]);
    }
    return map;
}

void searches_agree_across_widths() {
    // The same edges stored narrow and wide give the same answers, from every source and
    // with every cutoff, both for results reached in order and for dense ones.
    std::mt19937_64 random(7);
    for (const NodeId size : {NodeId{50}, NodeId{3000}}) {
        Adjacency<std::uint32_t> narrow(size);
        Adjacency<std::uint64_t> wide(size);
        for (NodeId i = 0; i < size * 2; ++i) {
            const NodeId s = random() % size, t = random() % size;
            narrow.append(s, static_cast<std::uint32_t>(t));
            wide.append(s, t);
        }
        VisitedSet narrow_visits, wide_visits;
        for (NodeId source = 0; source < size; source += size / 25) {
            for (const std::optional<std::uint32_t> cutoff :
                 {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0},
                  std::optional<std::uint32_t>{1}, std::optional<std::uint32_t>{3}}) {
                CHECK(as_map(single_source_shortest_path_length(narrow, source, cutoff,
                                                                narrow_visits)) ==
                      as_map(single_source_shortest_path_length(wide, source, cutoff,
                                                                wide_visits)));
            }
        }
    }
}

// A visited set larger than the process could ever hold is refused before anything is
// mapped, and the set serves the next search as if nothing had happened.
void impossible_visited_sets_are_refused() {
    VisitedSet visited;
    bool refused = false;
    try {
        visited.start(std::size_t{1} << 46);  // 256 TiB of hop counts
    } catch (const std::bad_alloc&) {
        refused = true;
    }
    CHECK(refused);
    Adjacency<std::uint32_t> lists(3);
    lists.append(0, 1);
    lists.append(1, 2);
    CHECK(single_source_shortest_path_length(lists, 0, std::nullopt, visited).nodes.size() == 3);
}

void complete_graphs() {
    // 600 nodes: an array of 1.4 MB, written in three blocks whose pages are asked for ahead.
    for (const NodeId size : {NodeId{0}, NodeId{1}, NodeId{2}, NodeId{5}, NodeId{600}}) {
        const Lists lists = copy_of(Adjacency<std::uint32_t>::complete(size));
        CHECK(lists.size() == size);
        for (NodeId i = 0; i < size; ++i) {
            std::vector<NodeId> expected;
            for (NodeId j = 0; j < size; ++j) {
                if (j != i) expected.push_back(j);
            }
            CHECK(lists[i] == expected);
        }
        CHECK(copy_of(Adjacency<std::uint64_t>::complete(size)) == lists);
    }
    // Appending to a complete graph moves a packed list; the others stay.
    Adjacency<std::uint32_t> lists = Adjacency<std::uint32_t>::complete(4);
    lists.append(1, 1);
    lists.append(3, 0);
    CHECK((copy_of(lists) == Lists{{1, 2, 3}, {0, 2, 3, 1}, {0, 1, 3}, {0, 1, 2, 0}}));
}

// Lists too long for a node record's length field keep it beside the table, through every
// way of growing: single appends crossing the mark, merges crossing it, compaction.
void long_lists() {
    using Lists32 = Adjacency<std::uint32_t>;
    const std::uint64_t mark = Lists32::Head::long_mark;
    Lists32 lists(4);
    for (std::uint64_t i = 0; i < mark + 3; ++i) lists.append(1, static_cast<std::uint32_t>(i % 4));
    lists.append(2, 3);
    CHECK(lists.successors(1).size() == mark + 3);
    CHECK(lists.successors(1)[mark + 2] == (mark + 2) % 4);
    CHECK(lists.successors(2).size() == 1);
    CHECK(lists.make_mergeable());
    EdgeBuckets<std::uint32_t> batch(4, 0);
    for (std::uint64_t i = 0; i < mark; ++i) batch.push(3, 0);
    batch.push(1, 2);
    lists.reserve_for_merge(batch.size(), batch.size(), 0);
    lists.merge(batch);
    CHECK(lists.successors(1).size() == mark + 4 && lists.successors(1).back() == 2);
    CHECK(lists.successors(3).size() == mark && lists.successors(3)[mark - 1] == 0);
    CHECK(lists.successors(0).empty() && lists.successors(2).size() == 1);
    VisitedSet visited;
    CHECK(single_source_shortest_path_length(lists, 2, std::nullopt, visited).nodes.size() == 3);
    CHECK(single_source_shortest_path_length(lists, 1, std::nullopt, visited).nodes.size() == 4);

    // A first batch into empty lists that makes one long at once, then appends to it.
    Lists32 fresh(3);
    EdgeBuckets<std::uint32_t> first(3, 0);
    for (std::uint64_t i = 0; i < mark + 1; ++i) first.push(2, static_cast<std::uint32_t>(i % 3));
    first.push(0, 1);
    fresh.merge(first);
    fresh.append(2, 0);
    fresh.append(1, 2);
    CHECK(fresh.successors(2).size() == mark + 2 && fresh.successors(2)[mark] == mark % 3);
    CHECK(fresh.successors(2).back() == 0);
    CHECK(fresh.successors(0).size() == 1 && fresh.successors(0)[0] == 1);
    CHECK(fresh.successors(1).size() == 1 && fresh.successors(1)[0] == 2);
    CHECK(fresh.edge_count() == mark + 4);

    // A merge that makes a list long inside its spare room: no growth in the array, yet a
    // place in the side table.
    Lists32 roomy(2);
    for (std::uint64_t i = 0; i < mark - 2; ++i) roomy.append(0, 1);
    CHECK(roomy.make_mergeable());
    EdgeBuckets<std::uint32_t> one(2, 0);
    one.push(0, 0);
    roomy.merge(one);
    roomy.append(0, 1);
    CHECK(roomy.successors(0).size() == mark && roomy.successors(0)[mark - 2] == 0);
    CHECK(roomy.successors(0)[mark - 1] == 1 && roomy.successors(1).empty());
}

void layout_choice() {
    CHECK(uses_narrow_ids(0));
    CHECK(uses_narrow_ids(std::uint64_t{1} << 32) == (narrow_max_size == std::uint64_t{1} << 32));
    CHECK(!uses_narrow_ids((std::uint64_t{1} << 32) + 1));
    CHECK(uses_narrow_ids(narrow_max_size));
    CHECK(!uses_narrow_ids(narrow_max_size + 1));
    // A graph's width follows its size; both report the same size and accept the same ids.
    for (const NodeId size : {narrow_max_size, narrow_max_size + 1}) {
        if (size > 100'000) continue;  // a test build lowers the limit to reach this
        Graph graph(size);
        CHECK(graph.size() == size);
        CHECK(graph.add_edge(size - 1, 0).ok());
        CHECK(!graph.add_edge(size, 0).ok());
    }
}

// The node-id rules decided byte by byte, as the reader's state machine does for fields of
// any length, agree with the decoder of whole fields, value and first problem alike.
void streamed_ids_agree_with_whole_fields() {
    std::vector<std::string> fields = {
        "", "0", "7", "007", "+2", "+", "0x", "0x+", "0x+10", "+0x10", "0X10", "0x1f", "0x0A",
        "0xg", "0xx1", "00x1", "0+1", "++1", "-1", " 1", "1 ", "18446744073709551615",
        "18446744073709551616", "99999999999999999999x", "1x", "0xFFFFFFFFFFFFFFFF",
        "0x10000000000000000", "0x+FFFFFFFFFFFFFFFFF", "\xff", "4294967296"};
    std::mt19937 random(11);
    const std::string alphabet = "0123456789abcdefxX+- \xff";
    for (int i = 0; i < 20000; ++i) {
        std::string field;
        const int length = static_cast<int>(random() % 24);
        for (int k = 0; k < length; ++k) field += alphabet[random() % alphabet.size()];
        if (random() % 3 == 0) field = (random() % 2 ? "0x" : "") + std::string(random() % 2, '+') + field;
        fields.push_back(field);
    }
    for (const std::string& field : fields) {
        NodeId whole_value = 0;
        const io::IdError whole =
            io::parse_node_id(field.data(), field.data() + field.size(), whole_value).ec;
        io::NodeIdStream stream;
        for (const char c : field) stream.feed(static_cast<unsigned char>(c));
        NodeId streamed_value = 0;
        const io::IdError streamed = stream.finish(streamed_value);
        if (whole != streamed || (whole == io::IdError::None && whole_value != streamed_value)) {
            std::fprintf(stderr, "field \"%s\": whole and streamed decoding differ\n", field.c_str());
            ++failures;
        }
    }
}

// The UTF-8 check byte by byte agrees with the check of whole fields.
void streamed_text_agrees_with_whole_fields() {
    std::mt19937 random(12);
    const unsigned char pieces[] = {'a', 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xA0, 0xED, 0x9F, 0xA0,
                                    0xF0, 0x90, 0xF4, 0x8F, 0x90, 0xF5, 0xC0, 0xFF};
    for (int i = 0; i < 50000; ++i) {
        std::string field;
        const int length = static_cast<int>(random() % 10);
        for (int k = 0; k < length; ++k) field += static_cast<char>(pieces[random() % sizeof pieces]);
        const auto* bytes = reinterpret_cast<const unsigned char*>(field.data());
        const std::size_t whole = io::utf8_valid_prefix(bytes, field.size());
        io::Utf8Stream stream;
        for (const char c : field) stream.feed(static_cast<unsigned char>(c));
        const std::optional<std::size_t> streamed = stream.invalid_from();
        if ((whole == field.size()) != !streamed || (streamed && *streamed != whole)) {
            std::fprintf(stderr, "UTF-8 of a %zu-byte field: whole and streamed checks differ\n",
                         field.size());
            ++failures;
        }
    }
}

std::string temporary_path(const char* name) {
    return "/tmp/tessarin-core-test-" + std::to_string(::getpid()) + "-" + name;
}

io::LoadHooks window_of(std::size_t bytes) {
    io::LoadHooks hooks;
    hooks.map_window_bytes = bytes;
    return hooks;
}

// Every answer of a reader, in order, up to the end of records (at most `limit` answers).
std::vector<io::NextRecord> all_answers(const std::string& path, bool machine_only,
                                        const io::LoadHooks& hooks = {}) {
    auto opened = io::read_edge_list_csv(path, ',', hooks);
    io::EdgeRecordReader& reader = std::get<io::EdgeRecordReader>(opened);
    if (machine_only) reader.machine_only_for_tests();
    std::vector<io::NextRecord> answers;
    for (int i = 0; i < 200'000; ++i) {
        answers.push_back(reader.next());
        if (std::holds_alternative<io::EndOfRecords>(answers.back())) break;
    }
    return answers;
}

// Files larger than the reader's buffer, so that records straddle every refill: the
// plain-record shortcut answers exactly what the state machine alone answers. (The fuzzer's
// inputs are shorter than one buffer.)
void shortcut_agrees_with_the_machine_across_refills() {
    std::mt19937 random(13);
    const std::string odd[] = {"\"7\",8", "0x1f,2", "+3,4", "", "\r", "1,", "12345678901234567,9",
                               "99999999999999999999,1", "5,6,7", "a,b", "\xff,1",
                               "000000000000000000000000000042,1"};
    for (int file = 0; file < 24; ++file) {
        std::string text;
        const std::size_t size = (std::size_t{1} << 16) + random() % (3 << 16);
        const bool crlf = file % 3 == 0;
        while (text.size() < size) {
            if (random() % 200 == 0) {
                text += odd[random() % std::size(odd)];
            } else {
                text += std::to_string(random() % (random() % 2 ? 1000 : 4'000'000'000u)) + "," +
                        std::to_string(random() % 100000);
            }
            text += crlf ? "\r\n" : "\n";
        }
        const std::string path = "/tmp/tessarin-core-test-" + std::to_string(::getpid()) + ".csv";
        std::FILE* out = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        const auto read = all_answers(path, false, window_of(0));
        if (read != all_answers(path, true, window_of(0))) {
            std::fprintf(stderr, "file %d: the shortcut and the machine answer differently\n", file);
            ++failures;
        }
        // Mapped, in windows of one page to more than the file: the same answers.
        for (const std::size_t window : {std::size_t{1}, std::size_t{3} << 12, std::size_t{100'000},
                                         std::size_t{2} << 20}) {
            if (all_answers(path, false, window_of(window)) != read ||
                all_answers(path, true, window_of(window)) != read) {
                std::fprintf(stderr, "file %d: mapped in windows of %zu and read differ\n", file, window);
                ++failures;
            }
        }
        std::remove(path.c_str());
    }
}

void write_file(const std::string& path, const std::string& text) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
}

// A mapped file's last bytes, wherever they end against a page (in place, or copied
// because whole-word loads would pass the page), whatever they are (a record cut short, a
// byte-order mark that is the whole file, a bad record), answer what a read file answers.
void mapped_file_ends_agree_with_read() {
    const std::size_t page = io::FileWindow::page_bytes();
    const std::string ends[] = {"", "1", "12", "\xef\xbb\xbf", "3,4", "5,x", "\"6\",7", "8,9,", "\r\n"};
    int checked = 0;
    for (const std::size_t size : {std::size_t{1}, std::size_t{3}, page - 65, page - 64, page - 63,
                                   page - 7, page - 1, page, page + 1, 5 * page - 30, 16 * page + 5}) {
        for (const std::string& end : ends) {
            std::string text = size >= 3 && size % 2 == 0 ? "\xef\xbb\xbf" : "";
            for (unsigned i = 0; text.size() + end.size() + 12 < size; ++i) {
                text += std::to_string(i % 97) + "," + std::to_string(i * 7 % 1000) + "\n";
            }
            text += end;
            const std::string path = temporary_path("ends.csv");
            write_file(path, text);
            const auto read = all_answers(path, false, window_of(0));
            for (const std::size_t window : {page, 2 * page, std::size_t{2} << 20}) {
                if (all_answers(path, false, window_of(window)) != read) {
                    std::fprintf(stderr, "a %zu-byte file ending in \"%s\": mapped (window %zu) and read differ\n",
                                 text.size(), end.c_str(), window);
                    ++failures;
                }
            }
            ++checked;
            std::remove(path.c_str());
        }
    }
    CHECK(checked > 0);
}

// The stop hook changes the file under a mapped load at its n-th call (the load then goes
// on): cut to `keep` bytes, or `append` added.
struct FileChange {
    std::string path;
    int at_call = 1;
    int calls = 0;
    std::uint64_t keep = 0;
    std::string append;
};

io::LoadHooks changing_hooks(FileChange& change, std::size_t window) {
    io::LoadHooks hooks = window_of(window);
    hooks.context = &change;
    hooks.stop = [](void* context) {
        auto& change = *static_cast<FileChange*>(context);
        if (++change.calls == change.at_call) {
            if (change.append.empty()) {
                CHECK(::truncate(change.path.c_str(), static_cast<off_t>(change.keep)) == 0);
            } else {
                std::FILE* out = std::fopen(change.path.c_str(), "ab");
                std::fwrite(change.append.data(), 1, change.append.size(), out);
                std::fclose(out);
            }
        }
        return false;
    };
    return hooks;
}

// A file cut short under a mapped load (pages the mapping no longer has behind it raise
// SIGBUS as they are read) fails the load with one clear message, whether the cut is
// behind the scanner, in the window it is reading, ahead of it, or inside the last page;
// the process lives on and the next load works. A file that grows under the load is read
// to its new end, as a read file would be.
void a_file_changed_under_a_mapped_load() {
    const std::size_t page = io::FileWindow::page_bytes();
    std::string text;
    for (unsigned i = 0; text.size() < 40 * page; ++i) {
        text += std::to_string(i % 50) + "," + std::to_string(i % 7) + "\n";
    }
    const std::string path = temporary_path("shrinking.csv");
    const std::string shrank(io::shrank_message);
    struct Cut {
        int at_call;
        std::uint64_t keep;
        std::size_t window;
    };
    // A stop call comes before each segment: of one page with windows of a page or two.
    for (const Cut cut : {Cut{1, 0, page}, Cut{3, 10 * page, page}, Cut{3, 2 * page + 100, 2 * page},
                          Cut{5, 4 * page + 1, 2 * page}, Cut{10, 9 * page + 17, page},
                          Cut{39, text.size() - 3, page}, Cut{2, 20 * page, std::size_t{2} << 20}}) {
        write_file(path, text);
        FileChange change{path, cut.at_call, 0, cut.keep, {}};
        auto loaded = Graph::from_csv(path, 50, ',', changing_hooks(change, cut.window));
        const auto* failure = std::get_if<Failure>(&loaded);
        if (failure == nullptr || failure->message != shrank) {
            std::fprintf(stderr, "cut to %llu bytes at stop call %d (window %zu): %s\n",
                         static_cast<unsigned long long>(cut.keep), cut.at_call, cut.window,
                         failure ? failure->message.c_str() : "loaded");
            ++failures;
        }
    }
    // A cut found by a fault ends the reading there: the rest of the file is not walked
    // through, a fault per page, before the load answers.
    write_file(path, text);
    FileChange early{path, 1, 0, 0, {}};
    auto cut_early = Graph::from_csv(path, 50, ',', changing_hooks(early, page));
    CHECK(std::holds_alternative<Failure>(cut_early) && early.calls <= 3);

    // Streamed, a cut only shortens the file: the records before it load.
    write_file(path, text);
    FileChange streamed_cut{path, 1, 0, 8, {}};
    auto streamed = Graph::from_csv(path, 50, ',', changing_hooks(streamed_cut, 0));
    CHECK(std::holds_alternative<Graph>(streamed));

    const std::string more = "49,6\n48,5";
    write_file(path, text);
    const Lists whole = std::get<Graph>(Graph::from_csv(path, 50, ',')).lists();
    write_file(path, text + more);
    const Lists grown = std::get<Graph>(Graph::from_csv(path, 50, ',', window_of(0))).lists();
    CHECK(grown != whole);
    // The last stop call comes as the end first seen is reached.
    for (const int at_call : {1, 20, 39, 40}) {
        write_file(path, text);
        FileChange append{path, at_call, 0, 0, more};
        auto loaded = Graph::from_csv(path, 50, ',', changing_hooks(append, page));
        const Graph* graph = std::get_if<Graph>(&loaded);
        if (graph == nullptr || graph->lists() != grown) {
            std::fprintf(stderr, "appended at stop call %d of %d: %s\n", at_call, append.calls,
                         graph ? "loaded without it" : std::get<Failure>(loaded).message.c_str());
            ++failures;
        }
    }
    std::remove(path.c_str());
}

// Child processes, with a pipe for what they report: what the SIGBUS handler does with
// faults that are not a load's. Returns how the child ended.
template <class Body>
int in_child(Body&& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

volatile sig_atomic_t g_earlier_handler_saw = 0;

// A SIGBUS outside every window ends the process as if no load had ever mapped anything
// (the default action), or reaches the handler that was installed before (which may end
// the process itself), with its own information; a load's faults never reach that one.
void other_bus_errors_pass_through() {
    const std::string data = temporary_path("other.bin");
    const std::string csv = temporary_path("load.csv");
    write_file(csv, "0,1\n1,0\n");
    const auto fault_in_another_mapping = [&] {
        write_file(data, std::string(8192, 'x'));
        const int fd = ::open(data.c_str(), O_RDONLY);
        auto* bytes = static_cast<volatile unsigned char*>(
            ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0));
        CHECK(::ftruncate(::open(data.c_str(), O_WRONLY), 0) == 0);
        return bytes[4096];  // SIGBUS
    };
    // The default action, with the guard installed by an earlier load.
    const int plain = in_child([&] {
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &fallback, nullptr);
        CHECK(std::holds_alternative<Graph>(Graph::from_csv(csv, 2, ',')));
        (void)fault_in_another_mapping();
    });
    CHECK(WIFSIGNALED(plain) && WTERMSIG(plain) == SIGBUS);

    // An earlier handler gets the fault, with its address; during a load that survives a
    // fault of its own.
    const int chained = in_child([&] {
        struct sigaction earlier {};
        earlier.sa_flags = SA_SIGINFO;
        earlier.sa_sigaction = [](int, siginfo_t* info, void*) {
            ::_exit(info->si_code == BUS_ADRERR && info->si_addr != nullptr ? 42 : 43);
        };
        sigemptyset(&earlier.sa_mask);
        ::sigaction(SIGBUS, &earlier, nullptr);
        std::string text;
        while (text.size() < 64 * 1024) text += "0,1\n";
        write_file(csv, text);
        FileChange cut{csv, 2, 0, 4, {}};
        auto loaded = Graph::from_csv(csv, 2, ',', changing_hooks(cut, 4096));
        CHECK(std::holds_alternative<Failure>(loaded));
        (void)fault_in_another_mapping();
        ::_exit(1);
    });
    CHECK(WIFEXITED(chained) && WEXITSTATUS(chained) == 42);

    // A SIGBUS sent, not raised by a fault, goes on too: here to a handler that returns,
    // every time.
    const int sent = in_child([&] {
        struct sigaction earlier {};
        earlier.sa_handler = [](int) { g_earlier_handler_saw = g_earlier_handler_saw + 1; };
        sigemptyset(&earlier.sa_mask);
        ::sigaction(SIGBUS, &earlier, nullptr);
        CHECK(std::holds_alternative<Graph>(Graph::from_csv(csv, 2, ',')));
        ::raise(SIGBUS);
        ::raise(SIGBUS);
        ::_exit(g_earlier_handler_saw == 2 ? 7 : 8);
    });
    CHECK(WIFEXITED(sent) && WEXITSTATUS(sent) == 7);

    // A handler reset on delivery runs once; the fault that comes again takes the default
    // action (its 2nd call would be a fault going round for ever).
    const int reset = in_child([&] {
        struct sigaction earlier {};
        earlier.sa_handler = [](int) {
            g_earlier_handler_saw = g_earlier_handler_saw + 1;
            if (g_earlier_handler_saw > 1) ::_exit(9);
        };
        earlier.sa_flags = SA_RESETHAND;
        sigemptyset(&earlier.sa_mask);
        ::sigaction(SIGBUS, &earlier, nullptr);
        CHECK(std::holds_alternative<Graph>(Graph::from_csv(csv, 2, ',')));
        (void)fault_in_another_mapping();
    });
    CHECK(WIFSIGNALED(reset) && WTERMSIG(reset) == SIGBUS);

    // With SIGBUS blocked a fault is not delivered at all: such a load reads its file, and
    // one cut short under it is no crash.
    const int blocked = in_child([&] {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        ::pthread_sigmask(SIG_BLOCK, &bus, nullptr);
        std::string text;
        while (text.size() < 64 * 1024) text += "0,1\n";
        write_file(csv, text);
        FileChange cut{csv, 2, 0, 4, {}};
        (void)Graph::from_csv(csv, 2, ',', changing_hooks(cut, 4096));
        ::_exit(5);
    });
    CHECK(WIFEXITED(blocked) && WEXITSTATUS(blocked) == 5);
    std::remove(data.c_str());
    std::remove(csv.c_str());
}

// What a load asked of its hooks: waits begun and ended, stop checks, and whether any
// stop check came while a wait was under way.
struct HookLog {
    int begun = 0;
    int ended = 0;
    int stops = 0;
    bool stop_during_wait = false;
    int stop_from = -1;  // the stop check from which stop answers true; -1: never
};

io::LoadHooks logging_hooks(HookLog& log, int wake_ms) {
    io::LoadHooks hooks;
    hooks.context = &log;
    hooks.wake_ms = wake_ms;
    hooks.stop = [](void* context) {
        auto& log = *static_cast<HookLog*>(context);
        log.stop_during_wait |= log.begun != log.ended;
        ++log.stops;
        return log.stop_from >= 0 && log.stops > log.stop_from;
    };
    hooks.begin_wait = [](void* context) -> void* {
        auto& log = *static_cast<HookLog*>(context);
        ++log.begun;
        return &log.ended;
    };
    hooks.end_wait = [](void* context, void* token) {
        auto& log = *static_cast<HookLog*>(context);
        if (token == &log.ended) ++log.ended;
    };
    return hooks;
}


// A regular file never waits, so the wait hooks never run; a pipe or FIFO waits between the
// hooks, in pairs, for a writer and for data, and only when nothing is there yet; and a stop
// answered after a wake-up ends the wait with Interrupted and nothing left open.
void waits_run_between_the_hooks() {
    const std::string text = "0,1\n1,2\n2,0\n";
    const Lists expected = {{1}, {2}, {0}};
    const auto lists_of = [](auto& loaded) {
        const Graph* graph = std::get_if<Graph>(&loaded);
        return graph ? graph->lists() : Lists{};
    };

    const std::string regular = temporary_path("regular.csv");
    std::FILE* out = std::fopen(regular.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    HookLog on_file;
    auto from_file = Graph::from_csv(regular, 3, ',', logging_hooks(on_file, -1));
    CHECK(lists_of(from_file) == expected);
    CHECK(on_file.begun == 0 && on_file.ended == 0);
    std::remove(regular.c_str());

    // A FIFO opened before its writer: the open does not wait, the first read does.
    const std::string fifo = temporary_path("fifo");
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    HookLog on_fifo;
    std::thread writer([&] {
        ::usleep(50'000);
        const int fd = ::open(fifo.c_str(), O_WRONLY);
        for (const char c : text) {  // one byte at a time, with pauses
            CHECK(::write(fd, &c, 1) == 1);
            ::usleep(1'000);
        }
        ::close(fd);
    });
    auto from_fifo = Graph::from_csv(fifo, 3, ',', logging_hooks(on_fifo, 10));
    writer.join();
    CHECK(lists_of(from_fifo) == expected);
    CHECK(on_fifo.begun > 1 && on_fifo.begun == on_fifo.ended && !on_fifo.stop_during_wait);

    // Data and the writer's end already there: nothing to wait for.
    int ends[2];
    CHECK(::pipe(ends) == 0);
    CHECK(::write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    HookLog on_full_pipe;
    auto from_pipe = Graph::from_csv("/dev/fd/" + std::to_string(ends[0]), 3, ',',
                                     logging_hooks(on_full_pipe, 10));
    ::close(ends[0]);
    CHECK(lists_of(from_pipe) == expected);
    CHECK(on_full_pipe.begun == 0);

    // No writer ever comes; the third stop check (after two wake-ups) says stop.
    HookLog stopped;
    stopped.stop_from = 2;
    const int open_before = static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
    auto interrupted = Graph::from_csv(fifo, 3, ',', logging_hooks(stopped, 10));
    const int open_after = static_cast<int>(std::distance(
        std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
    CHECK(std::holds_alternative<Graph::Interrupted>(interrupted));
    CHECK(stopped.stops == 3 && stopped.begun == 2 && stopped.ended == 2);
    CHECK(open_after == open_before);
    std::remove(fifo.c_str());
}

std::map<std::string, std::string> fake_files;

std::optional<std::string> read_fake(const std::string& path) {
    const auto found = fake_files.find(path);
    if (found == fake_files.end()) return std::nullopt;
    return found->second;
}

void memory_limit_files() {
    namespace ml = memory_limit;
    CHECK(ml::parse_limit("max\n") == std::nullopt);
    CHECK(ml::parse_limit("1073741824\n") == std::uint64_t{1} << 30);
    CHECK(ml::parse_limit("9223372036854771712\n") == std::uint64_t{9223372036854771712u});
    CHECK(ml::parse_limit("") == std::nullopt);
    CHECK(ml::parse_limit("12ab") == std::nullopt);
    CHECK(ml::parse_limit("99999999999999999999999") == std::nullopt);

    // Unified hierarchy: the group and each ancestor.
    CHECK((ml::limit_files("0::/user.slice/session-2.scope\n") ==
           std::vector<std::string>{"/sys/fs/cgroup/user.slice/session-2.scope/memory.max",
                                    "/sys/fs/cgroup/user.slice/memory.max",
                                    "/sys/fs/cgroup/memory.max"}));
    // A container in its own namespace sees itself as the root.
    CHECK((ml::limit_files("0::/\n") == std::vector<std::string>{"/sys/fs/cgroup/memory.max"}));
    // v1: only the memory controller's line counts, in a combined list too.
    CHECK((ml::limit_files("12:cpu,cpuacct:/docker/abc\n"
                           "9:memory:/docker/abc\n"
                           "1:name=systemd:/docker/abc\n") ==
           std::vector<std::string>{"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes",
                                    "/sys/fs/cgroup/memory/memory.limit_in_bytes"}));
    CHECK((ml::limit_files("4:blkio,memory:/\n") ==
           std::vector<std::string>{"/sys/fs/cgroup/memory/memory.limit_in_bytes"}));
    CHECK(ml::limit_files("garbage\n\n3:pids:/x\n").empty());

    const std::uint64_t machine = std::uint64_t{24} << 30;
    fake_files = {{"/sys/fs/cgroup/a/b/memory.max", "max\n"},
                  {"/sys/fs/cgroup/a/memory.max", "2147483648\n"},
                  {"/sys/fs/cgroup/memory.max", "max\n"}};
    CHECK(ml::lowest(machine, ml::limit_files("0::/a/b\n"), read_fake) == std::uint64_t{2} << 30);
    fake_files = {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}};
    CHECK(ml::lowest(machine, ml::limit_files("5:memory:/\n"), read_fake) == machine);
    fake_files = {};  // unreadable files limit nothing
    CHECK(ml::lowest(machine, ml::limit_files("0::/a\n"), read_fake) == machine);
}

}  // namespace

int main() {
    both_widths_agree_with_a_model();
    parts_keep_push_order<std::uint32_t>();
    parts_keep_push_order<std::uint64_t>();
    every_record_width_round_trips();
    records_past_a_word_are_refused();
    growth_after_a_bulk_placement();
    searches_agree_across_widths();
    impossible_visited_sets_are_refused();
    complete_graphs();
    layout_choice();
    long_lists();
    streamed_ids_agree_with_whole_fields();
    streamed_text_agrees_with_whole_fields();
    // Each version of the byte sorting the processor runs, end to end (the narrower ones
    // are otherwise only compared with the widest under assertions).
    for (const io::BreakWay way : {io::BreakWay::baseline, io::BreakWay::wide, io::BreakWay::widest}) {
        io::limit_break_way_for_tests(way);
        shortcut_agrees_with_the_machine_across_refills();
        mapped_file_ends_agree_with_read();
    }
    a_file_changed_under_a_mapped_load();
    other_bus_errors_pass_through();
    waits_run_between_the_hooks();
    memory_limit_files();
    if (failures != 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::puts("core tests passed");
    return 0;
}
