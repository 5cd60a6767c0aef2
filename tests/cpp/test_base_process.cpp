/*
 * Forks real children and checks what they find: a new process generation, per-process objects
 * built afresh, and fork-aware mutexes that are free although other threads of the parent held
 * them. Each child runs a lambda whose return value comes back as an exit code, where 0 means
 * success and another number names the check that failed. The parent then compares that code and,
 * where it matters, its own state, which the child must not have changed.
 */
#include "base/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fork_child.hpp"

namespace ze_zidev_ivo::base {
namespace {

using test::run_in_child;
using namespace std::chrono_literals;

TEST(ProcessTest, ChildHasANewGenerationAndFreshPerProcessObjects) {
    static PerProcess<std::vector<int>> values;
    values.get().push_back(1);
    const std::uint64_t parent = process_generation();
    std::vector<int>* parent_values = &values.get();
    EXPECT_EQ(run_in_child([&] {
                  if (process_generation() == parent) return 1;
                  if (&values.get() == parent_values || !values.get().empty()) return 2;
                  values.get().push_back(2);
                  return values.get() == std::vector<int>{2} ? 0 : 3;
              }),
              0);
    // Back in the parent: the child's push of 2 went to its own vector, so this one still holds
    // just the 1 from before the fork.
    EXPECT_EQ(process_generation(), parent);
    EXPECT_EQ(&values.get(), parent_values);
    EXPECT_EQ(values.get(), std::vector<int>{1});
}

TEST(ProcessTest, ForkMutexesHeldByOtherThreadsAreFreeAndTheirDataWholeInTheChild) {
    // Taken as outer, then inner; leaf is held by threads of its own and never together with the
    // other two.
    struct Guarded {
        ForkMutex outer{LockRank::EegBuffer};
        ForkMutex inner{LockRank::EegBufferLen};
        ForkMutex leaf{LockRank::Leaf};
        long a = 0;
        long b = 0;  // always equal to a when no lock is held
    };
    static auto* g = new Guarded;
    std::atomic<bool> stop{false};
    // Threads that keep the locks held, in lock order, as the buffers' users do.
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::lock_guard o(g->outer);
                // From here until b is raised, a is one ahead of b. A fork let through in between
                // would give the child a half-made change, which it reports as code 2.
                ++g->a;
                std::lock_guard i(g->inner);
                std::this_thread::yield();
                ++g->b;
            }
        });
        threads.emplace_back([&] {
            while (!stop.load()) {
                std::lock_guard l(g->leaf);
                std::this_thread::yield();
            }
        });
    }
    for (int run = 0; run < 20; ++run) {
        const int code = run_in_child(
            [&] {
                // try_lock instead of lock: the child has only the forking thread, so a mutex left
                // locked would never be released. This way it gives code 1 and no hang.
                if (!g->outer.try_lock() || !g->inner.try_lock() || !g->leaf.try_lock()) return 1;
                return g->a == g->b ? 0 : 2;
            },
            2s);
        ASSERT_EQ(code, 0) << "run " << run;
    }
    stop = true;
    for (auto& t : threads) t.join();
}

TEST(ProcessTest, ParentProcessText) {
    EXPECT_EQ(parent_process_text("PyTcpClient"),
              "This PyTcpClient belongs to the parent process: a forked child cannot use it; make a new one in "
              "the child");
}

}  // namespace
}  // namespace ze_zidev_ivo::base
