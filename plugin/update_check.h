#pragma once
// The update check: at most once a day per process (or on demand, at most every 2 s) a worker
// thread fetches the manifest "/sorvexvoice/versao.json" from the update host over HTTPS (TLS
// verified, no redirects, body at most 64 KiB), checks it, compares its version with the running
// one and stores a status, the new version, a download address, a release note and the message
// that the editor's update panel shows.
//
// Threads: the state is process-wide and shared by every plug-in instance. The first instance
// creates it, the last one destroys it (addPluginInstance / removePluginInstance). The editor
// calls startUpdateCheck and readUpdateCheck on the UI thread; neither waits for the network.
// The worker writes its result under the state's lock; readers get a copy.
// Invariants: at most one check runs per process. The worker holds a reference to its state and
// touches nothing else, so destroying the state never waits for the network: it aborts a running
// transfer, gives the worker kRetireWait to end and joins it, or else lets it finish on its own
// (a name lookup that does not return); the abandoned state goes with the worker's reference.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace sorvex {

// The build-time settings (CMake cache values SORVEX_UPDATE_HOST, SORVEX_PRODUCT_PAGE_PREFIX,
// SORVEX_INSTALLER_URL_PREFIX).
extern const char* const kUpdateHost;
extern const char* const kProductPagePrefix;   // https://..., ends with "/"
extern const char* const kInstallerUrlPrefix;  // https://..., last segment starts "Sorvex-Voice-"
inline constexpr const char* kRunningVersion = SORVEX_VERSION_TEXT;
inline constexpr const char* kUpdateManifestPath = "/sorvexvoice/versao.json";
inline constexpr size_t kMaxUpdateBodyBytes = 65536;
inline constexpr size_t kMaxUpdateNoteBytes = 300;
// How long destroying the state waits for an aborted worker before leaving it to end alone.
inline constexpr std::chrono::milliseconds kRetireWait{50};

enum UpdateStatus : int32_t {
  kUpdateIdle = 0,
  kUpdateChecking = 1,
  kUpdateUpToDate = 2,
  kUpdateNewVersion = 3,
  kUpdateFailed = 4,
};

struct UpdateCheckResult {
  UpdateStatus status = kUpdateIdle;
  std::string version;
  std::string downloadUrl;
  std::string note;
  std::string message;
};

struct HttpResponse {
  int32_t status = 0;  // the HTTP status code; 0 on any failure
  std::string body;    // at most kMaxUpdateBodyBytes
};

// Where a request goes: the update host on port 443 with the system's certificate store, unless
// a test points it at a server of its own.
struct HttpsEndpoint {
  std::string host = kUpdateHost;
  int port = 443;
  std::string caFile;  // PEM bundle of trusted roots; empty: the system's
};

// Lets another thread end a running transfer at once.
class TransferAbort {
 public:
  void abort();
  bool aborted() const { return mAborted.load(std::memory_order_acquire); }

 private:
  friend HttpResponse httpsRequest(const HttpsEndpoint&, const std::string&, TransferAbort*);
  // The transfer's multi handle is announced here while it runs, so abort can wake its wait.
  bool attach(void* multi);
  void detach();

  std::mutex mLock;
  void* mMulti = nullptr;  // CURLM*
  std::atomic<bool> mAborted{false};
};

struct UpdateCheckState {
  UpdateCheckState() = default;
  ~UpdateCheckState();  // aborts a running transfer; joins or lets go a worker that has ended
  UpdateCheckState(const UpdateCheckState&) = delete;
  UpdateCheckState& operator=(const UpdateCheckState&) = delete;

  std::mutex lock;  // guards every field below but the abort
  UpdateStatus status = kUpdateIdle;
  std::string version;
  std::string downloadUrl;
  std::string note;
  std::string message;
  std::thread worker;      // the thread of the last check
  bool workerRunning = false;  // from its start until it has stored its result
  std::condition_variable workerEnded;
  int64_t lastStart = 0;   // steady clock, ns; 0 = never
  TransferAbort transfer;
};

// The process-wide state (or a test's own): the holder's lock guards which state it holds.
struct UpdateCheckHolder {
  UpdateCheckHolder() = default;
  ~UpdateCheckHolder();  // destroys the held state, as destroyUpdateCheckState does
  UpdateCheckHolder(const UpdateCheckHolder&) = delete;
  UpdateCheckHolder& operator=(const UpdateCheckHolder&) = delete;

  std::mutex lock;
  std::shared_ptr<UpdateCheckState> state;  // a running worker holds another reference
  HttpsEndpoint endpoint;  // where its checks go
};

// The process-wide holder, made on first use together with a state, destroyed at process exit.
UpdateCheckHolder& updateCheckState();
void createUpdateCheckState(UpdateCheckHolder& holder);
// Empties the holder; returns within about kRetireWait whatever the network does.
void destroyUpdateCheckState(UpdateCheckHolder& holder);

// The plug-in instance count: the first instance creates the process-wide state, the last one
// destroys it.
void addPluginInstance();
void removePluginInstance();

// Starts a check unless one runs or the last one started less than 24 h (force: 2 s) ago.
void startUpdateCheck(UpdateCheckHolder& holder, const std::string& currentVersion, bool force);
// A copy of the state; status 0 and empty texts when the holder holds none.
UpdateCheckResult readUpdateCheck(UpdateCheckHolder& holder);

// The worker's body: one request, the result stored under the state's lock (which also marks
// the worker as ended).
void runUpdateCheck(UpdateCheckState& state, const std::string& currentVersion,
                    const HttpsEndpoint& endpoint);
// One HTTPS GET of path, with "Accept: application/json".
HttpResponse httpsRequest(const HttpsEndpoint& endpoint, const std::string& path,
                          TransferAbort* abort = nullptr);
// Throws on a body that is not JSON or a manifest value of the wrong type.
UpdateCheckResult parseUpdateManifest(const std::string& body, const std::string& currentVersion);

struct VersionNumbers {
  uint16_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionNumbers&) const = default;
};
std::optional<VersionNumbers> parseVersion(const std::string& text);
bool isAllowedDownloadUrl(const std::string& address);

// The first max bytes of text, shortened further so that no UTF-8 character is cut.
std::string utf8Prefix(const std::string& text, size_t max);

}  // namespace sorvex
