#include "plugin/host_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace sorvex {

static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<double>::is_always_lock_free);

namespace {

// Traces opened in this process; numbers the trace files.
std::atomic<unsigned> gTraceCounter{0};

// Opens the trace file for writing, replacing an earlier trace of ours. The temporary folder is
// shared with other users, so the file is not followed through a symbolic link and must be a
// plain file of our own with no other names; otherwise no trace is written.
std::FILE* openTraceFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                    st.st_nlink == 1;
  if (!ours || ::fcntl(fd, F_SETFL, O_WRONLY) != 0 || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) ::close(fd);
  return file;
}

uint64_t nowNanoseconds() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

HostTrace::~HostTrace() { close(); }

std::string HostTrace::traceFilePath(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (dir.back() != '/') dir += '/';
  return dir + name;
}

void HostTrace::open() {
  close();
  writeCounter_.store(0, std::memory_order_relaxed);
  flushPosition_ = 0;
  path_.clear();
  if (ring_) {
    for (uint64_t i = 0; i < kCapacity; ++i) ring_[i].commit.store(0, std::memory_order_relaxed);
  }

  const char* setting = std::getenv("SORVEX_HOST_TRACE");
  if (!setting || std::strcmp(setting, "1") != 0) return;
  const unsigned counter = gTraceCounter.fetch_add(1, std::memory_order_relaxed);
  char name[64];
  std::snprintf(name, sizeof name, "sorvex-poc-host-%d-%u.csv", static_cast<int>(::getpid()),
                counter);
  std::string path = traceFilePath(name);
  if (path.empty()) return;
  std::FILE* file = openTraceFile(path);
  if (!file) return;

  if (!ring_) ring_ = std::make_unique<HostTraceRecord[]>(kCapacity);
  file_ = file;
  path_ = std::move(path);
  std::fputs("sequence,time_ns,thread,event,a,b,c,d\n", file_);
  open_.store(true, std::memory_order_release);
  log(HostTraceEvent::kOpen);
}

void HostTrace::log(HostTraceEvent event, double a, double b, double c, double d) noexcept {
  if (!open_.load(std::memory_order_acquire)) return;
  const uint64_t s = writeCounter_.fetch_add(1, std::memory_order_relaxed);
  HostTraceRecord& r = ring_[s % kCapacity];
  r.commit.store(0, std::memory_order_relaxed);
  // Release stores: a reader that sees any new field also sees the commit word reset.
  constexpr auto kOrder = std::memory_order_release;
  r.time.store(nowNanoseconds(), kOrder);
  r.thread.store(static_cast<uint64_t>(::gettid()), kOrder);
  r.event.store(static_cast<int32_t>(event), kOrder);
  r.a.store(a, kOrder);
  r.b.store(b, kOrder);
  r.c.store(c, kOrder);
  r.d.store(d, kOrder);
  r.commit.store(s + 1, std::memory_order_release);
}

void HostTrace::flush() { writeRecords(false); }

void HostTrace::writeRecords(bool final) {
  if (!file_) return;
  const uint64_t w = writeCounter_.load(std::memory_order_acquire);
  uint64_t f = flushPosition_;
  if (w - f > kCapacity) {
    std::fprintf(file_, "# dropped,%llu\n", static_cast<unsigned long long>(w - f - kCapacity));
    f = w - kCapacity;
  }
  uint64_t lost = 0;  // final pass only: records whose slot no longer holds them
  while (f < w) {
    const HostTraceRecord& r = ring_[f % kCapacity];
    const uint64_t e = r.commit.load(std::memory_order_acquire);
    bool whole = e == f + 1;  // else still being written, or already overwritten
    uint64_t time = 0, thread = 0;
    int32_t event = 0;
    double a = 0, b = 0, c = 0, d = 0;
    if (whole) {
      // Acquire loads: the commit word is read again only after every field.
      constexpr auto kOrder = std::memory_order_acquire;
      time = r.time.load(kOrder);
      thread = r.thread.load(kOrder);
      event = r.event.load(kOrder);
      a = r.a.load(kOrder);
      b = r.b.load(kOrder);
      c = r.c.load(kOrder);
      d = r.d.load(kOrder);
      whole = r.commit.load(std::memory_order_relaxed) == e;  // not overwritten while copying
    }
    if (!whole) {
      // A writer that stalled for a whole lap of the ring can leave an older record in the
      // slot of a newer one. Ordinary flushes wait for the slot; the last one, when no writer
      // is left, counts it as lost so the records after it are not lost too.
      if (!final) break;
      ++lost;
      ++f;
      continue;
    }
    if (lost > 0) {
      std::fprintf(file_, "# dropped,%llu\n", static_cast<unsigned long long>(lost));
      lost = 0;
    }
    std::fprintf(file_, "%llu,%llu,%llu,%d,%.12g,%.12g,%.12g,%.12g\n",
                 static_cast<unsigned long long>(f), static_cast<unsigned long long>(time),
                 static_cast<unsigned long long>(thread), event, a, b, c, d);
    ++f;
  }
  if (lost > 0) std::fprintf(file_, "# dropped,%llu\n", static_cast<unsigned long long>(lost));
  flushPosition_ = f;
  std::fflush(file_);
}

void HostTrace::close() {
  if (!file_) return;
  log(HostTraceEvent::kClose);
  open_.store(false, std::memory_order_release);
  writeRecords(true);
  std::fclose(file_);
  file_ = nullptr;
}

}  // namespace sorvex
