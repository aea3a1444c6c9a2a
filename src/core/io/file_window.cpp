// The SIGBUS guard of mapped file windows: the registry of windows, the handler that
// answers faults inside them, and its installation in front of whatever handler was there.
#include "file_window.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

namespace tessarin::io {

namespace {

// One per mapped load in progress; a load that finds none free reads its file instead.
struct Slot {
    std::atomic<bool> taken{false};
    // Odd while the owner changes the range: a handler in another thread that reads the
    // range then, or across a change, must not take it for one window.
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uintptr_t> begin{0};  // 0 while nothing is mapped
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The slot's window, as one consistent range; false while it has none or is changing.
bool window_of(const Slot& slot, std::uintptr_t& begin, std::uintptr_t& end) {
    const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) return false;
    begin = slot.begin.load(std::memory_order_acquire);
    end = slot.end.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_acquire);
    return begin != 0 && slot.sequence.load(std::memory_order_relaxed) == before;
}

// The owner's side of window_of: the range changes between the two calls.
void begin_change(Slot& slot) {
    slot.sequence.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
}
void end_change(Slot& slot) { slot.sequence.fetch_add(1, std::memory_order_release); }

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int slot_count = 64;
Slot g_slots[slot_count];

// Set before the handler is installed; read by the handler.
std::atomic<std::uintptr_t> g_page_bytes{4096};

// The handler that was current when ours was installed: two copies, the handler reading
// the one g_previous_index names, so that an install (under g_install) never writes the
// copy a handler may be reading.
struct sigaction g_previous_copies[2] {};
std::atomic<int> g_previous_index{0};
std::mutex g_install;
// The fault address last handed on. The previous handler may have stopped being anybody's
// (a faulthandler disabled since, which only returns): a fault that comes back to us after
// we handed it on takes the default action instead of going round for ever, which is also
// what happens without us once a handler has reported a fault and given way.
std::atomic<std::uintptr_t> g_fault_handed_on{0};
// A signal was handed on to the previous handler, which may hand it back (it restores its
// own predecessor, ours, and raises again): a signal that comes back then is not passed
// round the circle again.
std::atomic<bool> g_handed_on{false};
// The previous handler was installed to be reset on delivery and has been called once: it
// stands for the default action now, as it would had it been delivered to directly.
std::atomic<bool> g_previous_spent{false};

void on_bus_error(int signal, siginfo_t* info, void* context);

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == on_bus_error;
}

// What would have happened without us: the previous handler runs, or the default action
// is taken (a fault happens again once this returns, now with nobody to catch it; a sent
// signal is sent again).
void hand_on(int signal, siginfo_t* info, void* context) {
    const bool sent = info == nullptr || info->si_code <= 0;
    const struct sigaction& previous =
        g_previous_copies[g_previous_index.load(std::memory_order_acquire)];
    const auto handler = previous.sa_handler;
    const auto fault_at = sent ? std::uintptr_t{0} : reinterpret_cast<std::uintptr_t>(info->si_addr);
    const bool returned_to_us =
        sent ? g_handed_on.exchange(false)
             : g_fault_handed_on.exchange(fault_at + 1, std::memory_order_acq_rel) == fault_at + 1;
    const bool spent = g_previous_spent.load();
    if (!returned_to_us && !spent && handler != SIG_DFL && handler != SIG_IGN) {
        if ((previous.sa_flags & SA_RESETHAND) != 0) g_previous_spent.store(true);
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else {
            handler(signal);
        }
        // Raised again by it, the signal waits (ours blocks it) to be delivered as this
        // returns; a handler that just returned has not handed it back to us.
        sigset_t pending;
        if (::sigpending(&pending) == 0 && ::sigismember(&pending, signal) == 1) {
            g_handed_on.store(true);
        }
        return;
    }
    if (handler == SIG_IGN && sent && !returned_to_us) return;  // ignored, as before us
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    if (sent) ::raise(signal);  // delivered as this handler returns
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (info != nullptr && info->si_code > 0) {
        const auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (Slot& slot : g_slots) {
            std::uintptr_t begin = 0;
            std::uintptr_t end = 0;
            if (!window_of(slot, begin, end) || at < begin || at >= end) continue;
            const std::uintptr_t page_bytes = g_page_bytes.load(std::memory_order_relaxed);
            void* const page = reinterpret_cast<void*>(at & ~(page_bytes - 1));
            // Zeros in place of the page the file no longer has; the read that faulted then
            // sees them, and the load sees the mark before it answers anything.
            if (::mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
                MAP_FAILED) {
                slot.faulted.store(true, std::memory_order_release);
                errno = saved_errno;
                return;
            }
        }
    }
    errno = saved_errno;
    hand_on(signal, info, context);
}

