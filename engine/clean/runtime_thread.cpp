/*
 * Runs one restartable worker thread, ended through a stop flag.
 */
#include "engine/clean/runtime_thread.h"

namespace port_runtime {

Thread::~Thread() { stopAndJoin(); }

void Thread::launch() {
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (thread_.joinable()) thread_.join();
  stop_.exchange(0, std::memory_order_acq_rel);
  thread_ = std::thread([this] { run(); });
}

void Thread::stopAndJoin() {
  stop_.exchange(1, std::memory_order_acq_rel);
  wake();
  if (thread_.joinable()) thread_.join();
}

}  // namespace port_runtime
