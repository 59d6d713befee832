// A window of a regular file read through its mapping: the parser then reads the page cache
// itself, where reading into a buffer would first copy every byte. A file that shrinks while
// mapped (a log rotated by truncation) would end the process with SIGBUS at the first read past
// its new end; a guard maps zeros there instead and flags the window, for the reader to report.
#pragma once

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>

namespace tallyloom::logs {

namespace detail {

// The windows mapped now, as the guard sees them; a free slot has begin 0.
struct GuardedRange {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};

struct SigbusGuard {
    static constexpr std::size_t kSlots = 64;
    std::array<GuardedRange, kSlots> ranges;
    std::atomic<std::size_t> mapped{0};  // windows mapped now
    struct sigaction previous{};
    std::uintptr_t page_bytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    std::mutex arming;
    // Set while a signal not a window's is passed on; a handler that hands it back ends it.
    std::atomic<bool> passing_on{false};
};

inline SigbusGuard& sigbus_guard() {
    static SigbusGuard guard;
    return guard;
}

// Only async-signal-safe calls: mmap, sigaction and raise.
inline void on_sigbus(int signal, siginfo_t* info, void* /*context*/) {
    SigbusGuard& guard = sigbus_guard();
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    if (info->si_code == BUS_ADRERR) {
        for (GuardedRange& range : guard.ranges) {
            if (address < range.begin.load() || address >= range.end.load()) continue;
            // The faulting page, made from the address the kernel gave.
            // NOLINTNEXTLINE(performance-no-int-to-ptr)
            void* const page = reinterpret_cast<void*>(address & ~(guard.page_bytes - 1));
            if (mmap(page, guard.page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                     0) != MAP_FAILED) {
                range.faulted.store(true);
                return;
            }
        }
    }
    // Not a mapped window's: the handler before takes over, a fault recurring for it as the
    // instruction runs again, a sent signal sent again. One that passes it back here (as
    // faulthandler passes to the handler it found) gets the default, so the two cannot loop.
    struct sigaction next = guard.previous;
    if (guard.passing_on.exchange(true)) {
        next = {};
        next.sa_handler = SIG_DFL;
        sigemptyset(&next.sa_mask);
    }
    sigaction(signal, &next, nullptr);
    if (info->si_code <= 0) raise(signal);  // pending until this handler returns
}

// Puts the guard in front of whatever handles SIGBUS now, which it passes other signals to,
// unless it is in front already. A library may install its own handler after the guard
// (faulthandler.enable() does), so the guard is armed again before each read of a window.
inline void arm_sigbus_guard() {
    SigbusGuard& guard = sigbus_guard();
    const std::scoped_lock lock(guard.arming);
    struct sigaction current{};
    if (sigaction(SIGBUS, nullptr, &current) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
    if ((current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &on_sigbus) return;
    // The handler before is known before this one can run and ask for it.
    guard.previous = current;
    guard.passing_on.store(false);
    struct sigaction action{};
    action.sa_sigaction = &on_sigbus;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "sigaction");
    }
}

// Before a read that may be of a window: the guard armed again while any window is mapped.
inline void rearm_sigbus_guard() {
    if (sigbus_guard().mapped.load() > 0) arm_sigbus_guard();
}

}  // namespace detail

class MappedWindow {
public:
    // `length` bytes of the open file `descriptor` from `offset`, a multiple of the page size.
    // The pages are read in before this returns, where the parser would wait on each in turn.
    MappedWindow(int descriptor, std::uint64_t offset, std::size_t length) : length_(length) {
        detail::arm_sigbus_guard();
        if (length == 0) return;
        void* const mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, descriptor,
                                  static_cast<off_t>(offset));
        if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category());
        data_ = static_cast<const char*>(mapped);
        range_ = guard_range(reinterpret_cast<std::uintptr_t>(mapped), length);
        if (range_ == nullptr) {
            munmap(mapped, length);
            throw std::system_error(EMFILE, std::generic_category(), "too many mapped windows");
        }
        madvise(mapped, length, MADV_SEQUENTIAL);
    }

    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    ~MappedWindow() {
        if (data_ == nullptr) return;
        munmap(const_cast<char*>(data_), length_);
        range_->end.store(0);
        range_->begin.store(0);
        --detail::sigbus_guard().mapped;
    }

    std::string_view bytes() const noexcept { return {data_, data_ == nullptr ? 0 : length_}; }

    // Whether the file ended inside the window while it was read: the bytes past the end read
    // as zeros.
    bool shrank() const noexcept { return range_ != nullptr && range_->faulted.load(); }

private:
    static detail::GuardedRange* guard_range(std::uintptr_t begin, std::size_t length) {
        for (detail::GuardedRange& range : detail::sigbus_guard().ranges) {
            std::uintptr_t free = 0;
            if (range.begin.compare_exchange_strong(free, begin)) {
                range.faulted.store(false);
                range.end.store(begin + length);
                ++detail::sigbus_guard().mapped;
                return &range;
            }
        }
        return nullptr;
    }

    const char* data_ = nullptr;
    std::size_t length_;
    detail::GuardedRange* range_ = nullptr;
};

}  // namespace tallyloom::logs
