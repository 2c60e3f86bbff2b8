#pragma once
// A logger for tests that keeps every record of the library, installed once per test process.

#include <mutex>
#include <string>
#include <vector>

#include "libsieve/src/logging/log.h"

namespace sieve_test {

class CaptureLogger final : public sieve::logging::Logger {
 public:
  struct Line {
    sieve::logging::Level level;
    std::string message;
  };

  bool enabled(sieve::logging::Level, std::string_view) const override { return true; }
  void log(const sieve::logging::Record& r) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({r.level, r.message});
  }
  void flush() override {}

  std::vector<Line> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  // Messages of one level that start with `prefix`.
  std::vector<std::string> take(sieve::logging::Level level, const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const auto& l : take()) {
      if (l.level == level && l.message.rfind(prefix, 0) == 0) out.push_back(l.message);
    }
    return out;
  }

  // The process's capture logger, installed at the first call.
  static CaptureLogger& instance() {
    static CaptureLogger* logger = [] {
      auto owned = std::make_unique<CaptureLogger>();
      CaptureLogger* raw = owned.get();
      sieve::logging::set_logger(std::move(owned));
      sieve::logging::set_max_level(sieve::logging::Level::Trace);
      return raw;
    }();
    return *logger;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace sieve_test
