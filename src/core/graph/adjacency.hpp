// Adjacency<Id>: the successor lists of one graph, all of them in one shared array of ids
// of width Id, plus a 12-byte record per node saying where its list is.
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
//   the array in node order once they outweigh half of it; compaction keeps each list's
//   room, so a list that keeps growing is not moved again and again.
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
#include "node_id.hpp"

namespace tessarin {

template <class Id>
class Adjacency {
public:
    using IdType = Id;

    // Where one node's list lives: 47 bits of start, 47 bits of length, the growable flag.
    // Three 32-bit words rather than two 64-bit ones: the node table is the graph's whole
    // cost for sparse graphs.
    class Head {
    public:
        static constexpr std::uint64_t max_value = (std::uint64_t{1} << 47) - 1;

        std::uint64_t begin() const noexcept {
            return begin_low_ | (std::uint64_t{high_ & high_mask} << 32);
        }
        std::uint64_t size() const noexcept {
            return size_low_ | (std::uint64_t{(high_ >> 15) & high_mask} << 32);
        }
        bool growable() const noexcept { return (high_ & growable_bit) != 0; }
        std::uint64_t capacity() const noexcept {
            const std::uint64_t length = size();
            return growable() ? growable_capacity(length) : length;
        }
        void set(std::uint64_t begin, std::uint64_t size, bool growable) noexcept {
            assert(begin <= max_value && size <= max_value);
            begin_low_ = static_cast<std::uint32_t>(begin);
            size_low_ = static_cast<std::uint32_t>(size);
            high_ = static_cast<std::uint32_t>(begin >> 32) |
                    static_cast<std::uint32_t>(size >> 32) << 15 | (growable ? growable_bit : 0);
        }

    private:
        static constexpr std::uint32_t high_mask = (1u << 15) - 1;
        static constexpr std::uint32_t growable_bit = 1u << 30;
        std::uint32_t begin_low_ = 0;
        std::uint32_t size_low_ = 0;
        std::uint32_t high_ = 0;
    };
    static_assert(sizeof(Head) == 12);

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
        return {ids_.data() + head.begin(), head.size()};
    }
    // Raw access for loops that prefetch ahead.
    const Head* heads() const noexcept { return heads_.data(); }
    const Id* ids() const noexcept { return ids_.data(); }

    // Appends `target` to `source`'s list (both below the size). Throws std::bad_alloc and
    // leaves the graph unchanged when the list must move and there is no room for it.
    void append(NodeId source, Id target) {
        Head& head = heads_[source];
        const std::uint64_t length = head.size();
        if (length == head.capacity()) move_to_end(source, length + 1);
        ids_[head.begin() + length] = target;
        head.set(head.begin(), length + 1, head.growable());
        ++edges_;
        --slack_;
        if (holes_ != 0) compact_if_worthwhile();
    }

    // Makes room for `count` more ids to arrive by `merge`, so that it needs no memory of
    // its own. Throws std::bad_alloc with nothing changed.
    void reserve_for_merge(std::uint64_t count) {
        if (count > Head::max_value - used_) throw std::bad_alloc();
        if (used_ + count > ids_.size()) reserve(used_ + count);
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
    // Makes the array hold at least `slots` ids (beyond them, zeros or stale ids).
    void reserve(std::uint64_t slots);
    // Rewrites the array in node order without holes, each list keeping its room, or
    // packed when `pack`. False when memory is too short.
    bool compact(bool pack) noexcept;
    // Compacts once holes are worth a pass; opportunistic: when memory is short, not.
    void compact_if_worthwhile() noexcept;

    MappedArray<Head> heads_;
    MappedArray<Id> ids_;
    std::uint64_t used_ = 0;   // slots handed out to lists, holes included
    std::uint64_t holes_ = 0;  // slots of lists that moved away
    std::uint64_t slack_ = 0;  // room of growable lists beyond their length
    std::uint64_t edges_ = 0;
    // Each list starts where the previous one's room ends, from slot 0 to used_.
    bool ordered_ = true;
};

extern template class Adjacency<std::uint32_t>;
extern template class Adjacency<std::uint64_t>;

}  // namespace tessarin
