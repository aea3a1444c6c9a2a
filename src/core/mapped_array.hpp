// MappedArray: a zero-filled array of trivial values mapped straight from the system.
// Growing it never copies (the kernel moves or extends the mapping), its pages cost memory
// only once written, and freeing it gives the memory back to the system at once.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace tessarin {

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

    // Asks the kernel for 2 MiB pages (huge) or 4 KiB ones only (!huge) for the pages
    // faulted from now on, on the whole mapping, so that it stays one region that can still
    // grow in place. Only for memory that will be written whole: a huge page costs its 2 MiB
    // at the first write into it. A hint; where it is refused nothing changes.
    void advise_huge_pages(bool huge) noexcept {
#if defined(MADV_HUGEPAGE) && defined(MADV_NOHUGEPAGE)
        if (data_ != nullptr) ::madvise(data_, mapped_, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
#else
        (void)huge;
#endif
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
