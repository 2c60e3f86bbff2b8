// The update check: the manifest, version and address rules, whole checks against an HTTPS
// server of the test's own on 127.0.0.1 with a test certificate authority, and the last instance
// going while a name lookup hangs.

#include "plugin/update_check.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>

// A resolver that does not answer: the test's own getaddrinfo, which the dynamic linker finds
// before the C library's (for libcurl's resolver thread too). Names under "hang.invalid" wait
// until released, then do not resolve; other names go to the next getaddrinfo.
namespace hanging_resolver {
// Guards waiting and released. Both sides use the one condition variable: lookups wait for
// released, and the test waits for waiting to rise and later to fall to 0. Nothing sets released
// back to false, so after the first release a name under "hang.invalid" fails without a wait.
std::mutex lock;
std::condition_variable changed;
int waiting = 0;
bool released = false;
}  // namespace hanging_resolver

extern "C" int getaddrinfo(const char* name, const char* service, const struct addrinfo* hints,
                           struct addrinfo** found) {
  namespace h = hanging_resolver;
  // getaddrinfo accepts a null name when a service is given, and a string_view cannot be built
  // from null, so the pointer is tested first.
  if (name != nullptr && std::string_view(name).ends_with("hang.invalid")) {
    std::unique_lock<std::mutex> l(h::lock);
    ++h::waiting;
    h::changed.notify_all();
    h::changed.wait(l, [] { return h::released; });
    // Lowered under the lock and announced, so the test can tell when no lookup is left in the
    // wait.
    --h::waiting;
    h::changed.notify_all();
    return EAI_NONAME;
  }
  using Getaddrinfo = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // RTLD_NEXT searches past this definition; a default lookup could find this function again and
  // recurse without end. The static is initialised once, even when several resolver threads arrive
  // together.
  static const auto next = reinterpret_cast<Getaddrinfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(name, service, hints, found);
}

#include "plugin/tests/tls_test_server.h"

