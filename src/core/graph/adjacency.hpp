// Adjacency<Id>: the successor lists of one graph, all of them in one shared array of ids
// of width Id, plus an 8-byte record per node saying where its list is.
//
// Read before changing: the layout and its two ways of growing.
// - Each node's record (Head) holds the start of its list in the shared array, its length,
//   and whether the list is growable. A packed list has exactly its length in room; a
//   growable one has max(4, the next power of two) of it. Nothing else records capacity,
//   so every operation that changes a length keeps that rule.
// - Bulk storing (`merge`, used by from_csv and by large add_edges batches) keeps the lists
//   in node order with no gaps ("ordered"), moving them towards the end of the array from
//   the back and writing each new edge once, bucket by bucket: a single pass over the
//   array, with the packed result a bulk build should have.
// - Single appends (`append`) fill a list's room, and a full list moves to the end of the
//   array with twice the room, leaving a hole behind. Holes are reclaimed by compacting
//   the array in node order once they reach a quarter of it (and a share of the node
//   count, since the pass also reads every record); compaction keeps each list's room,
//   so a list that keeps growing is not moved again and again.
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../mapped_array.hpp"
#include "edge_buckets.hpp"
#include "../node_id.hpp"

namespace tessarin {

template <class Id>
class Adjacency {
public:
    using IdType = Id;

    // Where one node's list lives, in one 64-bit word: 40 bits of start, 23 bits of length,
    // the growable flag. The node table is the whole cost of a sparse graph, so lists of
    // 2^23 − 1 ids or more (rare, and never short-lived) keep their length in a side table
    // and the word holds a mark; the Adjacency accessors look there.
    class Head {
    public:
        static constexpr std::uint64_t max_begin = (std::uint64_t{1} << 40) - 1;
        static constexpr std::uint64_t long_mark = (std::uint64_t{1} << 23) - 1;

        std::uint64_t begin() const noexcept { return word_ & max_begin; }
        // The length, or long_mark for a list whose length is in the side table.
        std::uint64_t short_length() const noexcept { return (word_ >> 40) & long_mark; }
        bool growable() const noexcept { return (word_ >> 63) != 0; }
        void set(std::uint64_t begin, std::uint64_t short_length, bool growable) noexcept {
            assert(begin <= max_begin && short_length <= long_mark);
            word_ = begin | short_length << 40 | std::uint64_t{growable} << 63;
        }
        void set_begin(std::uint64_t begin) noexcept {
            assert(begin <= max_begin);
            word_ = (word_ & ~max_begin) | begin;
        }

    private:
        std::uint64_t word_ = 0;
    };
    static_assert(sizeof(Head) == 8);

    // The room of a growable list of `length` ids.
    static constexpr std::uint64_t growable_capacity(std::uint64_t length) noexcept {
        return length <= 4 ? 4 : std::bit_ceil(length);
    }

    Adjacency() noexcept = default;
    // `size` empty lists. The node table is mapped zeroed, so building it costs no time and
    // its memory is taken as lists are written. Throws std::bad_alloc.
    explicit Adjacency(NodeId size) : heads_(size) {}

    NodeId size() const noexcept { return heads_.size(); }
    std::uint64_t edge_count() const noexcept { return edges_; }
    // Bytes held: node table and the used part of the shared array.
    std::uint64_t bytes() const noexcept {
        return size() * sizeof(Head) + used_ * sizeof(Id);
    }

    std::span<const Id> successors(NodeId node) const noexcept {
        const Head& head = heads_[node];
        return {ids_.data() + head.begin(), length(node, head)};
    }
    // Raw access for loops that prefetch ahead.
    const Head* heads() const noexcept { return heads_.data(); }
    const Id* ids() const noexcept { return ids_.data(); }

    // The length of `node`'s list, given its record.
    std::uint64_t length(NodeId node, const Head& head) const noexcept {
        const std::uint64_t length = head.short_length();
        return length != Head::long_mark ? length : long_length(node);
    }

    // Appends `target` to `source`'s list (both below the size). Throws std::bad_alloc and
    // leaves the graph unchanged when the list must move and there is no room for it.
    void append(NodeId source, Id target) {
        Head& head = heads_[source];
        const std::uint64_t length = this->length(source, head);
        if (length + 1 == Head::long_mark) reserve_long_lengths(1);
        const bool moves = length == capacity(source, head);
        if (moves) move_to_end(source, length + 1);
        ids_[head.begin() + length] = target;
        set_length(source, head, length + 1, head.growable());
        ++edges_;
        --slack_;
        if (moves) compact_if_worthwhile();  // only a move makes holes
    }

