// Forked children. A fork() copies memory but only the forking thread: the parent's worker pool,
// bus and daemon threads are gone in the child, and a mutex or condition variable that one of
// them held or waited on stays in that state for good. So:
//  - Process-wide state that the child keeps (sample buffers, settings, callbacks) is guarded by a
//    ForkMutex: the forking thread takes every ForkMutex, in lock order, just before the fork and
//    releases them on both sides after it, so the child finds them free and their data whole.
//  - Objects bound to the parent's threads (the run-time, the D-Bus hub, the mDNS daemon) live in
//    a PerProcess slot: a child gets a fresh one on first use; the parent's is leaked, never
//    destroyed, reset or signalled.
//  - Objects made in the parent that hold such things are stamped with process_generation() and
//    refuse work in a child (PARENT_PROCESS_TEXT).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ze_zidev_ivo::base {

// 0 in the process that loaded the module; every fork() child has a new value.
std::uint64_t process_generation() noexcept;

// The error of an object made in the parent and used in a forked child.
std::string parent_process_text(std::string_view object);

// Places in the module's lock order (runtime/runtime.hpp): the forking thread takes the ForkMutexes
// by ascending rank. Mutexes of one rank are never held together.
enum class LockRank : unsigned {
    EegConfig,
    EegBuffer,
    EegBufferLen,
    ImuBuffer,
    ImuBufferLen,
    LeadOffChip,
    LeadOffLoopCheck,
    ImpSeqResetsLeft,
    LeadOffFreq,
    LeadOffCurrent,
    ImpedanceValues,
    ImpEegBuffer1,
    ImpEegBuffer2,
    ImpEegBuffer3,
    ImpEegBuffer4,
    NoiseType,
    BandStop50Hz,
    BandStop60Hz,
    BandPassImpedance,
    Leaf,  // taken with no other lock held, and nothing is taken under it
    Count,
};

// A std::mutex for process-wide state that lives until the process ends (it is never unregistered).
class ForkMutex {
public:
    explicit ForkMutex(LockRank rank) noexcept;
    ForkMutex(const ForkMutex&) = delete;
    ForkMutex& operator=(const ForkMutex&) = delete;

    void lock() { mutex_.lock(); }
    void unlock() noexcept { mutex_.unlock(); }
    bool try_lock() noexcept { return mutex_.try_lock(); }

    struct Registry;

private:
    friend struct Registry;
    std::mutex mutex_;
    ForkMutex* next_ = nullptr;  // the registry's list of this rank; written once, before publishing
};

// A process-wide object that a forked child does not share: the first get() in a process makes a
// fresh T there; the one a parent made is left alone. T's constructor must not throw.
template <typename T>
class PerProcess {
public:
    constexpr PerProcess() noexcept = default;
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    T& get() {
        const std::uint64_t here = process_generation();
        Node* node = node_.load(std::memory_order_acquire);
        if (node != nullptr && node->generation == here) {
            return node->value;
        }
        auto* fresh = new Node{here, {}};
        for (;;) {
            // The parent's node (if any) is leaked: its mutexes may be held by threads that are gone.
            if (node_.compare_exchange_weak(node, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
                return fresh->value;
            }
            if (node != nullptr && node->generation == here) {
                delete fresh;
                return node->value;
            }
        }
    }

private:
    struct Node {
        std::uint64_t generation;
        T value;
    };
    std::atomic<Node*> node_{nullptr};
};

}  // namespace ze_zidev_ivo::base
