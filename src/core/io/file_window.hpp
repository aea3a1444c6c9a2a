// FileWindow: a read-only mapping of one stretch of a file at a time, guarded so that a
// file that shrinks under it (a page the mapping no longer has behind it) is a mark to
// check, not a SIGBUS that ends the process.
//
// Read before changing: the guard is a process-wide SIGBUS handler and a fixed registry of
// plain atomics, both read inside the handler (any thread, any moment), so nothing here
// may allocate, lock or use thread-local storage on the handler's side. A fault inside a
// registered window gets a page of zeros mapped over it and marks the window's slot; any
// other SIGBUS goes on to the handler that was there before, as if this one were not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarin::io {

class FileWindow {
public:
    FileWindow() noexcept = default;
    FileWindow(FileWindow&& other) noexcept;
    FileWindow& operator=(FileWindow&&) = delete;
    ~FileWindow() { release(); }

    // Takes a slot of the registry and makes sure the handler is in place. False when no
    // slot is free or the handler cannot be installed: read the file instead.
    bool claim() noexcept;

    // Maps bytes [offset, offset + length) of `fd` (offset a multiple of the page size) in
    // place of the current window, every page read in at once when `populate`. Null when
    // the system refuses (a file that cannot be mapped); the old window is gone either way.
    const unsigned char* map(int fd, std::uint64_t offset, std::size_t length, bool populate) noexcept;
    void unmap() noexcept;

    // A page of some window of this one could not be read (SIGBUS) and reads as zeros.
    bool faulted() const noexcept;

    // The guard still stands for this thread: nothing (a Python signal handler run between
    // segments, say) has put another SIGBUS handler in its place or blocked SIGBUS here
    // since the claim.
    static bool guarded() noexcept;

    // Unmaps and gives the slot back.
    void release() noexcept;

    static std::size_t page_bytes() noexcept;

private:
    int slot_ = -1;
    unsigned char* base_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace tessarin::io
