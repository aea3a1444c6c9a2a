// EdgeBuckets: edges waiting to be placed into a graph, grouped by source-id range so that
// placing them touches one cache-sized stretch of the graph at a time.
//
// A bucket covers 2^shift consecutive source ids and stores, per edge, the target id and
// the source's offset within the bucket, packed into as few whole bytes as the graph's size
// allows: 2 or 3 bytes an edge up to 2^12 nodes, 4 up to 2^20, 5 up to 2^24, 6 up to 2^32,
// 7 or 8 above. Fewer bytes are fewer fresh pages to fault in, fill and read back, and a
// lower peak.
// Pushing writes one stream per bucket; the write cursors sit together, apart from the
// chunk lists, so that they stay in the first-level cache while edges arrive in random
// order. Records live in chunks mapped straight from the system, 64 KiB growing to 256 KiB,
// so that an unmapped chunk leaves the process at once (a freed malloc block of this size
// may stay in the heap and keep the peak up for this and every later load), and placing
// gives each chunk back as soon as it has read it: a bucket holding most of the edges (a
// hub's) is no longer held whole while its lists are written.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <vector>

#include "../memory.hpp"
#include "../node_id.hpp"

namespace tessarin {

template <class Id>
class EdgeBuckets {
public:
    // `other_bytes`: what the caller holds besides the buckets, for the up-front refusal.
    // Throws std::bad_alloc.
    EdgeBuckets(NodeId size, std::uint64_t other_bytes)
        : shift_(bucket_shift_for(size)),
          target_bits_(static_cast<unsigned>(std::bit_width(size == 0 ? 0 : size - 1))),
          record_bytes_(record_bytes_for(target_bits_ + shift_)),
          offset_mask_(low_bits(shift_)),
          target_mask_(low_bits(target_bits_)),
          cursors_(size == 0 ? 0 : ((size - 1) >> shift_) + 1),
          chunks_(cursors_.size()),
          other_bytes_(other_bytes),
          per_node_(std::min(size, NodeId{1} << shift_)),
          part_of_node_(per_node_.size()),
          per_bucket_(cursors_.size()) {}
    EdgeBuckets(const EdgeBuckets&) = delete;
    EdgeBuckets& operator=(const EdgeBuckets&) = delete;
    ~EdgeBuckets() {
        for (std::size_t b = 0; b < cursors_.size(); ++b) release(b);
    }

    // `source` and `target` must be below the size: a record keeps only the bits of the
    // target that the size needs, and a larger one would spill into the source's offset.
    // Throws std::bad_alloc with nothing stored.
    void push(NodeId source, Id target) {
        assert((std::uint64_t{target} >> target_bits_) == 0);
        const std::size_t b = source >> shift_;
        assert(b < cursors_.size());
        Cursor& cursor = cursors_[b];
        if (cursor.next == cursor.end) add_chunk(b);
        store_word(cursor.next, std::uint64_t{target} | (source & offset_mask_) << target_bits_);
        cursor.next += record_bytes_;
        ++edges_;
    }

    std::uint64_t size() const noexcept { return edges_; }
    std::uint64_t mapped_bytes() const noexcept { return mapped_bytes_; }
    // What the caller holds besides the buckets, once it has changed (the graph grew).
    void set_other_bytes(std::uint64_t bytes) noexcept { other_bytes_ = bytes; }
    std::size_t bucket_count() const noexcept { return cursors_.size(); }
    unsigned bucket_shift() const noexcept { return shift_; }
    // Bytes one waiting edge takes.
    std::size_t record_bytes() const noexcept { return record_bytes_; }

    std::uint64_t count(std::size_t b) const noexcept {
        const std::vector<unsigned char*>& chunks = chunks_[b];
        if (chunks.empty()) return 0;
        std::uint64_t records = 0;
        for (std::size_t c = 0; c + 1 < chunks.size(); ++c) records += chunk_records(c);
        return records + static_cast<std::uint64_t>(cursors_[b].next - chunks.back()) / record_bytes_;
    }

    // Calls f(offset, target) on every edge of bucket b in the order pushed; the source is
    // (b << bucket_shift()) + offset.
    template <class F>
    void for_each(std::size_t b, F&& f) const {
        for (std::size_t c = 0; c < chunks_[b].size(); ++c) for_each_in_chunk(b, c, f);
    }

    // Working room for whoever places the edges, taken with the buckets so that placing
    // them needs no allocation: a value per node of one bucket, and one per bucket.
    std::span<std::uint64_t> per_node() noexcept { return per_node_; }
    // For move_to_by_parts: the part of each node of one bucket.
    std::span<std::uint16_t> part_of_node() noexcept { return part_of_node_; }
    std::span<std::uint64_t> per_bucket() noexcept { return per_bucket_; }

