// SorvexDeMusic MUSIC STEM: the separation launcher that the plug-in's music-removal bridge
// starts. It decodes the music file (any format the system's libsndfile reads: WAV, AIFF, FLAC,
// Ogg Vorbis, Opus, MP3) into float planes beside the stem path, runs the interpreter beside it
// ("python3") in isolated mode on the separation script beside it ("render_bandit.py") with the
// music path, the stem path and the planes, and returns the script's exit code:
//   2  not exactly two arguments
//   3  its own path (/proc/self/exe) unavailable or 32768 bytes or longer
//   4  that path has no '/'
//   5  the interpreter could not be started
//   6  waiting for the interpreter failed, or a signal ended it
//   7  the music file could not be read, or holds what no stem can (see its reason)
//   otherwise the interpreter's own exit code (0 = stem written)
// Every code but 0 comes with one line "SorvexDeMusic: <reason>" on standard error, which the
// plug-in sends to the stem's .log.
//
// Processes: the plug-in starts the launcher as the leader of a process group of its own, and
// the interpreter and whatever it starts stay in that group, so that the plug-in's orderly stop
// (the group killed) ends them all. The launcher is also a subreaper: a process whose parent in
// the separation dies is re-parented to it. When the plug-in's process dies (SIGKILL or
// SIGTERM, without an orderly stop), the kernel sends the launcher SIGTERM; it then kills every
// other process of its group and every child of its own, reaps them, and ends. Single-threaded.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kPathBuffer = 32768;
constexpr int kExitMusicRefused = 7;

// What a stem can hold.
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 192000;
constexpr sf_count_t kMinFrames = 128;
constexpr sf_count_t kMaxSeconds = 1200;

// The planes file that the script reads, little-endian: "SVPL0001", u32 rate, u32 channels,
// u64 frames, u64 stride, then one plane of 32-bit floats per channel, each stride samples
// long, of which the first frames hold the music.
constexpr char kPlanesMagic[8] = {'S', 'V', 'P', 'L', '0', '0', '0', '1'};
constexpr size_t kPlanesHeader = 32;
constexpr sf_count_t kDecodeChunk = 1 << 16;

int fail(int code, const std::string& reason) {
  std::fprintf(stderr, "SorvexDeMusic: %s (exit code %d)\n", reason.c_str(), code);
  std::fflush(stderr);
  return code;
}

