// MappedArray: a zero-filled array of trivial values mapped straight from the system.
// Growing it never copies (the kernel moves or extends the mapping), its pages cost memory
// only once written, and freeing it gives the memory back to the system at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace tessarin {

// Makes the pages over [begin, begin + bytes) present and writable in one system call,
// for memory about to be written whole: that costs about two thirds of faulting them in
// a write at a time, and the same pages are taken either way. (Not for many streams
// written a little at a time: pages made present ahead of their writes leave the cache
// before the writes come.) A hint: where the kernel lacks it (before Linux 5.14) or
// refuses, the writes fault the pages in as before.
inline void prefault_for_writing(void* begin, std::size_t bytes) noexcept {
#if defined(__linux__)
    // MADV_POPULATE_WRITE, also for builds whose headers predate it (the number is the same
    // on every architecture).
    constexpr int populate_write = 23;
#ifdef MADV_POPULATE_WRITE
    static_assert(MADV_POPULATE_WRITE == populate_write);
#endif
    // Below a few pages the call saves less than it costs.
    constexpr std::size_t least_bytes = std::size_t{1} << 14;
    static std::atomic<bool> unsupported{false};
    if (bytes < least_bytes || unsupported.load(std::memory_order_relaxed)) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(page - 1);
    const auto last = reinterpret_cast<std::uintptr_t>(begin) + bytes;
    if (::madvise(reinterpret_cast<void*>(first), last - first, populate_write) != 0 &&
        errno == EINVAL) {
        unsupported.store(true, std::memory_order_relaxed);
    }
#else
    (void)begin;
    (void)bytes;
#endif
}

template <class T>
class MappedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    MappedArray() noexcept = default;
    // `count` zero values; throws std::bad_alloc when the system refuses.
    explicit MappedArray(std::size_t count) { resize(count); }
    MappedArray(const MappedArray&) = delete;
    MappedArray& operator=(const MappedArray&) = delete;
    MappedArray(MappedArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          mapped_(std::exchange(other.mapped_, 0)) {}
    MappedArray& operator=(MappedArray&& other) noexcept {
        MappedArray(std::move(other)).swap(*this);
        return *this;
    }
    ~MappedArray() {
        if (data_ != nullptr) ::munmap(data_, mapped_);
    }

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    const T& operator[](std::size_t i) const noexcept { return data_[i]; }

    // New values are zero; on failure (std::bad_alloc) the array is unchanged. Values
    // beyond a smaller size are dropped with their pages.
    void resize(std::size_t count) {
        if (count > max_count()) throw std::bad_alloc();
        const std::size_t bytes = page_rounded(count * sizeof(T));
        if (bytes != mapped_) remap(bytes);
        if (count > size_ && size_ * sizeof(T) < mapped_) {
            // Only the part of the old last page beyond the old size can hold stale values:
            // every page the kernel adds arrives zeroed.
            const std::size_t old_page_end = std::min(page_rounded(size_ * sizeof(T)), bytes);
            auto* tail = reinterpret_cast<unsigned char*>(data_) + size_ * sizeof(T);
            std::fill(tail, reinterpret_cast<unsigned char*>(data_) + old_page_end, 0);
        }
        size_ = count;
    }

    // Values [first, last) are about to be written: see prefault_for_writing.
    void prefault(std::size_t first, std::size_t last) noexcept {
        assert(first <= last && last <= size_);
        if (first < last) prefault_for_writing(data_ + first, (last - first) * sizeof(T));
    }

    void swap(MappedArray& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(mapped_, other.mapped_);
    }

private:
    static std::size_t max_count() noexcept {
        return (static_cast<std::size_t>(PTRDIFF_MAX) / 2) / sizeof(T);
    }
    static std::size_t page_rounded(std::size_t bytes) noexcept {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }

    void remap(std::size_t bytes) {
        void* moved = nullptr;
        if (bytes == 0) {
            ::munmap(data_, mapped_);
            moved = nullptr;
        } else if (data_ == nullptr) {
            moved = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0);
        } else {
            moved = ::mremap(data_, mapped_, bytes, MREMAP_MAYMOVE);
        }
        if (moved == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<T*>(moved);
        mapped_ = bytes;
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;    // values in use
    std::size_t mapped_ = 0;  // bytes mapped: size_ values rounded up to whole pages
};

}  // namespace tessarin