    // per_node()[i]: how many edges of bucket b leave its i-th node, for its first `nodes`.
    void count_sources(std::size_t b, std::uint64_t nodes) noexcept {
        std::uint64_t* const counts = per_node_.data();
        std::fill_n(counts, nodes, 0);
        for_each(b, [&](std::uint32_t offset, Id) { ++counts[offset]; });
    }

    // Writes each target of bucket b, in the order pushed, to ids[per_node()[offset]++]
    // (its source's next slot), giving each chunk back as soon as its edges are out. Where
    // a record takes at least an id's bytes (32-bit ids past 2^12 nodes), the ids written
    // meanwhile take no more than the chunks gave back, so memory does not grow as a bucket
    // is placed whatever its share of the edges, as long as the pages it writes are not
    // spread over many lists at once (see move_to_by_parts); elsewhere (smaller graphs,
    // 64-bit ids) it grows only toward what the lists take in the end.
    void move_to(std::size_t b, Id* ids) noexcept {
        std::vector<unsigned char*>& chunks = chunks_[b];
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            const std::uint64_t records = records_in(b, c);
            place(chunks[c], chunks[c] + records * record_bytes_, ids);
            edges_ -= records;
            unmap(chunks[c], c);
        }
        forget_chunks(b);
    }

    // A bucket's edges sorted into parts by source (see sort_into_parts).
    class Parts;

    // For a bucket whose edges would otherwise write into many pages at once: sorts them,
    // stably, into a stream per part of their source (part_of_node()[offset], below
    // `parts`), giving each chunk back once read. Placing a part (move_part_to) then writes
    // into its own lists only; move_rest_to ends the bucket. Memory for the streams is taken
    // as they grow; where it is refused, sorting stops and the edges not sorted stay in the
    // bucket for move_rest_to, after every part: each source's edges keep their order.
    Parts sort_into_parts(std::size_t b, std::size_t parts) noexcept {
        Parts sorting;
        sorting.bucket = b;
        sorting.edges = count(b);
        try {
            sorting.streams.resize(parts);
        } catch (const std::bad_alloc&) {
            return sorting;  // nothing sorted: the rest is the whole bucket
        }
        std::vector<unsigned char*>& chunks = chunks_[b];
        std::size_t& c = sorting.rest_chunk;
        std::uint64_t& sorted = sorting.rest_record;
        const Fields fields = this->fields();
        for (; c < chunks.size(); ++c, sorted = 0) {
            const std::uint64_t records = records_in(b, c);
            const unsigned char* record = chunks[c];
            for (; sorted < records; ++sorted, record += fields.record_bytes) {
                read_ahead(record);
                const std::uint64_t word = load_word(record);
                Stream& stream = sorting.streams[part_of_node_[fields.offset_of(word)]];
                if (stream.next == stream.end && !grow(stream)) return sorting;
                store_word(stream.next, word);
                stream.next += fields.record_bytes;
            }
            unmap(chunks[c], c);
        }
        return sorting;
    }

    // Writes part p's edges as move_to does, giving its memory back.
    void move_part_to(Parts& sorting, std::size_t p, Id* ids) noexcept {
        if (p >= sorting.streams.size()) return;
        Stream& stream = sorting.streams[p];
        for (std::size_t s = 0; s < stream.chunks.size(); ++s) {
            unsigned char* const chunk = stream.chunks[s];
            place(chunk, s + 1 == stream.chunks.size() ? stream.next
                                                       : chunk + chunk_records(s) * record_bytes_,
                  ids);
            unmap(chunk, s);
        }
        stream = Stream{};
    }

    // Writes the edges left unsorted and ends the bucket: its parts must all be placed.
    void move_rest_to(Parts& sorting, Id* ids) noexcept {
        const std::size_t b = sorting.bucket;
        std::vector<unsigned char*>& chunks = chunks_[b];
        for (std::size_t c = sorting.rest_chunk; c < chunks.size(); ++c) {
            const unsigned char* const chunk = chunks[c];
            const std::uint64_t from = c == sorting.rest_chunk ? sorting.rest_record : 0;
            place(chunk + from * record_bytes_, chunk + records_in(b, c) * record_bytes_, ids);
            unmap(chunks[c], c);
        }
        edges_ -= sorting.edges;
        forget_chunks(b);
    }

    // As move_to, through parts placed in turn.
    void move_to_by_parts(std::size_t b, Id* ids, std::size_t parts) noexcept {
        Parts sorting = sort_into_parts(b, parts);
        for (std::size_t p = 0; p < parts; ++p) move_part_to(sorting, p, ids);
        move_rest_to(sorting, ids);
    }

