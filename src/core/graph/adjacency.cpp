// The growth paths of Adjacency<Id>: moving a list, compaction, the bulk merge and the
// complete graph. See the note at the top of adjacency.hpp.
#include "adjacency.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "../memory.hpp"

namespace tessarin {

namespace {

// Holes are left alone below this many slots: compacting costs a pass over every node.
constexpr std::uint64_t min_compaction_holes = std::uint64_t{1} << 16;

constexpr std::uint64_t page_bytes = 4096;

// Placing a bucket gives its chunks back as it reads them, 2 to 8 bytes an edge by the
// graph's size, and writes its ids, 4 (8): memory does not grow where a record takes at
// least an id's bytes, and elsewhere only toward what the lists take in the end, except by
// the pages it has begun and not filled.
// Each list being written has at most two of those (its first and its current), so a
// bucket's excess is at most the lesser of its whole span of the array and two pages per
// list it adds to. A bucket whose excess can pass `allowance` is placed in parts.
std::uint64_t spread_bytes(std::uint64_t region_bytes, std::uint64_t lists) noexcept {
    return std::min(region_bytes + page_bytes, 2 * page_bytes * lists);
}

// Splits the nodes [0, nodes) of a bucket, whose lists start at starts[j] and end at
// starts[j + 1] (the last at `end`), into runs of consecutive nodes whose spread stays
// within `allowance` where a single node allows it; writes each node's run number to
// part_of and returns how many runs there are.
template <class Id>
std::size_t split_into_parts(const std::uint64_t* starts, std::uint64_t end, std::uint64_t nodes,
                             std::uint64_t allowance, std::uint16_t* part_of) noexcept {
    std::size_t part = 0;
    std::uint64_t region = 0;
    std::uint64_t lists = 0;
    for (std::uint64_t j = 0; j < nodes; ++j) {
        const std::uint64_t length = (j + 1 < nodes ? starts[j + 1] : end) - starts[j];
        if (length == 0) {
            part_of[j] = static_cast<std::uint16_t>(part);
            continue;
        }
        if (lists != 0 && spread_bytes((region + length) * sizeof(Id), lists + 1) > allowance) {
            ++part;
            region = lists = 0;
        }
        region += length;
        ++lists;
        part_of[j] = static_cast<std::uint16_t>(part);
    }
    return part + 1;
}

// What placing one bucket may hold beyond the batch's own memory, whose chunks take
// `mapped` bytes: a small share of it, so that the peak stays the batch's however its
// sources are spread, and enough that a uniformly spread batch is never split.
constexpr std::uint64_t placing_allowance(std::uint64_t mapped) noexcept {
    return std::max<std::uint64_t>(std::uint64_t{1} << 18, mapped / 128);
}

// Whether placing a bucket of `edges` new edges over `nodes` nodes into empty lists writes
// every node's record: where edges reach most of the nodes, so that no branch on an empty
// list is mispredicted; elsewhere only the records of lists with edges, so that a sparse
// node table stays unwritten.
constexpr bool every_record_written(std::uint64_t edges, std::uint64_t nodes) noexcept {
    return edges * 4 >= nodes;
}

}  // namespace

template <class Id>
void Adjacency<Id>::set_length(NodeId node, Head& head, std::uint64_t length,
                               bool growable) noexcept {
    if (length < Head::long_mark) {
        head.set(head.begin(), length, growable);  // lists never shrink: it was short too
        return;
    }
    const auto at = std::lower_bound(
        long_lengths_.begin(), long_lengths_.end(), node,
        [](const LongLength& entry, NodeId wanted) { return entry.node < wanted; });
    if (at != long_lengths_.end() && at->node == node) {
        at->length = length;
    } else {
        assert(long_lengths_.size() < long_lengths_.capacity());  // room taken beforehand
        long_lengths_.insert(at, LongLength{node, length});
    }
    head.set(head.begin(), Head::long_mark, growable);
}

template <class Id>
std::uint64_t Adjacency<Id>::long_length(NodeId node) const noexcept {
    const auto at = std::lower_bound(
        long_lengths_.begin(), long_lengths_.end(), node,
        [](const LongLength& entry, NodeId wanted) { return entry.node < wanted; });
    assert(at != long_lengths_.end() && at->node == node);
    return at->length;
}

template <class Id>
void Adjacency<Id>::reserve(std::uint64_t slots, std::uint64_t other_bytes) {
    if (slots <= ids_.size()) return;
    if (slots > Head::max_begin) throw std::bad_alloc();
    require_allocatable(size() * sizeof(Head) + slots * sizeof(Id) + other_bytes);
    // Grown by half again, so that appends move the mapping rarely; only pages that are
    // written cost memory, so a spare half is address space, not RAM.
    const std::uint64_t roomy = std::min(Head::max_begin, std::max(slots, ids_.size() * 3 / 2));
    try {
        ids_.resize(roomy);
    } catch (const std::bad_alloc&) {
        if (roomy == slots) throw;
        ids_.resize(slots);
    }
}

template <class Id>
void Adjacency<Id>::move_to_end(NodeId node, std::uint64_t needed) {
    Head& head = heads_[node];
    const std::uint64_t begin = head.begin();
    const std::uint64_t length = this->length(node, head);
    const std::uint64_t room = capacity(node, head);
    const std::uint64_t grown = growable_capacity(needed);
    if (grown > Head::max_begin) throw std::bad_alloc();
    if (begin + room == used_) {
        // The last list in the array grows where it is. The order holds if it is the last
        // list with room, or the first; an empty list's start says nothing of its place.
        reserve(begin + grown);
        used_ = begin + grown;
        ordered_ = ordered_ && (room != 0 || begin == 0);
        set_length(node, head, length, true);
        slack_ += grown - room;
        return;
    }
    reserve(used_ + grown);
    std::memcpy(ids_.data() + used_, ids_.data() + begin, length * sizeof(Id));
    head.set_begin(used_);
    set_length(node, head, length, true);
    used_ += grown;
    holes_ += room;
    slack_ += grown - room;
    ordered_ = false;
}

template <class Id>
void Adjacency<Id>::compact_if_worthwhile() noexcept {
    // A list that moves leaves less behind than the room it takes (its room doubles), so
    // holes stay below half the array: reclaim them at a quarter. The moves that made them
    // pay for the pass, which is also over every node, hence the share of the node count.
    if (holes_ >= min_compaction_holes && holes_ >= used_ / 4 && holes_ >= size() / 16 &&
        used_ >= compaction_retry_used_ && !compact(false)) {
        // Refused memory: not again at every move, only once the array has grown by half.
        compaction_retry_used_ = used_ + used_ / 2;
    }
}

template <class Id>
bool Adjacency<Id>::compact(bool pack) noexcept {
    try {
        const std::uint64_t slots = used_ - holes_ - (pack ? slack_ : 0);
        require_allocatable(size() * sizeof(Head) + (used_ + slots) * sizeof(Id));
        MappedArray<Id> compacted(slots);
        std::uint64_t next = 0;
        for (NodeId node = 0; node < size(); ++node) {
            Head& head = heads_[node];
            // Lists without room are left alone: their records may not even be in memory.
            if (capacity(node, head) == 0) continue;
            const std::uint64_t length = this->length(node, head);
            std::memcpy(compacted.data() + next, ids_.data() + head.begin(), length * sizeof(Id));
            head.set_begin(next);
            set_length(node, head, length, head.growable() && !pack);
            next += capacity(node, head);
        }
        assert(next == compacted.size());
        ids_.swap(compacted);
        used_ = next;
        holes_ = 0;
        compaction_retry_used_ = 0;
        if (pack) slack_ = 0;
        ordered_ = true;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

template <class Id>
bool Adjacency<Id>::make_mergeable() noexcept {
    // Packed, since a merge follows: with no list holding spare room, a merge need not
    // look at each list to know how far the lists grow.
    return ordered_ || compact(true);
}

template <class Id>
void Adjacency<Id>::merge(EdgeBuckets<Id>& batch) {
    assert(ordered_);
    const std::uint64_t added = batch.size();
    if (added == 0) return;
    const NodeId node_count = size();
    if (used_ == 0) {
        // The batch gives its memory back bucket by bucket as the array fills: not counted.
        reserve_for_merge(added, added, 0);
        fill(batch);
        return;
    }
    const unsigned shift = batch.bucket_shift();
    const std::size_t buckets = batch.bucket_count();
    const NodeId bucket_nodes = NodeId{1} << shift;

    // Per node of the bucket at hand: first its new edges, then where the next one goes.
    const std::span<std::uint64_t> per_node = batch.per_node();
    // How far a list outgrows its room when `added` ids join it: a packed list, or a
    // growable one that overflows, becomes packed at its new length.
    const auto growth_of = [&](NodeId node, const Head& head, std::uint64_t joining) -> std::uint64_t {
        const std::uint64_t length = this->length(node, head) + joining;
        const std::uint64_t room = capacity(node, head);
        return length > room ? length - room : 0;
    };

    // Pass 1: how much each bucket's lists grow, so that the array can be sized first.
    const std::span<std::uint64_t> growth = batch.per_bucket();
    std::uint64_t total_growth = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        growth[b] = 0;
        if (batch.count(b) == 0) continue;
        if (slack_ == 0) {
            growth[b] = batch.count(b);  // no list has room to spare: each edge needs a slot
        } else {
            const NodeId base = NodeId{b} << shift;
            const NodeId nodes = std::min(node_count - base, bucket_nodes);
            batch.count_sources(b, nodes);
            for (NodeId i = 0; i < nodes; ++i) {
                if (per_node[i] != 0) growth[b] += growth_of(base + i, heads_[base + i], per_node[i]);
            }
        }
        total_growth += growth[b];
    }
    // The only allocation: past it nothing can fail. Lists that become long take room in
    // the side table whether or not they grow in the array. A stream's appender has taken
    // this room already, with its batch counted.
    reserve_for_merge(total_growth, added, 0);

    // Pass 2, from the last bucket to the first, filling the array from its new end: each
    // list moves by the growth of all the lists before it, so going backwards never
    // overwrites a list not yet moved. Lists that keep their room move together, as one
    // block, since ordered lists are contiguous; lists without room and without new edges
    // are not touched at all.
    //
    // Lists moved to the array's new end take pages while the bucket's chunks are still
    // held; a bucket larger than the allowance is therefore sorted into parts of its source
    // range first, each part placed as soon as its lists have moved, so that its chunks go
    // back as the moved lists take pages, not after the whole bucket has moved.
    const std::uint64_t part_edges =
        placing_allowance(batch.mapped_bytes()) / batch.record_bytes();
    std::uint16_t* const part_of = batch.part_of_node().data();
    Id* const ids = ids_.data();
    std::uint64_t growth_before = total_growth;  // of the lists up to the current point
    std::uint64_t next_begin = used_ + total_growth;  // of the list after the current point
    for (std::size_t b = buckets; b-- > 0;) {
        const std::uint64_t edges = batch.count(b);
        const bool has_edges = edges != 0;
        // Without edges to add and without lists to move, a bucket has nothing to do.
        if (!has_edges && (growth_before == 0 || used_ == 0)) continue;
        const NodeId base = NodeId{b} << shift;
        const NodeId nodes = std::min(node_count - base, bucket_nodes);
        if (has_edges) batch.count_sources(b, nodes);
        // Parts of at least part_edges edges and at most 64 of them; a bucket that makes
        // one part (a hub's) is placed as it is, since sorting it would only copy it.
        bool in_parts = false;
        std::optional<typename EdgeBuckets<Id>::Parts> parts;
        if (edges > part_edges) {
            const std::uint64_t per_part = std::max(part_edges, edges / 64 + 1);
            std::size_t part = 0;
            std::uint64_t filled = 0;
            for (NodeId j = 0; j < nodes; ++j) {
                if (filled >= per_part && per_node[j] != 0) {
                    ++part;
                    filled = 0;
                }
                filled += per_node[j];
                part_of[j] = static_cast<std::uint16_t>(part);
            }
            in_parts = part != 0;
            if (in_parts) parts.emplace(batch.sort_into_parts(b, part + 1));
        }
        // The block of lists not yet moved that all move by block_shift: [low, high).
        std::uint64_t block_low = 0;
        std::uint64_t block_high = 0;
        std::uint64_t block_shift = 0;
        const auto move_block = [&] {
            if (block_shift != 0 && block_high > block_low) {
                std::memmove(ids + block_low + block_shift, ids + block_low,
                             (block_high - block_low) * sizeof(Id));
            }
            block_low = block_high = block_shift = 0;
        };
        for (NodeId j = nodes; j-- > 0;) {
            if (in_parts && j + 1 < nodes && part_of[j] != part_of[j + 1]) {
                // The lists of the part above are in place: its edges can follow them.
                move_block();
                batch.move_part_to(*parts, part_of[j + 1], ids);
            }
            const std::uint64_t joining = has_edges ? per_node[j] : 0;
            Head& head = heads_[base + j];
            const NodeId node = base + j;
            const std::uint64_t room = used_ == 0 ? 0 : capacity(node, head);
            if (room == 0 && joining == 0) continue;
            const std::uint64_t length = room == 0 ? 0 : this->length(node, head);
            const std::uint64_t grows = length + joining > room ? length + joining - room : 0;
            // Once nothing before a list grows, it stays where it is (next_begin may be stale
            // there: buckets with nothing to move or add are skipped).
            const std::uint64_t moved_to =
                growth_before == 0 ? head.begin() : next_begin - room - grows;
            next_begin = moved_to;
            // A list that grows ends where the block above it now starts, which may be
            // inside that block's old place: the block goes first.
            if (grows != 0) move_block();
            if (room != 0) {
                const std::uint64_t begin = head.begin();
                if (grows != 0) {
                    if (moved_to != begin && length != 0) {
                        std::memmove(ids + moved_to, ids + begin, length * sizeof(Id));
                    }
                } else if (moved_to != begin) {
                    if (block_shift == 0) block_high = begin + room;
                    block_low = begin;
                    block_shift = moved_to - begin;
                }
            }
            growth_before -= grows;
            if (joining != 0) {
                per_node[j] = moved_to + length;  // where its first new edge goes
                // A list that outgrew its room is packed from now on.
                slack_ -= grows == 0 ? joining : room - length;
                head.set_begin(moved_to);
                set_length(node, head, length + joining, grows == 0 && head.growable());
            } else {
                head.set_begin(moved_to);
            }
        }
        move_block();
        if (!has_edges) continue;
        // The new edges, after each list's old ones.
        if (in_parts) {
            batch.move_part_to(*parts, part_of[0], ids);
            batch.move_rest_to(*parts, ids);
        } else {
            batch.move_to(b, ids);
        }
    }
    assert(growth_before == 0);
    used_ += total_growth;
    edges_ += added;
}

template <class Id>
void Adjacency<Id>::fill(EdgeBuckets<Id>& batch) noexcept {
    const NodeId node_count = size();
    const unsigned shift = batch.bucket_shift();
    const NodeId bucket_nodes = NodeId{1} << shift;
    std::uint64_t* const per_node = batch.per_node().data();
    Head* const heads = heads_.data();
    Id* const ids = ids_.data();
    std::uint64_t next = 0;  // where the next list starts
    const std::uint64_t allowance = placing_allowance(batch.mapped_bytes());

    for (std::size_t b = 0; b < batch.bucket_count(); ++b) {
        const std::uint64_t edges = batch.count(b);
        if (edges == 0) continue;
        const NodeId base = NodeId{b} << shift;
        const NodeId nodes = std::min(node_count - base, bucket_nodes);
        batch.count_sources(b, nodes);
        std::uint64_t lists = 0;
        const bool every_record = every_record_written(edges, nodes);
        // Pages that a bucket writes whole are asked for in one call, not faulted in one
        // write at a time (see prefault_for_writing): its stretch of the node table here,
        // its ids below.
        if (every_record) heads_.prefault(base, base + nodes);
        for (NodeId j = 0; j < nodes; ++j) {
            const std::uint64_t joining = per_node[j];
            per_node[j] = next;  // where its first edge goes
            lists += joining != 0;
            Head& head = heads[base + j];
            if (joining >= Head::long_mark) [[unlikely]] {
                head.set(next, 0, false);
                set_length(base + j, head, joining, false);
            } else if (every_record) {
                head.set(joining != 0 ? next : 0, joining, false);
            } else if (joining != 0) {
                head.set(next, joining, false);
            }
            next += joining;
        }
        const std::uint64_t spread = spread_bytes(edges * sizeof(Id), lists);
        if (spread <= allowance) {
            // These pages are taken before the chunks that pay for them are given back:
            // only a share within the allowance.
            if (edges * sizeof(Id) <= allowance) ids_.prefault(next - edges, next);
            batch.move_to(b, ids);
        } else {
            // Few enough parts that their streams' unfilled pages stay within the allowance.
            const std::uint64_t part_allowance = std::max(allowance, spread / 64);
            const std::size_t parts = split_into_parts<Id>(
                per_node, next, nodes, part_allowance, batch.part_of_node().data());
            batch.move_to_by_parts(b, ids, parts);
        }
    }
    used_ = next;
    edges_ += next;
}

template <class Id>
Adjacency<Id> Adjacency<Id>::complete(NodeId size) {
    Adjacency graph(size);
    if (size < 2) return graph;
    const std::uint64_t per_list = size - 1;
    const std::uint64_t total = size * per_list;
    graph.reserve(total);
    if (per_list >= Head::long_mark) graph.reserve_long_lengths(size);
    Id* const ids = graph.ids_.data();
    // The array is written whole, front to back: its pages are asked for a block ahead of
    // the writes, in one call each (see prefault_for_writing), not faulted in one at a time.
    constexpr std::uint64_t block_ids = (std::uint64_t{1} << 19) / sizeof(Id);
    std::uint64_t asked = 0;  // ids [0, asked) have their pages
    for (NodeId i = 0; i < size; ++i) {
        const std::uint64_t list_end = (i + 1) * per_list;
        if (list_end > asked) {
            const std::uint64_t upto = std::min(total, std::max(list_end, asked + block_ids));
            graph.ids_.prefault(asked, upto);
            asked = upto;
        }
        Id* list = ids + i * per_list;
        // Every list is the id range with its own id cut out.
        for (NodeId j = 0; j < i; ++j) list[j] = static_cast<Id>(j);
        for (NodeId j = i + 1; j < size; ++j) list[j - 1] = static_cast<Id>(j);
        Head& head = graph.heads_[i];
        head.set_begin(i * per_list);
        graph.set_length(i, head, per_list, false);
    }
    graph.used_ = total;
    graph.edges_ = graph.used_;
    return graph;
}

template class Adjacency<std::uint32_t>;
template class Adjacency<std::uint64_t>;

}  // namespace tessarin
