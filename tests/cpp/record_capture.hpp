// Keeps every record (all levels) for the life of the object.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace ze_test {

struct CapturedRecord {
    ze_zidev_ivo::base::Level level;
    std::string target;
    std::string message;
    std::string file;
    unsigned line = 0;
};

class RecordCapture final {
public:
    RecordCapture() {
        {
            std::lock_guard lock(sink().mutex);
            sink().current = this;
        }
        ze_zidev_ivo::base::set_logger(&sink());
        ze_zidev_ivo::base::set_max_level(ze_zidev_ivo::base::Level::Trace);
    }
    ~RecordCapture() {
        ze_zidev_ivo::base::shutdown_logging();
        std::lock_guard lock(sink().mutex);
        if (sink().current == this) {
            sink().current = nullptr;
        }
    }
    RecordCapture(const RecordCapture&) = delete;
    RecordCapture& operator=(const RecordCapture&) = delete;

    std::vector<CapturedRecord> take() {
        std::lock_guard lock(sink().mutex);
        return std::exchange(records_, {});
    }
    // Records of one target at or above Debug, as "LEVEL message" lines; Trace is noise here.
    std::vector<std::string> lines(std::string_view target) {
        std::vector<std::string> out;
        for (const CapturedRecord& r : take()) {
            if (r.target == target && r.level != ze_zidev_ivo::base::Level::Trace) {
                out.push_back(std::string(level_name(r.level)) + " " + r.message);
            }
        }
        return out;
    }

    static std::string_view level_name(ze_zidev_ivo::base::Level l) {
        switch (l) {
            case ze_zidev_ivo::base::Level::Error: return "ERROR";
            case ze_zidev_ivo::base::Level::Warn: return "WARN";
            case ze_zidev_ivo::base::Level::Info: return "INFO";
            case ze_zidev_ivo::base::Level::Debug: return "DEBUG";
            case ze_zidev_ivo::base::Level::Trace: return "TRACE";
        }
        return "?";
    }

private:
    // The installed logger, never destroyed: a task that outlives its test may still be inside a
    // record when the capture goes, and then finds no capture instead of a destroyed one.
    struct Sink final : ze_zidev_ivo::base::Logger {
        std::mutex mutex;  // guards current and the current capture's records_
        RecordCapture* current = nullptr;

        bool enabled(ze_zidev_ivo::base::Level, std::string_view) noexcept override { return true; }
        void log(const ze_zidev_ivo::base::Record& r) noexcept override {
            std::lock_guard lock(mutex);
            if (current != nullptr) {
                current->records_.push_back({r.level, std::string(r.target), std::string(r.message), std::string(r.file), r.line});
            }
        }
    };
    static Sink& sink() {
        static Sink* const SINK = new Sink();
        return *SINK;
    }

    std::vector<CapturedRecord> records_;
};

}  // namespace ze_test