    // Gives bucket b's memory back; its edges are gone.
    void release(std::size_t b) noexcept {
        edges_ -= count(b);
        std::vector<unsigned char*>& chunks = chunks_[b];
        for (std::size_t c = 0; c < chunks.size(); ++c) unmap(chunks[c], c);
        forget_chunks(b);
    }

private:
    static constexpr unsigned min_bucket_shift = 12;
    static constexpr unsigned max_bucket_shift = 16;  // offsets are 16 bits
    static constexpr unsigned max_bucket_count_log2 = 8;
    static constexpr std::size_t first_chunk_bytes = std::size_t{1} << 16;
    static constexpr unsigned chunk_doublings = 2;  // 64 KiB → 256 KiB
    // A record is read and written as a whole 64-bit word, the bytes past its end being the
    // next record's or slack: a chunk's records end a word before the chunk does.
    static constexpr std::size_t word_bytes = sizeof(std::uint64_t);

    struct Cursor {
        unsigned char* next = nullptr;  // where the bucket's next record goes
        unsigned char* end = nullptr;   // of its last chunk's records
    };

    // Few enough buckets that each has a write stream in cache while edges arrive, small
    // enough that a bucket's share of the graph stays in cache while it is placed.
    // (Of the largest id, as the target's bits are: a size of 2^k needs k bits, not k + 1.)
    static unsigned bucket_shift_for(NodeId size) noexcept {
        const auto bits = static_cast<unsigned>(std::bit_width(size == 0 ? 0 : size - 1));
        const unsigned spread = bits > max_bucket_count_log2 ? bits - max_bucket_count_log2 : 0;
        return std::clamp(spread, min_bucket_shift, max_bucket_shift);
    }
    // Total, so that the masks need not come after record_bytes_for's refusal.
    static constexpr std::uint64_t low_bits(unsigned bits) noexcept {
        return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    }
    static std::size_t chunk_bytes(std::size_t c) noexcept {
        return first_chunk_bytes << std::min<std::size_t>(c, chunk_doublings);
    }
    std::size_t chunk_records(std::size_t c) const noexcept {
        return (chunk_bytes(c) - word_bytes) / record_bytes_;
    }
    // Throws std::bad_alloc past a word: only a graph beyond any memory's reach needs it.
    static unsigned record_bytes_for(unsigned bits) {
        if (bits > 64) throw std::bad_alloc();
        return std::max(1u, (bits + 7) / 8);
    }

