#pragma once
// The library's logger: keeps the library's own messages (target prefix "sv:") up to a level
// and sends them through a log channel to the handle that installed it.

#include <string>
#include <string_view>

#include "libsieve/src/logging/log.h"
#include "libsieve/src/logging/log_channel.h"

namespace sieve::logging {

class ChannelLogger final : public Logger {
 public:
  ChannelLogger(Sender sender, Level level) : sender_(std::move(sender)), level_(level) {}

  bool enabled(Level level, std::string_view target) const override;
  // Sends the record; when the receiving end is gone it prints
  // "DuDururezede | LEVEL | message" on standard output instead.
  void log(const Record& record) override;
  void flush() override {}

 private:
  Sender sender_;
  Level level_;
};

// The module path with every "::reexport_dataset_modules:" removed.
std::string clean_origin(std::string_view module_path);

// Installs a ChannelLogger with `sender` and `level` as the process-wide logger and sets the
// facade's maximum level. Runs at most once per process; later calls return false and drop the
// sender.
bool install_channel_logger(Sender sender, Level level);

// One polled entry as a line: "origin:line | LEVEL | message" (see the interface's rules for
// entries without origin or line).
std::string format_entry(const LogEntry& entry);

}  // namespace sieve::logging
