#include "base/log.hpp"

namespace ze_zidev_ivo::base {
namespace {

// The installed logger; swapped rarely (start-up, exit), read on every record.
std::atomic<Logger*> LOGGER{nullptr};

}  // namespace

void set_max_level(Level level) noexcept {
    MAX_LEVEL.store(static_cast<int>(level), std::memory_order_relaxed);
}

void set_logger(Logger* logger) noexcept { LOGGER.store(logger, std::memory_order_release); }

void shutdown_logging() noexcept {
    MAX_LEVEL.store(0, std::memory_order_relaxed);
    LOGGER.store(nullptr, std::memory_order_release);
}

namespace detail {

bool target_enabled(Level level, std::string_view target) noexcept {
    Logger* logger = LOGGER.load(std::memory_order_acquire);
    return logger != nullptr && logger->enabled(level, target);
}

void deliver(Level level, std::string_view target, std::string_view file, unsigned line,
             fmt::string_view format, fmt::format_args args) noexcept {
    Logger* logger = LOGGER.load(std::memory_order_acquire);
    if (logger == nullptr) {
        return;
    }
    try {
        fmt::memory_buffer text;
        fmt::vformat_to(std::back_inserter(text), format, args);
        logger->log(Record{level, target, file, line, std::string_view(text.data(), text.size())});
    } catch (...) {
        // A record that cannot be formatted (out of memory) is dropped; emitting never fails.
    }
}

}  // namespace detail
}  // namespace ze_zidev_ivo::base