    // Records are read back in order, the first time from memory, and a chunk's pages lie
    // anywhere in it: the processor's own prefetch stops at the end of each page, so reads
    // ask for the bytes 4 KiB ahead (2 to 8 KiB measured alike). Placing a graph of 1 M
    // nodes took a tenth less. Those bytes may lie past the chunk, where a prefetch does
    // not fault but a pointer may not point: the address is computed as an integer.
    static void read_ahead(const unsigned char* record) noexcept {
        __builtin_prefetch(
            reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(record) + 4096));
    }
    static std::uint64_t load_word(const unsigned char* at) noexcept {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        return word;
    }
    // A store of the word's own type, not of bytes: a byte store may alias anything, and
    // would make the compiler reload every cursor and count after it.
    using UnalignedWord [[gnu::aligned(1)]] = std::uint64_t;
    static void store_word(unsigned char* at, std::uint64_t word) noexcept {
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        *reinterpret_cast<UnalignedWord*>(at) = word;
    }
    // A record's layout, copied into the loops that read records: the ids they write may
    // alias the buckets' own fields, which would otherwise be loaded again at every record.
    struct Fields {
        std::size_t record_bytes;
        unsigned target_bits;
        std::uint64_t offset_mask;
        std::uint64_t target_mask;

        Id target_of(std::uint64_t word) const noexcept {
            return static_cast<Id>(word & target_mask);
        }
        std::uint32_t offset_of(std::uint64_t word) const noexcept {
            return static_cast<std::uint32_t>((word >> target_bits) & offset_mask);
        }
    };
    Fields fields() const noexcept {
        return {record_bytes_, target_bits_, offset_mask_, target_mask_};
    }

    // One part's stream, in chunks sized as a bucket's.
    struct Stream {
        std::vector<unsigned char*> chunks;
        unsigned char* next = nullptr;
        unsigned char* end = nullptr;
    };

    // Calls f(offset, target) on the records [record, end).
    // One read in eight asks ahead: eight records span at most 64 bytes, so every line is
    // still asked for, at an eighth of the prefetches.
    template <class F>
    void for_each_record(const unsigned char* record, const unsigned char* end, F&& f) const {
        const Fields fields = this->fields();
        const auto take = [&](const unsigned char* at) {
            const std::uint64_t word = load_word(at);
            f(fields.offset_of(word), fields.target_of(word));
        };
        constexpr std::size_t group = 8;
        const std::size_t step = fields.record_bytes;
        assert(step <= sizeof(std::uint64_t));
        while (static_cast<std::size_t>(end - record) >= group * step) {
            read_ahead(record);
            for (std::size_t i = 0; i < group; ++i, record += step) take(record);
        }
        for (; record != end; record += step) take(record);
    }
    // Writes the records [record, end) to their sources' next slots.
    void place(const unsigned char* record, const unsigned char* end, Id* ids) noexcept {
        std::uint64_t* const next_slot = per_node_.data();
        for_each_record(record, end, [&](std::uint32_t offset, Id target) {
            ids[next_slot[offset]++] = target;
        });
    }

    // A chunk of chunk_bytes(c) from the system, counted in mapped_bytes_; null when refused.
    unsigned char* map_chunk(std::size_t c) noexcept {
        void* const chunk = ::mmap(nullptr, chunk_bytes(c), PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (chunk == MAP_FAILED) return nullptr;
        mapped_bytes_ += chunk_bytes(c);
        return static_cast<unsigned char*>(chunk);
    }

    // A new chunk for `stream`; false when memory is refused.
    bool grow(Stream& stream) noexcept {
        const std::size_t c = stream.chunks.size();
        try {
            if (c == stream.chunks.capacity()) stream.chunks.reserve(2 * c + 4);
        } catch (const std::bad_alloc&) {
            return false;
        }
        unsigned char* const chunk = map_chunk(c);
        if (chunk == nullptr) return false;
        stream.chunks.push_back(chunk);
        stream.next = stream.chunks.back();
        stream.end = stream.next + chunk_records(c) * record_bytes_;
        return true;
    }

    // Records in chunk c of bucket b.
    std::uint64_t records_in(std::size_t b, std::size_t c) const noexcept {
        const std::vector<unsigned char*>& chunks = chunks_[b];
        return c + 1 == chunks.size()
                   ? static_cast<std::uint64_t>(cursors_[b].next - chunks[c]) / record_bytes_
                   : chunk_records(c);
    }

    template <class F>
    void for_each_in_chunk(std::size_t b, std::size_t c, F&& f) const {
        const unsigned char* const chunk = chunks_[b][c];
        for_each_record(chunk, chunk + records_in(b, c) * record_bytes_, f);
    }

    void unmap(unsigned char* chunk, std::size_t c) noexcept {
        ::munmap(chunk, chunk_bytes(c));
        mapped_bytes_ -= chunk_bytes(c);
    }
    void forget_chunks(std::size_t b) noexcept {
        chunks_[b].clear();
        chunks_[b].shrink_to_fit();
        cursors_[b] = Cursor{};
    }

    void add_chunk(std::size_t b) {
        std::vector<unsigned char*>& chunks = chunks_[b];
        const std::size_t c = chunks.size();
        require_allocatable(other_bytes_ + mapped_bytes_ + chunk_bytes(c));
        // Room first, so that the mapping is never lost to a failing push_back.
        if (c == chunks.capacity()) chunks.reserve(2 * c + 4);
        unsigned char* const chunk = map_chunk(c);
        if (chunk == nullptr) throw std::bad_alloc();
        chunks.push_back(chunk);
        cursors_[b] = {chunks.back(), chunks.back() + chunk_records(c) * record_bytes_};
    }

    unsigned shift_;
    unsigned target_bits_;
    unsigned record_bytes_;
    // The record's fields, kept rather than made from the bit counts at every record.
    std::uint64_t offset_mask_;
    std::uint64_t target_mask_;
    std::vector<Cursor> cursors_;
    std::vector<std::vector<unsigned char*>> chunks_;
    std::uint64_t other_bytes_;
    std::uint64_t mapped_bytes_ = 0;
    std::uint64_t edges_ = 0;
    std::vector<std::uint64_t> per_node_;
    std::vector<std::uint16_t> part_of_node_;
    std::vector<std::uint64_t> per_bucket_;
};

template <class Id>
class EdgeBuckets<Id>::Parts {
    friend class EdgeBuckets<Id>;
    std::size_t bucket = 0;
    std::uint64_t edges = 0;
    std::vector<Stream> streams;
    std::size_t rest_chunk = 0;    // the first edge not sorted: this chunk of the bucket,
    std::uint64_t rest_record = 0;  // this record of it
};

}  // namespace tessarin
