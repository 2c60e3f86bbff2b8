/*
 * Fetches a small JSON manifest, turns it into a result and publishes that result for the editor
 * to poll. startUpdateCheck launches runUpdateCheck on a thread, which passes the body from
 * httpsRequest through parseUpdateManifest and copies the outcome into the shared state;
 * readUpdateCheck hands out copies. Failures become a status and a message instead of reaching the
 * caller as exceptions. Where two locks are held together, the order is instance count, holder,
 * state; keep that order to avoid deadlock. The worker takes the state's lock only after its
 * network work is over.
 */
#include "plugin/update_check.h"

#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace sorvex {

const char* const kUpdateHost = SORVEX_UPDATE_HOST;
const char* const kProductPagePrefix = SORVEX_PRODUCT_PAGE_PREFIX;
const char* const kInstallerUrlPrefix = SORVEX_INSTALLER_URL_PREFIX;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kCheckingMessage = "Verificando atualizações…";
constexpr const char* kNoConnectionMessage = "Sem conexão para verificar atualizações.";
constexpr const char* kCannotCheckMessage = "Não foi possível verificar agora.";
constexpr const char* kInvalidMessage = "Resposta de atualização inválida.";
constexpr const char* kNewVersionMessage = "Nova versão disponível.";
constexpr const char* kUpToDateMessage = "Você está usando a versão mais recente.";

// Name resolution and connection (3 s each), then no progress for 4 s while sending or
// receiving, and at most 12 s from the first response byte to the end of the body.
constexpr long kConnectTimeoutMs = 6000;
constexpr long kStallSeconds = 4;
constexpr auto kReadPhaseLimit = std::chrono::seconds(12);
constexpr long kWholeRequestLimitMs = 30000;
constexpr int kPollMs = 250;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string* body = nullptr;
  bool responseStarted = false;
  Clock::time_point readStart{};
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The size is tested before appending, so a body of exactly 65536 bytes passes and one more byte
  // is refused. Any return value other than n makes libcurl fail the transfer.
  if (t->body->size() + n > kMaxUpdateBodyBytes) return 0;  // ends the transfer with an error
  t->body->append(data, n);
  return n;
}

size_t onHeader(char*, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Runs for each header line, but only the first sets the clock. Headers come before the body, so
  // the read limit covers both.
  if (!t->responseStarted) {
    t->responseStarted = true;
    t->readStart = Clock::now();
  }
  return size * count;
}

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// True for an empty string, so callers must test for that themselves. It also keeps out the signs
// and leading spaces that std::stoul would accept.
bool allDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transfer

void TransferAbort::abort() {
  // Sharing the lock with attach closes the gap between them: either attach sees the flag and
  // refuses, or the handle is already stored and gets woken. The flag is never cleared, so an
  // aborted object refuses later transfers too.
  std::lock_guard<std::mutex> l(mLock);
  mAborted.store(true, std::memory_order_release);
  if (mMulti != nullptr) curl_multi_wakeup(static_cast<CURLM*>(mMulti));
}

bool TransferAbort::attach(void* multi) {
  std::lock_guard<std::mutex> l(mLock);
  if (aborted()) return false;
  mMulti = multi;
  return true;
}

void TransferAbort::detach() {
  // Waits for an abort in progress, so the handle cannot be freed while curl_multi_wakeup is using
  // it.
  std::lock_guard<std::mutex> l(mLock);
  mMulti = nullptr;
}

