// Logging facade: records with a level, a target (module path), source file and line.
// The level test comes before any formatting, so disabled records cost one atomic load.
#pragma once

#include <atomic>
#include <string_view>

#include <fmt/format.h>

namespace ze_zidev_ivo::base {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Record {
    Level level;
    std::string_view target;
    std::string_view file;
    unsigned line;
    std::string_view message;
};

// The one installed sink. Implementations must never throw and must be callable from any thread.
class Logger {
public:
    virtual ~Logger() = default;
    // Whether a record of this level and target would be delivered; asked before formatting.
    virtual bool enabled(Level level, std::string_view target) noexcept = 0;
    virtual void log(const Record& record) noexcept = 0;
};

// 0 means off: nothing is built until a logger raises it.
inline std::atomic<int> MAX_LEVEL{0};

inline bool level_enabled(Level level) noexcept {
    return static_cast<int>(level) <= MAX_LEVEL.load(std::memory_order_relaxed);
}

void set_max_level(Level level) noexcept;
void set_logger(Logger* logger) noexcept;
// Stops all delivery (interpreter exit); later records are dropped.
void shutdown_logging() noexcept;

namespace detail {

bool target_enabled(Level level, std::string_view target) noexcept;
void deliver(Level level, std::string_view target, std::string_view file, unsigned line,
             fmt::string_view format, fmt::format_args args) noexcept;

// "../src/proto/msg_parser.cpp" -> "src/proto/msg_parser.cpp": the path as the project names it.
consteval std::string_view project_path(std::string_view path) {
    for (std::size_t i = path.size(); i >= 4; --i) {
        if (path.substr(i - 4, 4) == "src/" && (i == 4 || path[i - 5] == '/')) {
            return path.substr(i - 4);
        }
    }
    return path;
}

template <typename... Args>
void emit(Level level, std::string_view target, std::string_view file, unsigned line,
          fmt::format_string<Args...> format, Args&&... args) noexcept {
    if (!target_enabled(level, target)) {
        return;
    }
    deliver(level, target, file, line, format, fmt::make_format_args(args...));
}

}  // namespace detail
}  // namespace ze_zidev_ivo::base

#define ZE_LOG(level, target, ...)                                                              \
    do {                                                                                        \
        if (::ze_zidev_ivo::base::level_enabled(level)) {                                       \
            static constexpr std::string_view ze_log_file_ =                                    \
                ::ze_zidev_ivo::base::detail::project_path(__FILE__);                           \
            ::ze_zidev_ivo::base::detail::emit(level, target, ze_log_file_, __LINE__, __VA_ARGS__); \
        }                                                                                       \
    } while (0)

// A record whose source line is fixed by the protocol's documented log catalogue rather than by
// where the call happens to sit in this file.
#define ZE_LOG_AT(level, target, line, ...)                                                     \
    do {                                                                                        \
        if (::ze_zidev_ivo::base::level_enabled(level)) {                                       \
            static constexpr std::string_view ze_log_file_ =                                    \
                ::ze_zidev_ivo::base::detail::project_path(__FILE__);                           \
            ::ze_zidev_ivo::base::detail::emit(level, target, ze_log_file_, line, __VA_ARGS__);  \
        }                                                                                       \
    } while (0)

// The same with the source file fixed as well: code that moved keeps naming the file the
// catalogue gives ("src/..." as the project names it).
#define ZE_LOG_AT_FILE(level, target, file, line, ...)                                          \
    do {                                                                                        \
        if (::ze_zidev_ivo::base::level_enabled(level)) {                                       \
            ::ze_zidev_ivo::base::detail::emit(level, target, std::string_view(file), line, __VA_ARGS__); \
        }                                                                                       \
    } while (0)

#define ZE_ERROR(target, ...) ZE_LOG(::ze_zidev_ivo::base::Level::Error, target, __VA_ARGS__)
#define ZE_WARN(target, ...) ZE_LOG(::ze_zidev_ivo::base::Level::Warn, target, __VA_ARGS__)
#define ZE_INFO(target, ...) ZE_LOG(::ze_zidev_ivo::base::Level::Info, target, __VA_ARGS__)
#define ZE_DEBUG(target, ...) ZE_LOG(::ze_zidev_ivo::base::Level::Debug, target, __VA_ARGS__)
#define ZE_TRACE(target, ...) ZE_LOG(::ze_zidev_ivo::base::Level::Trace, target, __VA_ARGS__)
