#include "base/process.hpp"

#include <pthread.h>

#include <array>
#include <new>

#include <fmt/format.h>

namespace ze_zidev_ivo::base {

namespace {

constexpr std::size_t RANKS = static_cast<std::size_t>(LockRank::Count);

std::atomic<std::uint64_t> GENERATION{0};

}  // namespace

// Every ForkMutex, one push-only list per rank. Constant-initialised: usable during static
// initialisation and never destroyed.
struct ForkMutex::Registry {
    static inline std::array<std::atomic<ForkMutex*>, RANKS> heads{};
    // The heads when prepare() took the locks: what parent() and child() release. Written and read
    // only by the forking thread.
    static inline std::array<ForkMutex*, RANKS> taken{};

    static void push(ForkMutex* m, LockRank rank) noexcept {
        auto& head = heads[static_cast<std::size_t>(rank)];
        ForkMutex* first = head.load(std::memory_order_acquire);
        do {
            m->next_ = first;
        } while (!head.compare_exchange_weak(first, m, std::memory_order_acq_rel, std::memory_order_acquire));
    }

    // Before the fork: by ascending rank, so no thread that follows the lock order waits for us
    // while holding one we want. No thread holds one of these while waiting for the interpreter
    // lock or anything else the forking thread may hold, so this ends.
    static void prepare() noexcept {
        for (std::size_t r = 0; r < RANKS; ++r) {
            taken[r] = heads[r].load(std::memory_order_acquire);
            for (ForkMutex* m = taken[r]; m != nullptr; m = m->next_) {
                m->mutex_.lock();
            }
        }
    }

    static void release() noexcept {
        for (std::size_t r = RANKS; r-- > 0;) {
            for (ForkMutex* m = taken[r]; m != nullptr; m = m->next_) {
                m->mutex_.unlock();
            }
        }
    }

    static void parent() noexcept { release(); }

    static void child() noexcept {
        GENERATION.fetch_add(1, std::memory_order_acq_rel);
        release();
        // A mutex registered after prepare() looked is brand new; only a thread that the fork did
        // not copy can hold it.
        for (std::size_t r = 0; r < RANKS; ++r) {
            for (ForkMutex* m = heads[r].load(std::memory_order_acquire); m != taken[r]; m = m->next_) {
                ::new (&m->mutex_) std::mutex;
            }
        }
    }

    static bool install() noexcept { return pthread_atfork(&prepare, &parent, &child) == 0; }
};

namespace {

bool install_fork_handlers() noexcept {
    static const bool installed = ForkMutex::Registry::install();
    return installed;
}

// At load time, before anything is stamped with a generation.
[[maybe_unused]] const bool INSTALLED = install_fork_handlers();

}  // namespace

std::uint64_t process_generation() noexcept {
    install_fork_handlers();
    return GENERATION.load(std::memory_order_acquire);
}

std::string parent_process_text(std::string_view object) {
    return fmt::format(
        "This {} belongs to the parent process: a forked child cannot use it; make a new one in the child", object);
}

ForkMutex::ForkMutex(LockRank rank) noexcept {
    install_fork_handlers();
    Registry::push(this, rank);
}

}  // namespace ze_zidev_ivo::base
