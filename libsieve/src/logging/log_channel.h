#pragma once
// An unbounded lock-free multi-producer, single-consumer channel of log entries.
//
// Any number of Senders may push at once without locks; one Receiver takes entries without
// waiting. A send fails once the Receiver is gone; the Receiver sees the channel disconnected
// when it is empty and every Sender is gone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libsieve/src/logging/log.h"

namespace sieve::logging {

struct LogEntry {
  Level level = Level::Off;
  std::string message;
  std::optional<std::string> origin;
  std::optional<uint32_t> line;
};

namespace detail {
struct ChannelCore;
}

struct ChannelPair;
ChannelPair make_channel();

class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Pushes the entry; gives it back when the receiving end is gone.
  std::optional<LogEntry> send(LogEntry entry) const;
  void reset();

 private:
  friend ChannelPair make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore> core);
  std::shared_ptr<detail::ChannelCore> core_;
};

enum class RecvStatus { Entry, Empty, Disconnected };

class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Takes the next entry without waiting.
  RecvStatus try_recv(LogEntry& out);

 private:
  friend ChannelPair make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore> core);
  void release();
  std::shared_ptr<detail::ChannelCore> core_;
};

struct ChannelPair {
  Sender sender;
  Receiver receiver;
};

ChannelPair make_channel();

}  // namespace sieve::logging