// A fault while SIGBUS is blocked in the faulting thread is not delivered: the kernel
// takes the default action, whatever the handler.
bool delivered_here() noexcept {
    sigset_t blocked;
    // sigprocmask, not pthread_sigmask: glibc versions the latter 2.32, above the wheels'
    // manylinux_2_28, and on Linux both read the calling thread's mask.
    return ::sigprocmask(SIG_BLOCK, nullptr, &blocked) == 0 && ::sigismember(&blocked, SIGBUS) != 1;
}

// Ours becomes the current handler unless it already is. Another handler installed after
// ours (faulthandler enabled later, say) is put behind it in turn.
bool install_handler() {
    const std::lock_guard<std::mutex> lock(g_install);
    struct sigaction current {};
    if (::sigaction(SIGBUS, nullptr, &current) != 0) return false;
    if (is_ours(current)) return true;
    g_page_bytes.store(FileWindow::page_bytes(), std::memory_order_relaxed);
    const int next = 1 - g_previous_index.load(std::memory_order_relaxed);
    g_previous_copies[next] = current;
    struct sigaction ours {};
    ours.sa_sigaction = on_bus_error;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&ours.sa_mask);
    g_previous_index.store(next, std::memory_order_release);
    g_previous_spent.store(false);
    g_handed_on.store(false);
    g_fault_handed_on.store(0);
    struct sigaction replaced {};
    if (::sigaction(SIGBUS, &ours, &replaced) != 0) return false;
    // Another thread's handler put in place between the look and the install is not lost:
    // it goes back, and this load reads its file instead.
    if (replaced.sa_handler != current.sa_handler || replaced.sa_flags != current.sa_flags) {
        ::sigaction(SIGBUS, &replaced, nullptr);
        return false;
    }
    return true;
}

}  // namespace

std::size_t FileWindow::page_bytes() noexcept {
    static const std::size_t bytes = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return bytes;
}

FileWindow::FileWindow(FileWindow&& other) noexcept
    : slot_(std::exchange(other.slot_, -1)),
      base_(std::exchange(other.base_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

bool FileWindow::claim() noexcept {
    if (slot_ >= 0) return true;
    if (!delivered_here()) return false;
    for (int i = 0; i < slot_count; ++i) {
        bool expected = false;
        if (!g_slots[i].taken.compare_exchange_strong(expected, true)) continue;
        g_slots[i].faulted.store(false);
        slot_ = i;
        bool installed = false;
        try {
            installed = install_handler();
        } catch (...) {  // the mutex could not be taken
        }
        if (!installed) release();
        return installed;
    }
    return false;
}

const unsigned char* FileWindow::map(int fd, std::uint64_t offset, std::size_t length,
                                     bool populate) noexcept {
    unmap();
    if (slot_ < 0 || length == 0) return nullptr;
    void* const at = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0),
                            fd, static_cast<off_t>(offset));
    if (at == MAP_FAILED) return nullptr;
    base_ = static_cast<unsigned char*>(at);
    length_ = length;
    Slot& slot = g_slots[slot_];
    begin_change(slot);
    slot.end.store(reinterpret_cast<std::uintptr_t>(base_) + length_, std::memory_order_release);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(base_), std::memory_order_release);
    end_change(slot);
    return base_;
}

void FileWindow::unmap() noexcept {
    if (base_ == nullptr) return;
    // Out of the registry first: once unmapped, the addresses may be anybody's.
    begin_change(g_slots[slot_]);
    g_slots[slot_].begin.store(0, std::memory_order_release);
    end_change(g_slots[slot_]);
    ::munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
}

bool FileWindow::guarded() noexcept {
    struct sigaction current {};
    return delivered_here() && ::sigaction(SIGBUS, nullptr, &current) == 0 && is_ours(current);
}

bool FileWindow::faulted() const noexcept {
    return slot_ >= 0 && g_slots[slot_].faulted.load(std::memory_order_acquire);
}

void FileWindow::release() noexcept {
    if (slot_ < 0) return;
    unmap();
    g_slots[slot_].faulted.store(false);
    g_slots[slot_].taken.store(false, std::memory_order_release);
    slot_ = -1;
}

}  // namespace tessarin::io