namespace sorvex {
namespace {

using testing::TestReply;
using testing::TlsTestServer;
using Clock = std::chrono::steady_clock;

// A relative path: from another working directory the certificate is not found and the server's
// constructor throws.
const std::string kCerts = "certs/";  // from the plug-in tests folder
const std::string kPage = kProductPagePrefix;
const std::string kInstaller = kInstallerUrlPrefix;

// The host of an address prefix: "https://host/..." gives "host".
std::string hostOf(const std::string& prefix) {
  const size_t start = prefix.find("://") + 3;
  return prefix.substr(start, prefix.find('/', start) - start);
}

// Together the rows fix the rule: exactly three fields of one to five digits, each at most 65535,
// with no sign, blank or prefix. Leading zeros count towards the five digits, so 00001 reads as 1
// while 000017 is refused for its length although 17 is in range.
TEST(UpdateManifest, VersionTexts) {
  const struct {
    const char* text;
    bool valid;
    VersionNumbers numbers;
  } cases[] = {
      {"1.2.17", true, {1, 2, 17}},
      {"0.0.0", true, {0, 0, 0}},
      {"65535.65535.65535", true, {65535, 65535, 65535}},
      {"00001.02.0", true, {1, 2, 0}},
      {"1.2", false, {}},
      {"1.2.17 ", false, {}},
      {" 1.2.17", false, {}},
      {"v1.2.17", false, {}},
      {"1.2.65536", false, {}},
      {"1.2.000017", false, {}},  // six digits
      {"1..17", false, {}},
      {"1.2.17.4", false, {}},
      {"1.2.-1", false, {}},
      {"1.2.+1", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    const auto v = parseVersion(c.text);
    // ASSERT, not EXPECT: if a valid text failed to parse, the dereference below would read an
    // empty optional.
    ASSERT_EQ(v.has_value(), c.valid) << '"' << c.text << '"';
    if (c.valid) {
      EXPECT_EQ(*v, c.numbers) << c.text;
    }
  }
}

// An address has to start with the page prefix, or start with the installer prefix and end in
// ".exe"; a query after the extension is refused. The refused page addresses each add one
// forbidden thing to a good prefix: "..", a percent escape, a blank, a backslash, a non-ASCII byte
// or a tab. The last two rows pad the prefix to exactly 2048 and 2049 bytes, so the length limit
// is tested on both sides whatever the prefix's own length.
TEST(UpdateManifest, DownloadAddresses) {
  const struct {
    std::string address;
    bool allowed;
  } cases[] = {
      {kPage + "download", true},
      {kPage, true},
      {kInstaller + "1.2.18.exe", true},
      {kInstaller + "1.2.18.msi", false},
      {kInstaller + "1.2.18.exe?x=1", false},
      {"https://example.com/sorvexvoice/download", false},
      {"https://example.com/Sorvex-Voice-1.2.18.exe", false},
      {"http://" + hostOf(kPage) + "/sorvexvoice/download", false},
      {kPage + "../other", false},
      {kPage + "a%2e", false},
      {kPage + "a b", false},
      {kPage + "a\\b", false},
      {kPage + "caf\xC3\xA9", false},
      {kPage + "a\tb", false},
      {"", false},
      {kPage + std::string(2048 - kPage.size(), 'a'), true},
      {kPage + std::string(2049 - kPage.size(), 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAllowedDownloadUrl(c.address), c.allowed) << c.address;
  }
}

// The rows rely on kRunningVersion being 1.2.17 and need new numbers when it moves. 1.1.99 is
// older because fields compare from the left, so the 99 never counts against the smaller middle
// field. Without an address field the result points to the page's "download"; a refused address
// fails the whole manifest instead of falling back to that. A nota of the wrong type is ignored,
// while a versao of the wrong type is a failure. The empty body and the 65537 blanks are no JSON
// either, yet they must give a result and not an exception.
TEST(UpdateManifest, ManifestsGiveStatusAndTexts) {
  const std::string invalid = "Resposta de atualização inválida.";
  const std::string newer = "Nova versão disponível.";
  const std::string latest = "Você está usando a versão mais recente.";
  const struct {
    std::string body;
    UpdateStatus status;
    std::string message;
    std::string address;
  } cases[] = {
      {R"({"versao":"1.2.18"})", kUpdateNewVersion, newer, kPage + "download"},
      {R"({"versao":"2.0.0"})", kUpdateNewVersion, newer, kPage + "download"},
      {R"({"versao":"1.2.17"})", kUpdateUpToDate, latest, kPage + "download"},
      {R"({"versao":"1.1.99"})", kUpdateUpToDate, latest, kPage + "download"},
      {R"({"versao":"1.2.18","pagina":")" + kPage + R"(voice"})", kUpdateNewVersion, newer,
       kPage + "voice"},
      {R"({"versao":"1.2.18","baixar_windows":")" + kInstaller + R"(1.2.18.exe"})",
       kUpdateNewVersion, newer, kInstaller + "1.2.18.exe"},
      {R"({"versao":"1.2.18","nota":7})", kUpdateNewVersion, newer, kPage + "download"},
      {R"({"versao":"1.2"})", kUpdateFailed, invalid, ""},
      {R"({"versao":"1.2.18 "})", kUpdateFailed, invalid, ""},
      {R"({"versao":"v1.2.18"})", kUpdateFailed, invalid, ""},
      {R"({"versao":"1.2.65536"})", kUpdateFailed, invalid, ""},
      {R"({"versao":10218})", kUpdateFailed, invalid, ""},
      {R"({"pagina":"x"})", kUpdateFailed, invalid, ""},
      {R"(["versao","1.2.18"])", kUpdateFailed, invalid, ""},
      {R"("1.2.18")", kUpdateFailed, invalid, ""},
      {"", kUpdateFailed, invalid, ""},
      {std::string(65537, ' '), kUpdateFailed, invalid, ""},
      {R"({"versao":"1.2.18","baixar_windows":"https://example.com/Sorvex-Voice-1.exe"})",
       kUpdateFailed, invalid, ""},
      {R"({"versao":"1.2.18","baixar_windows":")" + kPage + R"(../x"})", kUpdateFailed,
       invalid, ""},
      {R"({"versao":"1.2.18","baixar_windows":")" + kPage + R"(a%20b"})", kUpdateFailed,
       invalid, ""},
      {R"({"versao":"1.2.18","baixar_windows":")" + kPage + R"(a b"})", kUpdateFailed,
       invalid, ""},
      {R"({"versao":"1.2.18","baixar_windows":")" + kInstaller + R"(1.2.18.zip"})",
       kUpdateFailed, invalid, ""},
      {R"({"versao":"1.2.18","pagina":"https://example.com/"})", kUpdateFailed, invalid, ""},
  };
  for (const auto& c : cases) {
    const UpdateCheckResult r = parseUpdateManifest(c.body, kRunningVersion);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r.message, c.message) << c.body.substr(0, 80);
    EXPECT_EQ(r.downloadUrl, c.address) << c.body.substr(0, 80);
    // Several failing rows carry a well-formed 1.2.18 and fail only on the address, so this checks
    // that the version is withheld as well.
    if (c.status == kUpdateFailed) {
      EXPECT_EQ(r.version, "");
    }
  }
  // A running version that does not parse refuses every manifest.
  EXPECT_EQ(parseUpdateManifest(R"({"versao":"1.2.18"})", "1.2").message, invalid);
}

// Two kinds of body throw instead of returning a failure: text that strict JSON refuses, such as a
// trailing comma, a comment or text after the object, and an address field that is present but not
// a string, even null. Callers must therefore catch; in a whole check, a body that is not JSON
// ends in a message of its own, as AnswersThatGiveNoResult expects.
TEST(UpdateManifest, TextThatIsNotAManifestThrows) {
  for (const char* body : {"not json", R"({"versao":"1.2.18",})", "{\"versao\":\"1.2.18\"} x",
                           "{\"versao\":\"1.2.18\" /* c */}", R"({"versao":"1.2.18","pagina":1})",
                           R"({"versao":"1.2.18","baixar_windows":null})"}) {
    EXPECT_THROW(parseUpdateManifest(body, kRunningVersion), std::exception) << body;
  }
}

// A cut that falls inside a UTF-8 character moves back to that character's first byte, so the kept
// note may be shorter than the limit. In the last row bytes 298 to 301 are one character and the
// limit falls after its second byte, so 298 bytes remain. The two-byte row loses nothing extra,
// since 150 x 2 is exactly 300.
TEST(UpdateManifest, NoteKeepsAtMost300BytesOfWholeCharacters) {
  const struct {
    std::string note;
    std::string kept;
  } cases[] = {
      {std::string(1000, 'a'), std::string(300, 'a')},
      {std::string(300, 'a'), std::string(300, 'a')},
      // 500 two-byte characters: 150 of them.
      {[] { std::string s; for (int i = 0; i < 500; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 150; ++i) s += "\xC3\xA9"; return s; }()},
      // 299 bytes, then a three-byte character across the cut: it goes whole.
      {std::string(299, 'a') + "\xE2\x80\xA6" + "b", std::string(299, 'a')},
      // 298 bytes, then a four-byte character across the cut.
      {std::string(298, 'a') + "\xF0\x9F\x8E\xB5", std::string(298, 'a')},
  };
  for (const auto& c : cases) {
    // Building the body with the JSON library gets the quoting right. dump throws on invalid
    // UTF-8, so the notes in the table must be whole characters before they are cut.
    const std::string body = nlohmann::json{{"versao", "1.2.18"}, {"nota", c.note}}.dump();
    const UpdateCheckResult r = parseUpdateManifest(body, kRunningVersion);
    EXPECT_EQ(r.note, c.kept) << c.note.size();
  }
}

// ---------------------------------------------------------------------------------------------
// Whole checks

class UpdateCheckServer : public ::testing::Test {
 protected:
  // Runs once, before the first fixture object and its server thread exist, so the environment is
  // not changed under that thread. HTTP_PROXY in capitals is not listed because libcurl does not
  // read it.
  static void SetUpTestSuite() {
    // Loopback only: no proxy from the environment.
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(v);
  }
  void SetUp() override {
    // The third field names the certificate authority that the client accepts; the server's
    // certificate has to chain to it or the handshake fails.
    holder.endpoint = {"127.0.0.1", server.port(), kCerts + "ca.pem"};
    createUpdateCheckState(holder);
  }
  // Also runs after a test that has destroyed the state itself, so destroying must accept a holder
  // that has none.
  void TearDown() override { destroyUpdateCheckState(holder); }

  // The reply is set before the start, because the server copies it when the request arrives. The
  // check is not forced, so a second call on the same state falls under the daily limit; tests
  // that need another request make the state anew first.
  UpdateCheckResult checkWith(TestReply reply) {
    server.setReply(std::move(reply));
    startUpdateCheck(holder, kRunningVersion, false);
    return waitForResult();
  }
  UpdateCheckResult waitForResult() {
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      UpdateCheckResult r = readUpdateCheck(holder);
      // After 30 s the result is handed back still as kUpdateChecking, so a stuck check fails the
      // caller's status test instead of hanging the run.
      if (r.status != kUpdateChecking || Clock::now() > end) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Declared before holder, so the server is built first and destroyed last. Each test has its own
  // fixture object, hence a new port and a request count that starts at 0.
  TlsTestServer server{kCerts + "server.pem", kCerts + "server.key"};
  UpdateCheckHolder holder;
};

const std::string kNoConnection = "Sem conexão para verificar atualizações.";

TestReply manifest(const std::string& version) {
  TestReply r;
  r.body = R"({"versao":")" + version + R"(","nota":"Correções."})";
  return r;
}

TEST_F(UpdateCheckServer, NewerVersionOverHttps) {
  EXPECT_EQ(readUpdateCheck(holder).status, kUpdateIdle);
  const UpdateCheckResult r = checkWith(manifest("1.2.18"));
  EXPECT_EQ(r.status, kUpdateNewVersion);
  EXPECT_EQ(r.message, "Nova versão disponível.");
  EXPECT_EQ(r.version, "1.2.18");
  EXPECT_EQ(r.downloadUrl, kPage + "download");
  EXPECT_EQ(r.note, "Correções.");
  EXPECT_EQ(server.requestCount(), 1);
  const std::string request = server.lastRequest();
  // rfind with position 0 can match only at the very start, which makes this a prefix test. The
  // header searches below include the line breaks on both sides, so they match a complete header
  // line.
  EXPECT_EQ(request.rfind("GET /sorvexvoice/versao.json HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nAccept: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: SorvexVoice/1.2.17\r\n"), std::string::npos) << request;
}

TEST_F(UpdateCheckServer, AnswersThatGiveNoResult) {
  const std::string big(70000, ' ');
  TestReply redirect;
  redirect.status = "301 Moved Permanently";
  redirect.headers = "Location: https://127.0.0.1:" + std::to_string(server.port()) + "/x\r\n";
  // The body is a good manifest, so only the status can be the ground for refusal. The Location
  // leads back to this same server, where a followed redirect would show up as an extra request.
  redirect.body = R"({"versao":"1.2.18"})";
  TestReply notFound;
  notFound.status = "404 Not Found";
  TestReply sized = manifest("1.2.18");
  // Blanks after the object are legal JSON, so this body would parse; its size alone makes it
  // fail.
  sized.body += big;
  TestReply unsized = sized;
  // Without a Content-Length the client cannot know the size beforehand, so the limit has to hold
  // for the bytes as they arrive.
  unsized.sendLength = false;
  TestReply notJson;
  notJson.body = "<html>";
  TestReply refused;
  refused.body = R"({"versao":"1.2.18","baixar_windows":"https://example.com/Sorvex-Voice-1.exe"})";
  const struct {
    const char* what;
    TestReply reply;
    std::string message;
  } cases[] = {
      {"301", redirect, kNoConnection},
      {"404", notFound, kNoConnection},
      {"oversized body with its length", sized, kNoConnection},
      {"oversized body without a length", unsized, kNoConnection},
      {"not JSON", notJson, "Não foi possível verificar agora."},
      {"refused download address", refused, "Resposta de atualização inválida."},
  };
  // A good result first: a failure clears the version, address and note.
  ASSERT_EQ(checkWith(manifest("1.2.18")).status, kUpdateNewVersion);
  // Counts the good check above. The loop raises it inside the comparison, so each case must add
  // exactly one request, neither a retry nor none.
  int requests = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh state for each: no throttle in between.
    destroyUpdateCheckState(holder);
    createUpdateCheckState(holder);
    const UpdateCheckResult r = checkWith(c.reply);
    EXPECT_EQ(r.status, kUpdateFailed);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.version, "");
    EXPECT_EQ(r.downloadUrl, "");
    EXPECT_EQ(r.note, "");
    EXPECT_EQ(server.requestCount(), ++requests);  // a redirect is not followed
  }
}

TEST_F(UpdateCheckServer, OlderOrSameVersionIsUpToDate) {
  for (const char* version : {"1.2.17", "1.1.99"}) {
    destroyUpdateCheckState(holder);
    createUpdateCheckState(holder);
    const UpdateCheckResult r = checkWith(manifest(version));
    EXPECT_EQ(r.status, kUpdateUpToDate) << version;
    EXPECT_EQ(r.message, "Você está usando a versão mais recente.");
    // The version found is reported even when it is not newer than the running one.
    EXPECT_EQ(r.version, version);
  }
}

TEST_F(UpdateCheckServer, NoServerOrAnUntrustedCertificateIsNoConnection) {
  // Changed after SetUp has made the state: a check has to use the endpoint as it stands when the
  // check starts, not a copy from the state's creation.
  holder.endpoint.port = testing::unusedLoopbackPort();
  UpdateCheckResult r = checkWith(manifest("1.2.18"));
  EXPECT_EQ(r.status, kUpdateFailed);
  EXPECT_EQ(r.message, kNoConnection);

  destroyUpdateCheckState(holder);
  createUpdateCheckState(holder);
  // The same server and certificate as in the passing tests; only the authority that the client
  // accepts differs, so the failure comes from verification.
  holder.endpoint = {"127.0.0.1", server.port(), kCerts + "other_ca.pem"};
  r = checkWith(manifest("1.2.18"));
  EXPECT_EQ(r.status, kUpdateFailed);
  EXPECT_EQ(r.message, kNoConnection);
  EXPECT_EQ(server.requestCount(), 0);  // the handshake fails before any request
}

TEST_F(UpdateCheckServer, OneRequestPerDayAndOneForcedEveryTwoSeconds) {
  ASSERT_EQ(checkWith(manifest("1.2.18")).status, kUpdateNewVersion);
  // 1.2.19 is a marker: if either start below reached the server, the version or the request count
  // would give it away. The unforced start meets the daily limit, the forced one the two-second
  // limit.
  server.setReply(manifest("1.2.19"));
  startUpdateCheck(holder, kRunningVersion, false);  // another editor opens
  startUpdateCheck(holder, kRunningVersion, true);   // the panel's button, within 2 s
  const UpdateCheckResult r = waitForResult();
  EXPECT_EQ(r.status, kUpdateNewVersion);
  EXPECT_EQ(r.version, "1.2.18");
  EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(UpdateCheckServer, ChecksStartedTogetherMakeOneRequest) {
  server.setReply(manifest("1.2.18"));
  // Both starts are forced, so the daily limit cannot be what holds the second one back. The
  // outcome must be the same whichever thread gets there first.
  std::thread other([&] { startUpdateCheck(holder, kRunningVersion, true); });
  startUpdateCheck(holder, kRunningVersion, true);
  // Joined before the result is read, so both starts have been made by then and the count covers
  // them both.
  other.join();
  EXPECT_EQ(waitForResult().status, kUpdateNewVersion);
  EXPECT_EQ(server.requestCount(), 1);
}

TEST_F(UpdateCheckServer, DestroyingTheStateEndsARunningTransferAtOnce) {
  TestReply silent;
  // The server counts the request and then stays silent, so a count of 1 shows that the transfer
  // is under way and cannot finish by itself. Without that wait the state might be destroyed
  // before the connection was even made.
  silent.holdBack = true;
  server.setReply(silent);
  startUpdateCheck(holder, kRunningVersion, false);
  const auto end = Clock::now() + std::chrono::seconds(30);
  while (server.requestCount() == 0 && Clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.requestCount(), 1);
  EXPECT_EQ(readUpdateCheck(holder).message, "Verificando atualizações…");
  // The transfer's own stall limit is 4 s; the abort does not wait for it.
  const auto start = Clock::now();
  destroyUpdateCheckState(holder);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  // Reading a holder without a state is allowed and gives an idle, empty result.
  const UpdateCheckResult gone = readUpdateCheck(holder);
  EXPECT_EQ(gone.status, kUpdateIdle);
  EXPECT_EQ(gone.message, "");
  startUpdateCheck(holder, kRunningVersion, true);  // no state: nothing happens
  EXPECT_EQ(readUpdateCheck(holder).status, kUpdateIdle);
}

// The process-wide state: made with its holder, gone with the last instance, made again with the
// next; its default host never resolves.
TEST(UpdateCheckProcess, InstancesShareOneStateWithTheDefaultHost) {
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(v);
  UpdateCheckHolder& process = updateCheckState();
  EXPECT_EQ(&process, &updateCheckState());
  // The state exists before any instance has been added; the first addPluginInstance below does
  // not have to create it.
  EXPECT_NE(process.state, nullptr);
  EXPECT_EQ(process.endpoint.host, kUpdateHost);
  EXPECT_EQ(process.endpoint.port, 443);
  addPluginInstance();
  addPluginInstance();
  // Kept only to compare addresses: with two instances added, removing one must leave the same
  // state object in place.
  UpdateCheckState* first = process.state.get();
  removePluginInstance();
  EXPECT_EQ(process.state.get(), first);

  startUpdateCheck(process, kRunningVersion, false);
  const auto end = Clock::now() + std::chrono::seconds(30);
  UpdateCheckResult r = readUpdateCheck(process);
  while (r.status == kUpdateChecking && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = readUpdateCheck(process);
  }
  EXPECT_EQ(r.status, kUpdateFailed);
  EXPECT_EQ(r.message, kNoConnection);

  removePluginInstance();
  EXPECT_EQ(process.state, nullptr);
  // The third removal for two additions. The count has to stay at 0, because from -1 the next
  // addition would only reach 0 and leave the process without a state.
  removePluginInstance();  // below zero: nothing
  addPluginInstance();
  EXPECT_NE(process.state, nullptr);
  // Idle, although the check before had failed: the old result does not carry over into the new
  // state.
  EXPECT_EQ(readUpdateCheck(process).status, kUpdateIdle);  // a new state
  removePluginInstance();
  EXPECT_EQ(process.state, nullptr);
}

// Removing the last instance while the check's name lookup hangs: the host's thread gets its
// call back at once (libcurl would wait for its resolver thread, and the worker for libcurl).
TEST(UpdateCheckProcess, TheLastInstanceGoesAtOnceWhileTheNameLookupHangs) {
  namespace h = hanging_resolver;
  UpdateCheckHolder& process = updateCheckState();
  // The holder lives as long as the process, so its endpoint is copied here and put back at the
  // end for whatever test runs next.
  const HttpsEndpoint usual = process.endpoint;
  addPluginInstance();
  {
    std::lock_guard<std::mutex> l(process.lock);
    process.endpoint = {"sorvex.hang.invalid", 443, ""};
  }
  // Whatever happens, the resolver answers after 5 s, so a failing run ends.
  std::thread release([] {
    std::unique_lock<std::mutex> l(h::lock);
    // Returns early once the test itself sets released, so a passing run does not sit out the 5 s.
    h::changed.wait_for(l, std::chrono::seconds(5), [] { return h::released; });
    h::released = true;
    h::changed.notify_all();
  });
  startUpdateCheck(process, kRunningVersion, true);
  {
    std::unique_lock<std::mutex> l(h::lock);
    // Makes sure that a thread is inside the lookup before the instance goes; a removal that came
    // earlier would not meet the hang and would prove nothing. The predicate also accepts
    // released, so the wait ends when the helper thread gives up.
    ASSERT_TRUE(h::changed.wait_for(l, std::chrono::seconds(5), [] { return h::waiting > 0 || h::released; }));
  }
  EXPECT_EQ(readUpdateCheck(process).status, kUpdateChecking);
  const auto start = Clock::now();
  removePluginInstance();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  // The lookup stays blocked until released is set, up to 5 s after the helper thread began, so a
  // removal that waited for it would far exceed 100 ms.
  EXPECT_LT(took.count(), 100) << "the last instance took " << took.count() << " ms to go";
  std::printf("last instance removed in %lld ms with the name lookup hanging\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(process.state, nullptr);

  // The lookup answers at last; the abandoned transfer ends on its own.
  {
    std::unique_lock<std::mutex> l(h::lock);
    h::released = true;
    h::changed.notify_all();
    // wait_for gives up the lock while it sleeps, which the lookup needs to lower waiting. A count
    // of 0 says only that the lookup has left its wait; the pause further down leaves the transfer
    // time to end.
    h::changed.wait_for(l, std::chrono::seconds(5), [] { return h::waiting == 0; });
  }
  // Joined outside the block above, because the helper thread must take the same lock again to
  // return from its own wait.
  release.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard<std::mutex> l(process.lock);
  process.endpoint = usual;
}

}  // namespace
}  // namespace sorvex