// Every failed step clears ok and falls through to the shared cleanup. The body may then hold a
// partial answer, so callers must look at the status before using it.
HttpResponse httpsRequest(const HttpsEndpoint& endpoint, const std::string& path,
                          TransferAbort* abort) {
  HttpResponse response;
  initCurlOnce();
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  Transfer transfer;
  transfer.body = &response.body;
  const std::string url = "https://" + endpoint.host + ":" + std::to_string(endpoint.port) + path;
  const std::string userAgent = std::string("SorvexVoice/") + kRunningVersion;

  bool ok = easy != nullptr && multi != nullptr && headers != nullptr;
  // After the first refused option the rest are skipped and no request is sent, so a transfer
  // cannot run with, say, certificate checking left unset.
  auto set = [&](CURLoption option, auto value) {
    if (ok && curl_easy_setopt(easy, option, value) != CURLE_OK) ok = false;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!endpoint.caFile.empty()) set(CURLOPT_CAINFO, endpoint.caFile.c_str());
  set(CURLOPT_USERAGENT, userAgent.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_NOSIGNAL, 1L);
  // An aborted transfer ends without waiting for the resolver thread of a lookup that hangs.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  set(CURLOPT_TIMEOUT_MS, kWholeRequestLimitMs);
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxUpdateBodyBytes));
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, &transfer);

  // These record which steps were done, so the cleanup undoes exactly those.
  bool added = false, attached = false;
  if (ok) ok = added = curl_multi_add_handle(multi, easy) == CURLM_OK;
  if (ok && abort != nullptr) ok = attached = abort->attach(multi);
  while (ok) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) ok = false;
    // Tested before the abort flag, so a transfer that has just finished still counts as finished.
    if (!ok || running == 0) break;
    if (abort != nullptr && abort->aborted()) ok = false;
    // Catches a server that sends just enough to avoid the stall limit. It is checked once per
    // round, so the cut can come about kPollMs late, near 12.25 s.
    if (transfer.responseStarted && Clock::now() - transfer.readStart > kReadPhaseLimit) ok = false;
    // An abort arriving between the flag test and this wait is not lost: libcurl remembers the
    // wakeup and the poll returns at once.
    if (ok && curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) ok = false;
  }
  if (ok) {
    // No running transfer only means that it ended; whether it succeeded is in the completion
    // message, so success has to be proved again here.
    ok = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) ok = msg->data.result == CURLE_OK;
    }
  }
  if (ok) {
    long code = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) {
      response.status = static_cast<int32_t>(code);
    }
  }
  // Must come before the multi handle is cleaned up, or a late abort could wake a freed handle.
  if (attached) abort->detach();
  if (added) curl_multi_remove_handle(multi, easy);
  if (headers != nullptr) curl_slist_free_all(headers);
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (easy != nullptr) curl_easy_cleanup(easy);
  return response;
}

// ---------------------------------------------------------------------------------------------
// The manifest

std::optional<VersionNumbers> parseVersion(const std::string& text) {
  uint32_t parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.', start);
    const bool last = i == 2;
    if (last != (dot == std::string::npos)) return std::nullopt;
    const std::string part = text.substr(start, last ? std::string::npos : dot - start);
    // Five digits at most keep std::stoul from overflowing; the range test below then protects the
    // narrowing to 16 bits, where 70000 would turn into 4464.
    if (part.empty() || part.size() > 5 || !allDigits(part)) return std::nullopt;
    parts[i] = static_cast<uint32_t>(std::stoul(part));
    if (parts[i] > 65535) return std::nullopt;
    start = dot + 1;
  }
  return VersionNumbers{static_cast<uint16_t>(parts[0]), static_cast<uint16_t>(parts[1]),
                        static_cast<uint16_t>(parts[2])};
}

bool isAllowedDownloadUrl(const std::string& address) {
  if (address.empty() || address.size() > 2048) return false;
  // The prefix tests below compare plain characters, so spellings that a URL reader could resolve
  // to a different path are refused first.
  if (address.find('\\') != std::string::npos || address.find("..") != std::string::npos ||
      address.find('%') != std::string::npos) {
    return false;
  }
  for (unsigned char c : address)
    if (c < 33 || c > 126) return false;
  return address.starts_with(kProductPagePrefix) ||
         (address.starts_with(kInstallerUrlPrefix) && address.ends_with(".exe"));
}

