/*
 * Holds the process-wide logger and carries records to it, and turns levels and floats into text.
 * A log statement first passes the inline level check, then dispatch() loads the logger pointer,
 * asks its own filter and hands over a Record. Installing takes a mutex, but logging reads only
 * atomics, so statements never wait for an installation.
 */
#include "libsieve/src/logging/log.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace sieve::logging {
namespace {

struct Facade {
  std::mutex install_mutex;  // taken only while installing, never by a log statement
  // The pointer that log statements read without a lock. owned, guarded by install_mutex, keeps
  // the same object alive.
  std::atomic<Logger*> logger{nullptr};
  std::unique_ptr<Logger> owned;
};

// Never destroyed: a handle may still be loading on a thread of its own while the process
// runs its exit handlers, and it logs as it loads.
Facade& facade() {
  static Facade* f = new Facade;
  return *f;
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  auto equals = [&](std::string_view name) {
    if (text.size() != name.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // Only the input is folded, since level_name() gives capitals. Doing it by hand keeps the
      // result independent of the locale.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c != name[i]) return false;
    }
    return true;
  };
  for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    if (equals(level_name(l))) return l;
  }
  return std::nullopt;
}

bool set_logger(std::unique_ptr<Logger> logger) {
  Facade& f = facade();
  std::lock_guard<std::mutex> lock(f.install_mutex);
  if (f.owned) return false;
  f.owned = std::move(logger);
  // Pairs with the acquire load in dispatch(): a thread that sees the pointer also sees a fully
  // built logger.
  f.logger.store(f.owned.get(), std::memory_order_release);
  return true;
}

bool logger_installed() { return facade().logger.load(std::memory_order_acquire) != nullptr; }

void set_max_level(Level level) {
  // Relaxed is enough because the level is only a filter and publishes no other data. Another
  // thread may use the old level for a moment.
  max_level_storage().store(static_cast<uint64_t>(level), std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, std::optional<std::string_view> module_path,
              std::optional<uint32_t> line, std::string message) {
  Logger* logger = facade().logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->enabled(level, target)) return;
  Record record;
  record.level = level;
  // target and module_path remain views of the caller's text, so a logger that keeps them past
  // log() has to copy them.
  record.target = target;
  record.module_path = module_path;
  record.line = line;
  record.message = std::move(message);
  logger->log(record);
}

std::string format_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Plain notation fits: the largest floats need 39 digits, and the smallest one, 1e-45, needs 47
  // characters.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return "?";
  return std::string(buf, res.ptr);
}

std::string format_fixed(float value, int decimals, int width) {
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value > 0 ? "inf" : "-inf";
  } else {
    char buf[64];
    // snprintf cuts the text at 63 characters. The largest negative float takes 40 before the
    // point, which leaves room for 22 decimals.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, static_cast<double>(value));
    text = buf;
  }
  // Pads but never cuts: "36.0" at width 8 gets four spaces, and longer text is kept whole.
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
  return text;
}

}  // namespace sieve::logging
