#pragma once
// Collects the records of one log target while it lives, as "<level> <message>".

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "framework/logging.hpp"

namespace velq::test {

class LogCapture {
public:
    explicit LogCapture(std::string_view target) : logger_(log::get(target)), sink_(std::make_shared<Sink>()) {
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() { std::erase(logger_->sinks(), sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record, each ending in a line break, oldest first.
    std::string text() const {
        std::string out;
        for (const auto& record : sink_->records()) out += record;
        return out;
    }
    // Each record without its line break, oldest first.
    std::vector<std::string> lines() const {
        auto lines = sink_->records();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return lines;
    }

private:
    // One entry per record, so that a message with a line break stays one record.
    class Sink : public spdlog::sinks::base_sink<std::mutex> {
    public:
        std::vector<std::string> records() {
            std::lock_guard lock(mutex_);
            return records_;
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            records_.emplace_back(formatted.data(), formatted.size());
        }
        void flush_() override {}

    private:
        std::vector<std::string> records_;
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
};

}  // namespace velq::test
