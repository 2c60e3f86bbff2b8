/*
 * Passes the library's log records into a channel and turns received entries into text lines.
 * install_channel_logger() puts a ChannelLogger behind the facade; its log() filters each record,
 * copies it into a LogEntry and sends it. format_entry() is the other end, used on entries taken
 * from the channel.
 */
#include "libsieve/src/logging/channel_logger.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace sieve::logging {

bool ChannelLogger::enabled(Level level, std::string_view target) const {
  // A larger number is more verbose: with level_ at Info (3), Warn (2) passes and Debug (4) does
  // not.
  return static_cast<uint64_t>(level) <= static_cast<uint64_t>(level_) && target.size() >= 3 &&
         target.substr(0, 3) == "sv:";
}

void ChannelLogger::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  LogEntry entry;
  entry.level = record.level;
  entry.message = record.message;
  if (record.module_path) entry.origin = clean_origin(*record.module_path);
  entry.line = record.line;
  if (auto returned = sender_.send(std::move(entry))) {
    std::string text = "DuDururezede | ";
    text += level_name(returned->level);
    text += " | ";
    text += returned->message;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

std::string clean_origin(std::string_view module_path) {
  static constexpr std::string_view kNoise = "::reexport_dataset_modules:";
  // Works in one pass, so text that only forms the pattern once pieces are joined stays.
  // "a::reexport_dataset_modules::b" becomes "a:b".
  std::string out;
  size_t from = 0;
  for (size_t pos = module_path.find(kNoise); pos != std::string_view::npos;
       pos = module_path.find(kNoise, from)) {
    out.append(module_path.substr(from, pos - from));
    from = pos + kNoise.size();
  }
  out.append(module_path.substr(from));
  return out;
}

bool install_channel_logger(Sender sender, Level level) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    installed = set_logger(std::make_unique<ChannelLogger>(std::move(sender), level));
    // Raised only after the logger is in place, so no message is built before there is a logger to
    // take it.
    if (installed) set_max_level(level);
  });
  return installed;
}

std::string format_entry(const LogEntry& entry) {
  std::string text;
  if (entry.origin && !(entry.origin->empty() && !entry.line)) {
    text += *entry.origin;
    if (entry.line) {
      text += ':';
      text += std::to_string(*entry.line);
    }
    text += " | ";
  }
  text += level_name(entry.level);
  text += " | ";
  text += entry.message;
  return text;
}

}  // namespace sieve::logging
