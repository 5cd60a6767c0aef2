// The logging facade: the level and the logger's answer come before any formatting, records carry
// target, file and line, and a record that cannot be built never reaches the emitter.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"

namespace base = ze_zidev_ivo::base;

namespace {

// An argument that counts how often it is formatted (and can refuse to be).
struct Probe {
    // A pointer, so the count outlives the temporary Probe handed to a macro and can be raised
    // through the const reference that format receives.
    int* formatted;
    bool fail = false;
};

}  // namespace

// Inheriting the string_view formatter supplies parse, so a plain "{}" works for Probe. The
// specialization has to be seen before the first macro that formats a Probe.
template <>
struct fmt::formatter<Probe> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const Probe& p, Ctx& ctx) const {
        // Counted before the possible throw, so a refused attempt still shows up in the count.
        ++*p.formatted;
        if (p.fail) {
            throw std::runtime_error("cannot format");
        }
        return fmt::formatter<std::string_view>::format("probe", ctx);
    }
};

namespace {

// Owned copies of a record's fields, which the tests read long after log has returned and the
// record's own text may be gone.
struct Kept {
    base::Level level;
    std::string target;
    std::string file;
    unsigned line;
    std::string message;
};

class Selective final : public base::Logger {
public:
    // The target is noted before the verdict, so asked also lists the refused ones. A target
    // missing from it means the facade decided by itself, without this logger.
    bool enabled(base::Level level, std::string_view target) noexcept override {
        asked.emplace_back(target);
        return target != "ze_zidev_ivo::off" && level != base::Level::Warn;
    }
    void log(const base::Record& r) noexcept override {
        kept.push_back({r.level, std::string(r.target), std::string(r.file), r.line, std::string(r.message)});
    }
    std::vector<std::string> asked;
    std::vector<Kept> kept;
};

class Facade : public testing::Test {
protected:
    // With Debug as the maximum, Trace is the one level used here that the facade has to stop
    // before it reaches the logger.
    void SetUp() override {
        base::set_logger(&logger);
        base::set_max_level(base::Level::Debug);
    }
    // TearDown runs before the fixture's members are destroyed, so the facade is shut down while
    // the logger it points to still exists.
    void TearDown() override { base::shutdown_logging(); }
    Selective logger;
};

TEST_F(Facade, RecordsCarryTargetFileLineAndText) {
    const std::array<std::uint8_t, 3> bytes{1, 2, 255};
    ZE_INFO("ze_zidev_ivo::proto::msg_parser", "got {} {:?} {}", 7, "x", base::BytesDec{bytes});
    // Has to stay directly below the ZE_INFO line: the 1 taken off is the distance between the
    // two.
    const unsigned line = __LINE__ - 1;
    ASSERT_EQ(logger.kept.size(), 1u);
    const Kept& k = logger.kept[0];
    EXPECT_EQ(k.level, base::Level::Info);
    EXPECT_EQ(k.target, "ze_zidev_ivo::proto::msg_parser");
    EXPECT_TRUE(k.file.ends_with("tests/cpp/test_base_log.cpp")) << k.file;
    EXPECT_EQ(k.line, line);
    EXPECT_EQ(k.message, "got 7 \"x\" [1, 2, 255]");
}

TEST_F(Facade, NothingIsFormattedForRecordsThatAreNotTaken) {
    int formatted = 0;
    ZE_TRACE("ze_zidev_ivo::on", "{}", Probe{&formatted});  // above the maximum level
    ZE_DEBUG("ze_zidev_ivo::off", "{}", Probe{&formatted});  // the logger declines the target
    ZE_WARN("ze_zidev_ivo::on", "{}", Probe{&formatted});    // the logger declines the level
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(logger.kept.empty());
    // Trace never even asks the logger.
    EXPECT_EQ(logger.asked, (std::vector<std::string>{"ze_zidev_ivo::off", "ze_zidev_ivo::on"}));

    // Both calls pass the maximum level and the logger's own rule, so each formats its Probe once:
    // the count goes from 0 to 2.
    ZE_ERROR("ze_zidev_ivo::on", "{}", Probe{&formatted});
    ZE_DEBUG("ze_zidev_ivo::on", "{}", Probe{&formatted});
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(logger.kept.size(), 2u);
}

TEST_F(Facade, AFailingFormatDropsOnlyThatRecord) {
    int formatted = 0;
    // The formatter throws inside the macro. The exception must not reach the caller, or the test
    // would end here, and the next record must still arrive.
    ZE_ERROR("ze_zidev_ivo::on", "{}", Probe{&formatted, true});
    ZE_ERROR("ze_zidev_ivo::on", "after");
    ASSERT_EQ(logger.kept.size(), 1u);
    EXPECT_EQ(logger.kept[0].message, "after");
}

TEST_F(Facade, ShutdownStopsDelivery) {
    // TearDown calls this a second time, so shutting down twice has to be harmless.
    base::shutdown_logging();
    int formatted = 0;
    ZE_ERROR("ze_zidev_ivo::on", "{}", Probe{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_TRUE(logger.kept.empty());
    EXPECT_TRUE(logger.asked.empty());
}

TEST(FacadeWithoutLogger, IsSilent) {
    int formatted = 0;
    // The widest level, so that a missing logger is the one reason left for the silence. It relies
    // on every earlier test having taken its logger out again.
    base::set_max_level(base::Level::Trace);
    ZE_ERROR("ze_zidev_ivo::on", "{}", Probe{&formatted});
    EXPECT_EQ(formatted, 0);
    base::shutdown_logging();
}

}  // namespace