std::string utf8Prefix(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // text[n] is the first byte left out. If it is a continuation byte, the cut falls inside a
  // character and moves back to its lead byte: with max 300 and a two-byte character at 299 and
  // 300, 299 bytes remain.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

UpdateCheckResult parseUpdateManifest(const std::string& body, const std::string& currentVersion) {
  UpdateCheckResult invalid;
  invalid.status = kUpdateFailed;
  invalid.message = kInvalidMessage;
  if (body.empty() || body.size() > kMaxUpdateBodyBytes) return invalid;

  // Throws on malformed text; runUpdateCheck catches that and shows kCannotCheckMessage, not
  // kInvalidMessage.
  const json root = json::parse(body);  // no comments, no trailing commas, nothing after
  if (!root.is_object()) return invalid;
  const auto versao = root.find("versao");
  if (versao == root.end() || !versao->is_string()) return invalid;
  const std::string version = versao->get<std::string>();
  const std::optional<VersionNumbers> offered = parseVersion(version);
  const std::optional<VersionNumbers> running = parseVersion(currentVersion);
  if (!offered || !running) return invalid;

  // A key present with another type than a string throws.
  const std::string page = root.value("pagina", std::string(kProductPagePrefix) + "download");
  // Without an installer address the product page is offered instead. Only the address finally
  // chosen is checked.
  const std::string address = root.value("baixar_windows", page);
  if (!isAllowedDownloadUrl(address)) return invalid;

  UpdateCheckResult result;
  result.version = version;
  result.downloadUrl = address;
  // The note is optional: one of another type is dropped and does not spoil the result.
  if (const auto nota = root.find("nota"); nota != root.end() && nota->is_string()) {
    // The JSON reader has checked the text as UTF-8, so cutting at a lead byte keeps it valid.
    result.note = utf8Prefix(nota->get<std::string>(), kMaxUpdateNoteBytes);
  }
  // Compares numbers from major to patch, so 1.10.0 is newer than 1.9.5. An equal or older offer
  // counts as up to date.
  if (*offered > *running) {
    result.status = kUpdateNewVersion;
    result.message = kNewVersionMessage;
  } else {
    result.status = kUpdateUpToDate;
    result.message = kUpToDateMessage;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The state

UpdateCheckState::~UpdateCheckState() {
  transfer.abort();
  // The last reference goes either on the worker itself, as it ends, or after it has ended.
  if (!worker.joinable()) return;
  // A thread cannot join itself, so when the worker drops the last reference it lets go of its own
  // handle.
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();
  } else {
    worker.join();
  }
}

void runUpdateCheck(UpdateCheckState& state, const std::string& currentVersion,
                    const HttpsEndpoint& endpoint) {
  UpdateCheckResult result;
  try {
    const HttpResponse response = httpsRequest(endpoint, kUpdateManifestPath, &state.transfer);
    if (response.status != 200) {
      result.status = kUpdateFailed;
      result.message = kNoConnectionMessage;
    } else {
      result = parseUpdateManifest(response.body, currentVersion);
    }
  } catch (const std::exception&) {
    result = UpdateCheckResult{};
    result.status = kUpdateFailed;
    result.message = kCannotCheckMessage;
  }
  // All fields change under one lock, so a reader never sees a new status with old texts. A failed
  // check also empties the version, address and note of an earlier one.
  std::lock_guard<std::mutex> l(state.lock);
  state.status = result.status;
  state.version = std::move(result.version);
  state.downloadUrl = std::move(result.downloadUrl);
  state.note = std::move(result.note);
  state.message = std::move(result.message);
  // From here on the worker touches the state no more.
  state.workerRunning = false;
  state.workerEnded.notify_all();
}

UpdateCheckHolder& updateCheckState() {
  struct ProcessHolder : UpdateCheckHolder {
    ProcessHolder() { state = std::make_shared<UpdateCheckState>(); }
  };
  static ProcessHolder holder;
  return holder;
}

UpdateCheckHolder::~UpdateCheckHolder() { destroyUpdateCheckState(*this); }

void createUpdateCheckState(UpdateCheckHolder& holder) {
  std::lock_guard<std::mutex> l(holder.lock);
  if (!holder.state) holder.state = std::make_shared<UpdateCheckState>();
}

void destroyUpdateCheckState(UpdateCheckHolder& holder) {
  std::shared_ptr<UpdateCheckState> state;
  {
    // The state is taken out under the holder's lock but waited for without it, so other users of
    // the holder find it empty and are not held up.
    std::lock_guard<std::mutex> l(holder.lock);
    state = std::move(holder.state);
  }
  if (!state) return;
  state->transfer.abort();
  std::thread ended;
  {
    std::unique_lock<std::mutex> l(state->lock);
    if (state->workerEnded.wait_for(l, kRetireWait, [&] { return !state->workerRunning; })) {
      // Moving the handle out allows the join after the lock is released and leaves the state's
      // destructor nothing to join. If no check ever ran, the handle is empty.
      ended = std::move(state->worker);
    } else if (state->worker.joinable()) {
      // Still inside the network library: it keeps the state alive until it returns.
      state->worker.detach();
    }
  }
  if (ended.joinable()) ended.join();
}

namespace {
// Held through creation and destruction as well, so a new instance cannot slip in while the last
// one is tearing the state down.
std::mutex gInstanceLock;
int gInstanceCount = 0;
}  // namespace

void addPluginInstance() {
  std::lock_guard<std::mutex> l(gInstanceLock);
  if (gInstanceCount == 0) createUpdateCheckState(updateCheckState());
  ++gInstanceCount;
}

void removePluginInstance() {
  std::lock_guard<std::mutex> l(gInstanceLock);
  if (gInstanceCount <= 0) return;
  --gInstanceCount;
  if (gInstanceCount == 0) destroyUpdateCheckState(updateCheckState());
}

void startUpdateCheck(UpdateCheckHolder& holder, const std::string& currentVersion, bool force) {
  const int64_t now = steadyNanoseconds();
  std::lock_guard<std::mutex> hl(holder.lock);
  UpdateCheckState* state = holder.state.get();
  if (state == nullptr) return;
  std::lock_guard<std::mutex> l(state->lock);
  if (state->status == kUpdateChecking) return;
  const int64_t interval = force ? 2'000'000'000LL : 86'400'000'000'000LL;
  // Counts from the last start whatever its outcome, so after a failed check only a forced one can
  // run within the day.
  if (state->lastStart != 0 && now - state->lastStart < interval) return;
  state->lastStart = now;
  state->status = kUpdateChecking;
  state->message = kCheckingMessage;
  // The last worker has stored its result (the status is no longer "checking") and touches the
  // state no more, so joining it under the lock is quick; the handle is replaced under the lock.
  if (state->worker.joinable()) state->worker.join();
  try {
    state->workerRunning = true;
    // The captures are copies, so the worker depends neither on the holder nor on the caller's
    // string. It cannot store a result before this function releases the state's lock.
    state->worker = std::thread([shared = holder.state, version = currentVersion, endpoint = holder.endpoint] {
      runUpdateCheck(*shared, version, endpoint);
    });
  } catch (const std::exception&) {
    // With no thread to clear them, the flag would make destruction wait in vain and the
    // "checking" status would block every later check.
    state->workerRunning = false;
    state->status = kUpdateFailed;
    state->message = kCannotCheckMessage;
  }
}

UpdateCheckResult readUpdateCheck(UpdateCheckHolder& holder) {
  UpdateCheckResult copy;
  std::lock_guard<std::mutex> hl(holder.lock);
  if (!holder.state) return copy;
  std::lock_guard<std::mutex> l(holder.state->lock);
  copy.status = holder.state->status;
  copy.version = holder.state->version;
  copy.downloadUrl = holder.state->downloadUrl;
  copy.note = holder.state->note;
  copy.message = holder.state->message;
  return copy;
}

}  // namespace sorvex
