// Runs a body in a forked child and waits for it with a bound, so a child that hangs fails the
// test instead of hanging it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace ze_zidev_ivo::test {

inline constexpr int CHILD_HUNG = -1;

// The child's exit code (the body's result), or CHILD_HUNG when it did not end within `limit`.
template <typename Body>
int run_in_child(Body body, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return CHILD_HUNG;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace ze_zidev_ivo::test