    // Makes room for a batch of `edges` edges, `slots` of them beyond the lists' spare
    // room, to arrive by `merge`, so that it needs no memory of its own. `other_bytes`: the
    // batch's own memory, for the up-front refusal. Throws std::bad_alloc with nothing
    // changed.
    void reserve_for_merge(std::uint64_t slots, std::uint64_t edges, std::uint64_t other_bytes) {
        if (slots > Head::max_begin - used_) throw std::bad_alloc();
        if (used_ + slots > ids_.size()) reserve(used_ + slots, other_bytes);
        // Every list that the merge makes long needs long_mark of the edges.
        const std::uint64_t long_lists = (edges_ + edges) / Head::long_mark;
        if (long_lists > long_lengths_.size()) {
            reserve_long_lengths(long_lists - long_lengths_.size());
        }
    }

    // No list has room: a merge then moves nothing and touches only the nodes it adds to.
    bool roomless() const noexcept { return used_ == 0; }

    // Whether `merge` can run: the lists lie in node order without holes. Compacts them
    // when needed; false when memory is too short for that.
    bool make_mergeable() noexcept;

    // Stores every edge of `batch` after the edges already in the graph, each list keeping
    // the order in which its edges were pushed, and empties the batch bucket by bucket.
    // Needs `make_mergeable`. Its cost is a pass over every node after the first one that
    // grows, plus the edges moved: worth it for batches not tiny beside the graph. All or
    // nothing; with room reserved for the batch, it cannot fail.
    void merge(EdgeBuckets<Id>& batch);

    // Every node has an edge to every other node, in increasing id order. `size` must be
    // checked by the caller; throws std::bad_alloc.
    static Adjacency complete(NodeId size);

private:
    // Moves `node`'s list to the end of the array with room for `needed` ids.
    void move_to_end(NodeId node, std::uint64_t needed);
    // Makes the array hold at least `slots` ids (beyond them, zeros or stale ids);
    // `other_bytes` are held elsewhere meanwhile.
    void reserve(std::uint64_t slots, std::uint64_t other_bytes = 0);
    // Rewrites the array in node order without holes, each list keeping its room, or
    // packed when `pack`. False when memory is too short.
    bool compact(bool pack) noexcept;
    // Compacts once holes are worth a pass; opportunistic: when memory is short, not.
    void compact_if_worthwhile() noexcept;
    // `merge` into a graph whose lists are all empty: a counting sort, bucket by bucket,
    // each bucket's chunks given back as they are read, so that memory only falls as the
    // lists are written: a bucket that would begin many pages at once is sorted into parts
    // first, and the pages a bucket writes whole are asked for at once.
    void fill(EdgeBuckets<Id>& batch) noexcept;

    std::uint64_t capacity(NodeId node, const Head& head) const noexcept {
        const std::uint64_t length = this->length(node, head);
        return head.growable() ? growable_capacity(length) : length;
    }
    // Sets a record's length (and flag, keeping its start), in the side table when long;
    // a list that becomes long needs room there, taken beforehand.
    void set_length(NodeId node, Head& head, std::uint64_t length, bool growable) noexcept;
    std::uint64_t long_length(NodeId node) const noexcept;
    // Room for `more` long lists in the side table. Throws std::bad_alloc.
    void reserve_long_lengths(std::uint64_t more) {
        long_lengths_.reserve(long_lengths_.size() + more);
    }

    struct LongLength {
        NodeId node;
        std::uint64_t length;
    };

    MappedArray<Head> heads_;
    MappedArray<Id> ids_;
    std::uint64_t used_ = 0;   // slots handed out to lists, holes included
    std::uint64_t holes_ = 0;  // slots of lists that moved away
    std::uint64_t slack_ = 0;  // room of growable lists beyond their length
    std::uint64_t edges_ = 0;
    // A compaction refused memory is tried again only once the array has grown past this.
    std::uint64_t compaction_retry_used_ = 0;
    // Each list starts where the previous one's room ends, from slot 0 to used_.
    bool ordered_ = true;
    std::vector<LongLength> long_lengths_;  // sorted by node
};

extern template class Adjacency<std::uint32_t>;
extern template class Adjacency<std::uint64_t>;

}  // namespace tessarin
