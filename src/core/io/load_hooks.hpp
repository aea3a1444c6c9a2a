// LoadHooks: what a load asks of its caller, which only the caller knows how to do: whether
// to stop (a signal's handler raised), and how to let others run while the file keeps the
// load waiting (a FIFO's open, a pipe with nothing in it yet); and how a regular file's
// bytes are fetched.
#pragma once

#include <cerrno>
#include <cstddef>

namespace tessarin::io {

struct LoadHooks {
    // Asked after a signal interrupts a wait, each time a wait times out (see wake_ms) and
    // before every refill of the buffer; true stops the load. Asked between waits, never
    // during one.
    bool (*stop)(void* context) = nullptr;
    // Called around a system call that may wait for long, in pairs on the same thread:
    // begin_wait's result is end_wait's token. Between the two only that call runs.
    void* (*begin_wait)(void* context) = nullptr;
    void (*end_wait)(void* context, void* token) = nullptr;
    void* context = nullptr;
    // How long one wait for data lasts before `stop` is asked again, in milliseconds; -1
    // waits for the data alone (a signal still interrupts it). A bound closes the gap
    // between asking `stop` and starting to wait, where a signal's interruption is lost.
    int wake_ms = -1;
    // A regular file is mapped this many bytes at a time (rounded up to whole pages), each
    // window unmapped as the next is mapped. Mapped pages count in the process's memory,
    // but only while the records are read, before the graph takes its own. Each window
    // costs a map and an unmap: 4 MiB loaded a 138 MB file 4 to 10 ms faster than a
    // quarter MiB on one machine and no slower on another (measured from 64 KiB to 8 MiB).
    // 0 reads the file like a pipe. Tests make it small to cross its boundaries, or 0.
    std::size_t map_window_bytes = std::size_t{4} << 20;

    bool should_stop() const { return stop != nullptr && stop(context); }

    // Runs `call` (one system call, which throws nothing) between begin_wait and
    // end_wait; errno is as the call left it.
    template <class Call>
    auto waiting(Call&& call) const {
        void* const token = begin_wait ? begin_wait(context) : nullptr;
        const auto result = call();
        const int error = errno;
        if (end_wait) end_wait(context, token);
        errno = error;
        return result;
    }
};

}  // namespace tessarin::io
