/*
 * Moves log entries from many threads to one reader through a linked queue. Each Sender and the
 * Receiver share one ChannelCore; send() appends a node and try_recv() takes the oldest linked
 * one. A count of senders and a flag for the receiver tell each side when the other is gone. The
 * core, with any unread entries, is freed when the last of them lets go.
 */
#include "libsieve/src/logging/log_channel.h"

#include <utility>

namespace sieve::logging {
namespace detail {

// Intrusive MPSC queue: producers exchange the head and link the previous node; the consumer
// walks from a stub node at the tail.
struct Node {
  std::atomic<Node*> next{nullptr};
  LogEntry entry;
};

struct ChannelCore {
  std::atomic<Node*> head;
  Node* tail;  // consumer only
  std::atomic<uint64_t> senders{0};
  std::atomic<bool> receiver_alive{true};

  ChannelCore() {
    // The stub gives the first push a node to link from, so neither head nor tail is ever null.
    Node* stub = new Node;
    head.store(stub, std::memory_order_relaxed);
    tail = stub;
  }
  // Runs once no Sender or Receiver holds the core, so plain walking is enough. It frees the
  // current stub and every unread entry.
  ~ChannelCore() {
    Node* n = tail;
    while (n != nullptr) {
      Node* next = n->next.load(std::memory_order_relaxed);
      delete n;
      n = next;
    }
  }
  void push(Node* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    // The exchange fixes the order among producers. Until the next line links the node, the
    // consumer sees the chain end at prev, so this entry and those after it look absent for a
    // moment.
    Node* prev = head.exchange(node, std::memory_order_acq_rel);
    prev->next.store(node, std::memory_order_release);
  }
  bool pop(LogEntry& out) {
    // Acquire pairs with the release store in push(), which makes the entry's contents visible. A
    // non-null next also means the producer has finished with the old stub, so it can be deleted;
    // the node just emptied becomes the new stub.
    Node* next = tail->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    out = std::move(next->entry);
    delete tail;
    tail = next;
    return true;
  }
};

}  // namespace detail

Sender::Sender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {
  if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
}
Sender::Sender(const Sender& other) : Sender(other.core_) {}
Sender& Sender::operator=(const Sender& other) {
  if (this != &other) {
    // other still counts itself, so the count cannot touch zero here even if both senders share
    // one core.
    reset();
    core_ = other.core_;
    if (core_) core_->senders.fetch_add(1, std::memory_order_relaxed);
  }
  return *this;
}
// The count stays as it is: the moved-from sender has no core left and will not decrement it.
Sender::Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    reset();
    core_ = std::move(other.core_);
  }
  return *this;
}
Sender::~Sender() { reset(); }

void Sender::reset() {
  if (core_) {
    // Release: every entry this sender pushed is visible before the count drops.
    core_->senders.fetch_sub(1, std::memory_order_acq_rel);
    core_.reset();
  }
}

std::optional<LogEntry> Sender::send(LogEntry entry) const {
  // The receiver may still go away right after this check. The entry then waits in the queue until
  // the core is freed, so an empty result means queued, not received.
  if (!core_ || !core_->receiver_alive.load(std::memory_order_acquire)) return entry;
  auto* node = new detail::Node;
  node->entry = std::move(entry);
  core_->push(node);
  return std::nullopt;
}

Receiver::Receiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
Receiver::Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
Receiver::~Receiver() { release(); }

void Receiver::release() {
  if (core_) {
    // Unread entries stay in the core until the last sender drops it.
    core_->receiver_alive.store(false, std::memory_order_release);
    core_.reset();
  }
}

RecvStatus Receiver::try_recv(LogEntry& out) {
  if (!core_) return RecvStatus::Disconnected;
  if (core_->pop(out)) return RecvStatus::Entry;
  // An entry may have been pushed between the failed pop and this load, so a zero count calls for
  // one more pop before reporting Disconnected.
  if (core_->senders.load(std::memory_order_acquire) != 0) return RecvStatus::Empty;
  // Every sender is gone: whatever they pushed is visible now.
  if (core_->pop(out)) return RecvStatus::Entry;
  return RecvStatus::Disconnected;
}

ChannelPair make_channel() {
  auto core = std::make_shared<detail::ChannelCore>();
  ChannelPair pair;
  pair.sender = Sender(core);
  pair.receiver = Receiver(std::move(core));
  return pair;
}

}  // namespace sieve::logging
