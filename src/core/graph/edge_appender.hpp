// EdgeAppender: a stream of edges into existing lists, stored edge by edge while the stream
// is short beside the graph, then in bounded batches merged in one pass each.
//
// Read before changing: what a failure leaves. Every allocation a stored edge needs is made
// when that edge is pushed or before (an append's move, a bucket's chunk, the merge's room
// in the array, taken a stretch ahead while memory allows), so memory that runs out fails
// the push of exactly one edge, with every edge pushed before it stored once the caller
// flushes and nothing of it or after it. Flushing needs no memory. Each list gets its
// edges in arrival order, so a flushed stream leaves the graph exactly as appending each
// edge in turn would.
//
// When batching starts and how large batches get: a merge costs a pass over the nodes
// and the edges already stored, so it waits until the stream has brought (or is expected
// to bring) an eighth of (edges + nodes / 4) edges, unless no list has room yet. A batch
// then holds up to the larger of 2^22 edges (at most 24 MiB for 32-bit ids: a constant)
// and twice that sum, so that each merge at least triples the graph; for a stream of known
// length, up to the larger of that sum and half the stream. The passes then cost a constant
// per edge, and a batch stays below the largest of that constant, three times the graph it
// joins, and half the stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <optional>

#include "adjacency.hpp"
#include "edge_buckets.hpp"

namespace tessarin {

template <class Id>
class EdgeAppender {
public:
    // Batches below this size are not worth their pass over the graph: 24 MiB at most for
    // 32-bit ids (6 bytes an edge at most; 32 MiB for 64-bit), and only as much as the
    // stream brings.
    static constexpr std::uint64_t default_min_batch = std::uint64_t{1} << 22;
    // How far ahead of the batch room in the lists is taken.
    static constexpr std::uint64_t reserve_stretch = std::uint64_t{1} << 16;

    // `expected`: how many edges the caller expects to push (the length of a list, say), or
    // 0 when it cannot tell. Only a hint. `min_batch` is for tests of small batches.
    explicit EdgeAppender(Adjacency<Id>& lists, std::uint64_t expected = 0,
                          std::uint64_t min_batch = default_min_batch) noexcept
        : lists_(lists), expected_(expected), min_batch_(min_batch) {}
    EdgeAppender(const EdgeAppender&) = delete;
    EdgeAppender& operator=(const EdgeAppender&) = delete;

    // Both ids below the lists' size. Throws std::bad_alloc when memory runs out, with
    // nothing of this edge stored; the caller still flushes the ones before it.
    [[gnu::always_inline]] void push(NodeId source, NodeId target) {
        // Most edges: into a batch that has room for them and more.
        if (batch_ && batch_->size() + 1 < reserved_) [[likely]] {
            batch_->push(source, static_cast<Id>(target));
            ++pushed_;
            return;
        }
        push_with_checks(source, target);
    }

    // Stores every edge pushed and not yet stored. Cannot fail.
    void flush() noexcept {
        if (batch_ && batch_->size() != 0) {
            lists_.merge(*batch_);
            reserved_ = 0;
            reserve_ahead_refused_ = false;  // the batch's memory is back: worth a new try
            batch_->set_other_bytes(lists_.bytes());
            batch_limit_ = batch_limit();
        }
    }

private:
    [[gnu::noinline]] void push_with_checks(NodeId source, NodeId target) {
        if (!batch_ && !start_batching()) {
            lists_.append(source, static_cast<Id>(target));
            ++pushed_;
            return;
        }
        if (batch_->size() == reserved_) reserve_room();
        batch_->push(source, static_cast<Id>(target));
        ++pushed_;
        if (batch_->size() >= batch_limit_) flush();
    }

    // The sum a merge's cost grows with: the edges stored and a quarter of the nodes.
    std::uint64_t merge_cost() const noexcept { return lists_.edge_count() + lists_.size() / 4; }
    // A stream known to be long is taken in two halves: fewer passes over the graph, and a
    // batch still no larger than half the stream.
    std::uint64_t batch_limit() const noexcept {
        if (expected_ == 0) return std::max(min_batch_, 2 * merge_cost());
        const std::uint64_t left = expected_ > pushed_ ? expected_ - pushed_ : 0;
        return std::max({min_batch_, merge_cost(), std::min(left, (expected_ + 1) / 2)});
    }

    // Room in the lists for the batch's next edges, so that its merge cannot fail: taken a
    // stretch ahead, or, when memory is too short for that, for the next edge alone, so
    // that a failure still falls on the first edge that does not fit.
    void reserve_room() {
        const std::uint64_t next = batch_->size() + 1;
        if (!reserve_ahead_refused_) {
            const std::uint64_t ahead =
                std::max(next, std::min(batch_limit_, next + reserve_stretch));
            try {
                lists_.reserve_for_merge(ahead, ahead, batch_->mapped_bytes());
                reserved_ = ahead;
                return;
            } catch (const std::bad_alloc&) {
                reserve_ahead_refused_ = true;
            }
        }
        lists_.reserve_for_merge(next, next, batch_->mapped_bytes());
        reserved_ = next;
    }

    bool start_batching() noexcept {
        // Into lists without room a merge touches only what it adds: always worth it.
        const std::uint64_t worth = lists_.roomless() ? 0 : merge_cost() / 8 + 1;
        if ((pushed_ < worth && expected_ < worth) || memory_short_) return false;
        try {
            if (!lists_.make_mergeable()) throw std::bad_alloc();
            batch_.emplace(lists_.size(), lists_.bytes());
        } catch (const std::bad_alloc&) {
            memory_short_ = true;  // edge by edge for the rest of the stream
            return false;
        }
        batch_limit_ = batch_limit();
        return true;
    }

    Adjacency<Id>& lists_;
    std::uint64_t expected_;
    std::uint64_t min_batch_;
    std::uint64_t pushed_ = 0;
    bool memory_short_ = false;   // batching was refused memory once: not tried again
    std::optional<EdgeBuckets<Id>> batch_;
    std::uint64_t batch_limit_ = 0;
    std::uint64_t reserved_ = 0;  // edges of the batch the lists have room for
    bool reserve_ahead_refused_ = false;
};

}  // namespace tessarin
