// EdgeBuckets: edges waiting to be placed into a graph, grouped by source-id range so that
// placing them touches one cache-sized stretch of the graph at a time.
//
// A bucket covers 2^shift consecutive source ids and stores, per edge, the target id and
// the source's 16-bit offset within the bucket: 6 bytes an edge for 32-bit ids. Its records
// live in chunks mapped straight from the system, 64 KiB growing to 256 KiB, so that an
// unmapped chunk leaves the process at once (a freed malloc block of this size may stay in
// the heap and keep the peak up for this and every later load).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "../memory.hpp"
#include "node_id.hpp"

namespace tessarin {

template <class Id>
class EdgeBuckets {
public:
    // `other_bytes`: what the caller holds besides the buckets, for the up-front refusal.
    // Throws std::bad_alloc.
    EdgeBuckets(NodeId size, std::uint64_t other_bytes)
        : shift_(bucket_shift_for(size)),
          buckets_(size == 0 ? 0 : ((size - 1) >> shift_) + 1),
          other_bytes_(other_bytes),
          per_node_(std::min(size, NodeId{1} << shift_)),
          per_bucket_(buckets_.size()) {}
    EdgeBuckets(const EdgeBuckets&) = delete;
    EdgeBuckets& operator=(const EdgeBuckets&) = delete;
    ~EdgeBuckets() {
        for (std::size_t b = 0; b < buckets_.size(); ++b) release(b);
    }

    // `source` must be below the size. Throws std::bad_alloc with nothing stored.
    void push(NodeId source, Id target) {
        Bucket& bucket = buckets_[source >> shift_];
        if (bucket.fill == bucket.room) add_chunk(bucket);
        bucket.targets[bucket.fill] = target;
        bucket.offsets[bucket.fill] = static_cast<std::uint16_t>(source & offset_mask());
        ++bucket.fill;
        ++bucket.count;
        ++edges_;
    }

    std::uint64_t size() const noexcept { return edges_; }
    std::size_t bucket_count() const noexcept { return buckets_.size(); }
    unsigned bucket_shift() const noexcept { return shift_; }
    std::uint64_t count(std::size_t b) const noexcept { return buckets_[b].count; }

    // Calls f(offset, target) on every edge of bucket b in the order pushed; the source is
    // (b << bucket_shift()) + offset.
    template <class F>
    void for_each(std::size_t b, F&& f) const {
        const Bucket& bucket = buckets_[b];
        for (std::size_t c = 0; c < bucket.chunks.size(); ++c) {
            const bool last = c + 1 == bucket.chunks.size();
            const std::size_t records = last ? bucket.fill : chunk_records(c);
            const Id* targets = targets_of(bucket.chunks[c]);
            const std::uint16_t* offsets = offsets_of(bucket.chunks[c], c);
            for (std::size_t i = 0; i < records; ++i) f(offsets[i], targets[i]);
        }
    }

    // Working room for whoever places the edges, taken with the buckets so that placing
    // them needs no allocation: a value per node of one bucket, and one per bucket.
    std::span<std::uint64_t> per_node() noexcept { return per_node_; }
    std::span<std::uint64_t> per_bucket() noexcept { return per_bucket_; }

    // Gives bucket b's memory back; its edges are gone.
    void release(std::size_t b) noexcept {
        Bucket& bucket = buckets_[b];
        for (std::size_t c = 0; c < bucket.chunks.size(); ++c) {
            ::munmap(bucket.chunks[c], chunk_bytes(c));
            mapped_bytes_ -= chunk_bytes(c);
        }
        edges_ -= bucket.count;
        bucket = Bucket{};
    }

private:
    static constexpr unsigned min_bucket_shift = 12;
    static constexpr unsigned max_bucket_shift = 16;  // offsets are 16 bits
    static constexpr unsigned max_bucket_count_log2 = 12;
    static constexpr std::size_t first_chunk_bytes = std::size_t{1} << 16;
    static constexpr unsigned chunk_doublings = 2;  // 64 KiB → 256 KiB
    static constexpr std::size_t record_bytes = sizeof(Id) + sizeof(std::uint16_t);

    struct Bucket {
        std::vector<void*> chunks;
        Id* targets = nullptr;  // of the last chunk
        std::uint16_t* offsets = nullptr;
        std::size_t fill = 0;   // records in the last chunk
        std::size_t room = 0;   // records the last chunk holds
        std::uint64_t count = 0;
    };

    // Few enough buckets that each has a write stream in cache while edges arrive, small
    // enough that a bucket's share of the graph stays in cache while it is placed.
    static unsigned bucket_shift_for(NodeId size) noexcept {
        const auto bits = static_cast<unsigned>(std::bit_width(size));
        const unsigned spread = bits > max_bucket_count_log2 ? bits - max_bucket_count_log2 : 0;
        return std::clamp(spread, min_bucket_shift, max_bucket_shift);
    }
    std::uint64_t offset_mask() const noexcept { return (std::uint64_t{1} << shift_) - 1; }
    static std::size_t chunk_bytes(std::size_t c) noexcept {
        return first_chunk_bytes << std::min<std::size_t>(c, chunk_doublings);
    }
    static std::size_t chunk_records(std::size_t c) noexcept {
        return chunk_bytes(c) / record_bytes;
    }
    // A chunk holds its targets first, then the offsets, each array aligned for its type.
    static Id* targets_of(void* chunk) noexcept { return static_cast<Id*>(chunk); }
    static const Id* targets_of(const void* chunk) noexcept {
        return static_cast<const Id*>(chunk);
    }
    static std::uint16_t* offsets_of(void* chunk, std::size_t c) noexcept {
        return reinterpret_cast<std::uint16_t*>(static_cast<Id*>(chunk) + chunk_records(c));
    }
    static const std::uint16_t* offsets_of(const void* chunk, std::size_t c) noexcept {
        return reinterpret_cast<const std::uint16_t*>(static_cast<const Id*>(chunk) +
                                                      chunk_records(c));
    }

    void add_chunk(Bucket& bucket) {
        const std::size_t c = bucket.chunks.size();
        const std::size_t bytes = chunk_bytes(c);
        require_allocatable(other_bytes_ + mapped_bytes_ + bytes);
        // Room first, so that the mapping is never lost to a failing push_back.
        if (c == bucket.chunks.capacity()) bucket.chunks.reserve(2 * c + 4);
        void* chunk = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
        if (chunk == MAP_FAILED) throw std::bad_alloc();
        mapped_bytes_ += bytes;
        bucket.chunks.push_back(chunk);
        bucket.targets = targets_of(chunk);
        bucket.offsets = offsets_of(chunk, c);
        bucket.fill = 0;
        bucket.room = chunk_records(c);
    }

    unsigned shift_;
    std::vector<Bucket> buckets_;
    std::uint64_t other_bytes_;
    std::uint64_t mapped_bytes_ = 0;
    std::uint64_t edges_ = 0;
    std::vector<std::uint64_t> per_node_;
    std::vector<std::uint64_t> per_bucket_;
};

}  // namespace tessarin
