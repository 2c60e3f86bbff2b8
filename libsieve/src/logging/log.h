#pragma once
// The library's logging facade: a process-wide logger installed at most once, a maximum level
// that is off until then, and records carrying level, target, module path, line and message.
//
// SV_LOG evaluates its message expression only when the level passes the facade's maximum, so
// a disabled statement costs one relaxed atomic load and a comparison.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sieve::logging {

enum class Level : uint64_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
const char* level_name(Level level);
// Parses a level name in any ASCII letter case; "OFF" and every other text give nothing.
std::optional<Level> parse_level(std::string_view text);

struct Record {
  Level level = Level::Off;
  std::string_view target;
  std::optional<std::string_view> module_path;
  std::optional<uint32_t> line;
  std::string message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
  virtual void flush() = 0;
};

// Installs the process-wide logger; false when one is installed already (the given one is then
// dropped). The installed logger is kept until the process ends.
bool set_logger(std::unique_ptr<Logger> logger);
bool logger_installed();

void set_max_level(Level level);
inline std::atomic<uint64_t>& max_level_storage() {
  static std::atomic<uint64_t> level{0};
  return level;
}
inline bool level_passes(Level level) {
  return static_cast<uint64_t>(level) <= max_level_storage().load(std::memory_order_relaxed);
}

// Hands a record to the installed logger, if any and if it is enabled for it.
void dispatch(Level level, std::string_view target, std::optional<std::string_view> module_path,
              std::optional<uint32_t> line, std::string message);

// Target and module path of every message of the library.
inline constexpr std::string_view kTarget = "sv::infer";

// Shortest text that reads back as the same float, in plain decimal notation ("36", "0.005").
std::string format_float(float value);
// Fixed notation with `decimals` digits after the point, padded on the left to `width`.
// NaN is written "NaN" and infinities "inf" / "-inf".
std::string format_fixed(float value, int decimals, int width = 0);

}  // namespace sieve::logging

#define SV_LOG(level, message_expr)                                                          \
  do {                                                                                       \
    if (::sieve::logging::level_passes(level)) {                                             \
      ::sieve::logging::dispatch(level, ::sieve::logging::kTarget, ::sieve::logging::kTarget, \
                                 static_cast<uint32_t>(__LINE__), (message_expr));           \
    }                                                                                        \
  } while (0)

#define SV_ERROR(m) SV_LOG(::sieve::logging::Level::Error, m)
#define SV_WARN(m) SV_LOG(::sieve::logging::Level::Warn, m)
#define SV_INFO(m) SV_LOG(::sieve::logging::Level::Info, m)
#define SV_DEBUG(m) SV_LOG(::sieve::logging::Level::Debug, m)
#define SV_TRACE(m) SV_LOG(::sieve::logging::Level::Trace, m)
