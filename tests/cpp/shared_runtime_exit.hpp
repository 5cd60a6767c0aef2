// Test programs that use the shared run-time stop it after their last test, as the module's exit
// hook does: otherwise its workers still run while the program's statics (Asio's system context,
// which completes use_future, among them) are destroyed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime.hpp"

namespace ze_test {

class SharedRuntimeExit final : public ::testing::Environment {
public:
    void TearDown() override {
        ze_zidev_ivo::runtime::shutdown_shared(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
};

inline ::testing::Environment* const SHARED_RUNTIME_EXIT =
    ::testing::AddGlobalTestEnvironment(new SharedRuntimeExit);

}  // namespace ze_test