bool writeAt(int fd, const void* data, size_t bytes, off_t at) {
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = pwrite(fd, p, bytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    bytes -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

struct SndFile {
  SNDFILE* f = nullptr;
  ~SndFile() {
    if (f) sf_close(f);
  }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Decodes music into the planes file at planes; empty on success, else the reason. Stops early
// (with a reason) once the launcher's parent is no longer parent.
std::string decodeMusic(const std::string& music, const std::string& planes, pid_t parent) {
  // Only a regular file is opened, and without blocking: a FIFO would hang the decoder.
  struct stat st{};
  if (stat(music.c_str(), &st) != 0) {
    return "cannot read the music file: " + std::string(std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return "the music file is not a regular file";
  Fd in{open(music.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (in.fd < 0) return "cannot open the music file: " + std::string(std::strerror(errno));
  if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return "the music file is not a regular file";
  fcntl(in.fd, F_SETFL, fcntl(in.fd, F_GETFL) & ~O_NONBLOCK);

  SF_INFO info{};
  SndFile sound{sf_open_fd(in.fd, SFM_READ, &info, SF_FALSE)};
  if (!sound.f) return "the music file cannot be decoded: " + std::string(sf_strerror(nullptr));
  const int channels = info.channels;
  if (channels < 1 || channels > 2) {
    return "the music file has " + std::to_string(channels) +
           " channels; only mono and stereo are separated";
  }
  if (info.samplerate < kMinRate || info.samplerate > kMaxRate) {
    return "a rate of " + std::to_string(info.samplerate) + " Hz is outside 8000 to 192000 Hz";
  }
  const sf_count_t stride = info.frames;
  if (stride < kMinFrames || stride > info.samplerate * kMaxSeconds) {
    return std::to_string(stride) + " frames: a stem holds 128 frames to 20 minutes";
  }

  Fd out{open(planes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (out.fd < 0) return "cannot write the decoded planes: " + std::string(std::strerror(errno));
  std::vector<float> chunk(static_cast<size_t>(kDecodeChunk * channels));
  std::vector<float> plane(static_cast<size_t>(kDecodeChunk));
  sf_count_t frames = 0;
  while (frames < stride) {
    if (getppid() != parent) return "the plug-in ended during decoding";
    const sf_count_t want = std::min(kDecodeChunk, stride - frames);
    const sf_count_t got = sf_readf_float(sound.f, chunk.data(), want);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got * channels; ++i) {
      if (!std::isfinite(chunk[static_cast<size_t>(i)])) {
        return "sample " + std::to_string(frames + i / channels) + " of channel " +
               std::to_string(i % channels + 1) +
               " is not finite (NaN or infinite); a stem must hold finite samples only";
      }
    }
    for (int c = 0; c < channels; ++c) {
      for (sf_count_t i = 0; i < got; ++i) {
        plane[static_cast<size_t>(i)] = chunk[static_cast<size_t>(i * channels + c)];
      }
      const off_t at = static_cast<off_t>(kPlanesHeader + (c * stride + frames) * sizeof(float));
      if (!writeAt(out.fd, plane.data(), static_cast<size_t>(got) * sizeof(float), at)) {
        return "cannot write the decoded planes: " + std::string(std::strerror(errno));
      }
    }
    frames += got;
  }
  if (sf_error(sound.f) != SF_ERR_NO_ERROR) {
    return "the music file cannot be decoded: " + std::string(sf_strerror(sound.f));
  }
  if (frames < kMinFrames) {
    return std::to_string(frames) + " frames: a stem holds 128 frames to 20 minutes";
  }

  unsigned char header[kPlanesHeader] = {};
  const uint32_t rate = static_cast<uint32_t>(info.samplerate);
  const uint32_t count = static_cast<uint32_t>(channels);
  const uint64_t decoded = static_cast<uint64_t>(frames);
  const uint64_t laid = static_cast<uint64_t>(stride);
  std::memcpy(header, kPlanesMagic, 8);
  std::memcpy(header + 8, &rate, 4);
  std::memcpy(header + 12, &count, 4);
  std::memcpy(header + 16, &decoded, 8);
  std::memcpy(header + 24, &laid, 8);
  // The planes' full length even when the decoder gave fewer frames than it announced.
  const off_t size = static_cast<off_t>(kPlanesHeader + channels * stride * sizeof(float));
  if (ftruncate(out.fd, size) != 0 ||
      !writeAt(out.fd, header, sizeof(header), 0)) {
    return "cannot write the decoded planes: " + std::string(std::strerror(errno));
  }
  return {};
}

// The ids of the processes in group pgid, from /proc.
std::vector<pid_t> groupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (!proc) return members;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid pgrp ...: the name may hold anything, so fields count from the
    // last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    char state = 0;
    long ppid = 0, group = 0;
    if (fields >> state >> ppid >> group && group == pgid) {
      members.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return members;
}

// The launcher's own children (the interpreter and the orphans it took in as subreaper).
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> children;
  const std::string self = std::to_string(getpid());
  std::ifstream in("/proc/" + self + "/task/" + self + "/children");
  for (long pid; in >> pid;) children.push_back(static_cast<pid_t>(pid));
  return children;
}

// After the parent's death: kills every other process of the group and every child, reaping
// them, until none is left (at most about a second).
void endEverything() {
  const pid_t self = getpid();
  const pid_t group = getpgrp();
  for (int round = 0; round < 100; ++round) {
    bool any = false;
    for (const pid_t pid : groupMembers(group)) {
      if (pid == self) continue;
      kill(pid, SIGKILL);
      any = true;
    }
    for (const pid_t pid : ownChildren()) {
      kill(pid, SIGKILL);
      any = true;
    }
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (!any) return;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) {
    return "the separation script was ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "the separation script ended with exit code " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail(2, "needs exactly two arguments: the music file and the stem path");

  // Signals that end the wait are taken synchronously; the parent's death arrives as SIGTERM.
  const pid_t parent = getppid();
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGTERM);
  sigaddset(&waited, SIGCHLD);
  sigset_t previous;
  sigprocmask(SIG_BLOCK, &waited, &previous);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;

  static char self[kPathBuffer];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(self)) {
    return fail(3, "its own path is unavailable");
  }
  const std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return fail(4, "its own path has no folder");
  const std::string folder = path.substr(0, slash);
  const std::string python = folder + "/python3";
  const std::string script = folder + "/render_bandit.py";

  const std::string planes = std::string(argv[2]) + ".planes";
  const std::string refused = decodeMusic(argv[1], planes, parent);
  if (!refused.empty()) {
    unlink(planes.c_str());
    return fail(kExitMusicRefused, refused);
  }
  struct RemovePlanes {
    const std::string& path;
    ~RemovePlanes() { unlink(path.c_str()); }
  } removePlanes{planes};

  setenv("PYTHONNOUSERSITE", "1", 1);
  setenv("OPENBLAS_NUM_THREADS", "1", 1);

  // A pipe closed by a successful exec tells a failed start from the interpreter's own codes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    return fail(5, "the interpreter could not be started: no pipe");
  }
  const pid_t launcher = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return fail(5, "the interpreter could not be started: " + std::string(std::strerror(errno)));
  }
  if (child == 0) {
    close(report[0]);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher) _exit(127);
    char* args[] = {const_cast<char*>(python.c_str()), const_cast<char*>("-I"),
                    const_cast<char*>(script.c_str()), argv[1], argv[2],
                    const_cast<char*>(planes.c_str()), nullptr};
    execv(python.c_str(), args);
    const int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof(error));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  // Waits for the interpreter, reaping the orphans taken in meanwhile, until it ends or the
  // parent dies.
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended == child) break;
    if (ended > 0) continue;
    if (ended < 0 && errno != EINTR) {
      return fail(6, "waiting for the interpreter failed: " + std::string(std::strerror(errno)));
    }
    const timespec poll{0, 100 * 1000 * 1000};
    const int signal = sigtimedwait(&waited, nullptr, &poll);
    if (signal == SIGTERM || getppid() != parent) {
      endEverything();
      return fail(1, "the plug-in ended during the separation; every process of it was ended");
    }
  }
  if (got > 0) {
    return fail(5, "the interpreter " + python + " could not be started: " + std::strerror(error));
  }
  if (!WIFEXITED(status)) return fail(6, describeStatus(status));
  if (WEXITSTATUS(status) != 0) return fail(WEXITSTATUS(status), describeStatus(status));
  return 0;
}
