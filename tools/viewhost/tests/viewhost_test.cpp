// The editor of the built bundle in a real X server: an Xvfb of the test's own, the view host
// driving it with XTest, screenshots probed where the drawing put things.

#include <gtest/gtest.h>

#include <cairo.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "plugin/tests/tls_test_server.h"
#include "platform/iplug/tests/xvfb_server.h"

namespace {

using namespace sorvex::test;

struct Screenshot {
  cairo_surface_t* s = nullptr;
  explicit Screenshot(const std::string& path) : s(cairo_image_surface_create_from_png(path.c_str())) {}
  ~Screenshot() { cairo_surface_destroy(s); }
  bool ok() const { return cairo_surface_status(s) == CAIRO_STATUS_SUCCESS; }
  int w() const { return cairo_image_surface_get_width(s); }
  int h() const { return cairo_image_surface_get_height(s); }
  int channel(int x, int y, int shift) const {
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    return static_cast<int>((reinterpret_cast<const uint32_t*>(row)[x] >> shift) & 0xFF);
  }
  int red(int x, int y) const { return channel(x, y, 16); }
  // Pixels of the design rectangle (at the opening size) within tol of the colour in each channel.
  int near(double x, double y, double w, double h, int r, int g, int b, int tol = 24) const {
    const double sx = 1050.0 / 1748.0, sy = 573.0 / 955.0;
    int n = 0;
    for (int py = static_cast<int>(y * sy); py < static_cast<int>((y + h) * sy); ++py) {
      for (int px = static_cast<int>(x * sx); px < static_cast<int>((x + w) * sx); ++px) {
        if (std::abs(channel(px, py, 16) - r) <= tol && std::abs(channel(px, py, 8) - g) <= tol &&
            std::abs(channel(px, py, 0) - b) <= tol) {
          ++n;
        }
      }
    }
    return n;
  }
};

struct ViewHost : ::testing::Test {
  Xvfb x;
  std::string dir;
  void SetUp() override {
    if (!x.start()) GTEST_SKIP() << "no Xvfb";
    char tmpl[] = "/tmp/sorvex-viewhost-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    if (!dir.empty()) {
      const std::string cmd = "rm -rf '" + dir + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  // Starts the view host on the script (with the user data folder in the test's folder, and a
  // UTF-8 locale); name tells its files apart from those of other hosts running beside it.
  pid_t start(const std::string& script, const std::string& name = "",
              const std::string& bundle = SORVEX_TEST_BUNDLE, const std::vector<std::string>& extra = {}) {
    const std::string scriptPath = dir + "/script" + name + ".txt";
    std::ofstream(scriptPath) << script;
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    if (!hostPath.empty()) setenv("PATH", hostPath.c_str(), 1);
    std::vector<std::string> args{SORVEX_VIEWHOST, bundle, "--script", scriptPath};
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t pid = spawn(args, dir + "/out" + name + ".txt");
    setenv("PATH", path.c_str(), 1);
    unsetenv("DISPLAY");
    unsetenv("XDG_DATA_HOME");
    unsetenv("LC_ALL");
    return pid;
  }
  std::string hostPath;  // the hosts' PATH, when set
  // Waits for a started host: its exit status, standard output in out.
  int finish(pid_t pid, std::string& out, const std::string& name = "") {
    if (pid <= 0) return -2;
    const int rc = waitFor(pid, 120000);
    out = slurp(dir + "/out" + name + ".txt");
    if (rc != 0) ADD_FAILURE() << slurp(dir + "/out" + name + ".txt.err");
    return rc;
  }
  // Editor "a" at the top of the screen, then editor "b" below it once a has written the file.
  std::pair<pid_t, pid_t> startTwo(const std::string& scriptA, const std::string& file,
                                   const std::string& scriptB) {
    const pid_t pa = start(scriptA, "a", SORVEX_TEST_BUNDLE, {"--at", "0", "0"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::ifstream(file).good() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return {pa, start(scriptB, "b", SORVEX_TEST_BUNDLE, {"--at", "0", "600"})};
  }
  // Runs the view host on the script to its end.
  int run(const std::string& script, std::string& out, const std::string& bundle = SORVEX_TEST_BUNDLE,
          const std::vector<std::string>& extra = {}) {
    return finish(start(script, "", bundle, extra), out);
  }
};

TEST_F(ViewHost, OpensTheEditorAndAClickReachesTheRegionItDrew) {
  // The bypass switch is drawn at design (1582, 17, 84, 58) of the 1748 x 955 grid.
  const double sx = 1050.0 / 1748.0, sy = 573.0 / 955.0;
  const int cx = static_cast<int>((1582 + 42) * sx), cy = static_cast<int>((17 + 29) * sy);
  std::string out;
  ASSERT_EQ(run("wait 300\nscreenshot " + dir + "/a.png\n" +
                    "click " + std::to_string(cx) + " " + std::to_string(cy) + "\nwait 100\nedits\n" +
                    "resize 1400 764\nwait 200\nscreenshot " + dir + "/b.png\n",
                out),
            0);
  EXPECT_NE(out.find("edit begin 75\nedit perform 75 1.000000\nedit end 75\n"), std::string::npos) << out;

  const Screenshot a(dir + "/a.png");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.w(), 1050);
  EXPECT_EQ(a.h(), 573);
  // Header and footer separators are lighter than the background beside them.
  const int header = static_cast<int>(90 * sy), footer = static_cast<int>(914 * sy);
  EXPECT_GT(a.red(300, header), a.red(300, header + 4) + 8);
  EXPECT_GT(a.red(300, footer), a.red(300, footer + 4) + 8);
  // Bypass was off when the first screenshot was taken: its right end is dark.
  EXPECT_LT(a.red(static_cast<int>(1652 * sx), cy), 60);

  const Screenshot b(dir + "/b.png");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.w(), 1400);
  EXPECT_EQ(b.h(), 764);
  const double sx2 = 1400.0 / 1748.0, sy2 = 764.0 / 955.0;
  const int header2 = static_cast<int>(90 * sy2);
  EXPECT_GT(b.red(300, header2), b.red(300, header2 + 4) + 8);
  // Redrawn at the new size with bypass on: the light knob at the switch's right end.
  EXPECT_GT(b.red(static_cast<int>(1645 * sx2), static_cast<int>(46 * sy2)), 200);
}

TEST_F(ViewHost, OpensAndClosesTheViewTwentyTimes) {
  std::string script = "wait 50\n";
  for (int i = 0; i < 20; ++i) script += "reopen\nwait 20\n";
  std::string out;
  // The host checks that every handler left its run loop; under AddressSanitizer a leak fails
  // the run at exit.
  EXPECT_EQ(run(script, out), 0);
}


// Window point of a design point at the view's opening size.
std::string at(double x, double y) {
  return std::to_string(static_cast<int>(x * 1050.0 / 1748.0)) + " " +
         std::to_string(static_cast<int>(y * 573.0 / 955.0));
}

TEST_F(ViewHost, PanelsTakeDragsTypedValuesAndResets) {
  std::string script = "wait 300\nscreenshot " + dir + "/home.png\n";
  // The Duvav Ezeve knob (58, 646, 140.16 x 127 above its value band), dragged up 100 design units.
  script += "drag " + at(128, 709) + " " + at(128, 609) + "\nwait 100\nedits\n";
  // The leveling panel: the threshold's value band typed over, then the section's reset.
  script += "click " + at(1623, 545) + "\nwait 100\nscreenshot " + dir + "/leveling.png\n";
  script += "dblclick " + at(143, 794) + "\nwait 100\n";
  for (int i = 0; i < 4; ++i) script += "key BackSpace\n";
  script += "type -20,5\nkey Return\nwait 100\nedits\n";
  script += "click " + at(1641, 545) + "\nwait 100\nedits\n";
  std::string out;
  ASSERT_EQ(run(script, out), 0);
  // One gesture for the knob.
  const size_t b = out.find("edit begin 1\n");
  const size_t e = out.find("edit end 1\n");
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(e, std::string::npos) << out;
  EXPECT_EQ(out.find("edit begin 1\n", b + 1), std::string::npos) << out;
  EXPECT_GT(out.find("edit perform 1 "), b);
  EXPECT_LT(out.find("edit perform 1 "), e);
  // The typed threshold, and the reset putting it back to -6 (normalised 0.9).
  EXPECT_NE(out.find("edit perform 7 0.658333\n"), std::string::npos) << out;
  EXPECT_NE(out.find("edit perform 7 0.900000\n"), std::string::npos) << out;
  const Screenshot home(dir + "/home.png"), leveling(dir + "/leveling.png");
  ASSERT_TRUE(home.ok());
  ASSERT_TRUE(leveling.ok());
}

// The last normalised value that each parameter was sent, from the host's edit lines.
std::map<int, double> lastValues(const std::string& out) {
  std::map<int, double> values;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    unsigned id = 0;
    double value = 0;
    if (std::sscanf(line.c_str(), "edit perform %u %lf", &id, &value) == 2) values[static_cast<int>(id)] = value;
  }
  return values;
}

// The palette's text, muted and accent colours.
constexpr int kText[3] = {233, 231, 225}, kMuted[3] = {163, 158, 150}, kAccent[3] = {220, 173, 86};

// At the opening size the overlay unit k is 1.25 design units: the favourites button, row i of
// its menu, and the name dialog's field and button.
const std::string kFavoritesButton = at(1346, 45);
std::string menuRow(int i) { return at(1346, 80.75 + 42.5 * i + 21.25); }
const std::string kNameField = at(874, 480), kNameButton = at(874, 564);

TEST_F(ViewHost, AFavouriteIsSavedRenamedAndDeletedByClicksAndTyping) {
  const std::string file = dir + "/data/Sorvex-iPlug2-POC/favorites.json";
  std::string out;
  // Save: the menu's first command, a name typed with spaces around it, Return.
  std::string script = "wait 300\nclick " + kFavoritesButton + "\nwait 60\nscreenshot " + dir + "/menu.png\n";
  script += "click " + menuRow(0) + "\nwait 60\ntype   Calm voice  \nscreenshot " + dir + "/save.png\n";
  script += "key Return\nwait 60\nscreenshot " + dir + "/saved.png\n";
  ASSERT_EQ(run(script, out), 0);
  const std::string text = slurp(file);
  EXPECT_EQ(text.rfind("{\n  \"favorites\": [\n    {\n      \"id\": \"", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  const nlohmann::json saved = nlohmann::json::parse(text);
  EXPECT_EQ(saved["version"], 1);
  ASSERT_EQ(saved["favorites"].size(), 1u);
  const nlohmann::json& entry = saved["favorites"][0];
  EXPECT_EQ(entry["name"], "Calm voice");
  const std::string id = entry["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const nlohmann::json& settings = entry["settings"];
  EXPECT_EQ(settings["version"], 1);
  EXPECT_EQ(settings["assistantProfile"], 0);
  EXPECT_EQ(settings["demusic"], 0.0);
  ASSERT_EQ(settings["sliders"].size(), 43u);
  ASSERT_EQ(settings["buttons"].size(), 32u);
  EXPECT_EQ(settings["sliders"][7], -6.0);     // threshold at its default
  EXPECT_EQ(settings["buttons"][65 - 43], true);  // limit_on at its default
  EXPECT_EQ(settings["buttons"][0], false);       // leveler_on
  {
    // The menu with no favourite: the four commands, only the first enabled (full white).
    const Screenshot menu(dir + "/menu.png");
    ASSERT_TRUE(menu.ok());
    EXPECT_GT(menu.near(1215, 85, 260, 38, 239, 238, 233, 30), 20);
    EXPECT_EQ(menu.near(1215, 170, 260, 38, 239, 238, 233, 30), 0);
  }

  // Rename, in a new editor that reads the file: the favourite chosen, "Rename favorite...", the
  // name erased and the button clicked (an empty name is refused and the dialog says so), then
  // the field clicked again, the new name typed and the button clicked.
  script = "wait 300\nclick " + kFavoritesButton + "\nwait 60\nclick " + menuRow(0) + "\nwait 60\n";
  script += "click " + kFavoritesButton + "\nwait 60\nclick " + menuRow(3) + "\nwait 60\n";
  for (int i = 0; i < 12; ++i) script += "key BackSpace\n";
  script += "click " + kNameButton + "\nwait 60\nscreenshot " + dir + "/refused.png\n";
  script += "click " + kNameField + "\nwait 60\n";
  for (int i = 0; i < 12; ++i) script += "key BackSpace\n";
  script += "type Warm voice\nclick " + kNameButton + "\nwait 60\nscreenshot " + dir + "/renamed.png\n";
  ASSERT_EQ(run(script, out), 0);
  const nlohmann::json renamed = nlohmann::json::parse(slurp(file));
  ASSERT_EQ(renamed["favorites"].size(), 1u);
  EXPECT_EQ(renamed["favorites"][0]["name"], "Warm voice");
  EXPECT_EQ(renamed["favorites"][0]["id"], id);
  EXPECT_EQ(renamed["favorites"][0]["settings"], settings);
  {
    // "Enter a name." in the accent colour between the field and the button.
    const Screenshot refused(dir + "/refused.png");
    ASSERT_TRUE(refused.ok());
    EXPECT_GT(refused.near(641, 507, 465, 29, kAccent[0], kAccent[1], kAccent[2]), 15);
    const Screenshot after(dir + "/renamed.png");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.near(641, 507, 465, 29, kAccent[0], kAccent[1], kAccent[2]), 0);  // dialog closed
  }

  // Delete, in another new editor.
  script = "wait 300\nclick " + kFavoritesButton + "\nwait 60\nclick " + menuRow(0) + "\nwait 60\n";
  script += "click " + kFavoritesButton + "\nwait 60\nclick " + menuRow(4) + "\nwait 60\n";
  ASSERT_EQ(run(script, out), 0);
  const nlohmann::json deleted = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(deleted["version"], 1);
  EXPECT_TRUE(deleted["favorites"].is_array());
  EXPECT_TRUE(deleted["favorites"].empty());
  EXPECT_FALSE(std::ifstream(file + ".tmp").good());
}

// The settings gear, then "Atualizar": the update panel.
std::string openUpdatePanel(const std::string& dir) {
  return "wait 300\nclick " + at(1725, 40) + "\nwait 60\nscreenshot " + dir + "/settings.png\nclick " +
         at(1530, 182) + "\n";
}

TEST_F(ViewHost, TheUpdatePanelShowsNoConnectionWithTheDefaultHost) {
  const std::string host = SORVEX_UPDATE_HOST;
  if (host.size() < 8 || host.compare(host.size() - 8, 8, ".invalid") != 0) {
    GTEST_SKIP() << "the build's update host is " << host;
  }
  // The check fails as soon as the name does not resolve; where the resolver is slow to say so,
  // the screenshot waits for it.
  const auto start = std::chrono::steady_clock::now();
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), "443", nullptr, &found) == 0) freeaddrinfo(found);
  const long resolveMs = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start).count());
  const long waitMs = std::clamp(2 * resolveMs + 400, 400L, 8000L);
  std::string out;
  ASSERT_EQ(run(openUpdatePanel(dir) + "wait " + std::to_string(waitMs) + "\nscreenshot " + dir + "/update.png\n",
                out),
            0);
  const Screenshot settings(dir + "/settings.png"), update(dir + "/update.png");
  ASSERT_TRUE(settings.ok());
  ASSERT_TRUE(update.ok());
  // The settings menu's two buttons carry their labels.
  EXPECT_GT(settings.near(1350, 158, 360, 48, kMuted[0], kMuted[1], kMuted[2]), 20);
  EXPECT_GT(settings.near(1350, 218, 360, 48, kMuted[0], kMuted[1], kMuted[2]), 20);
  // "Sem conexão para verificar atualizações." in the text colour, no new version, and the
  // check button offered again (no button while a check runs).
  EXPECT_GT(update.near(390, 395, 968, 38, kText[0], kText[1], kText[2]), 40);
  EXPECT_EQ(update.near(390, 395, 968, 77, kAccent[0], kAccent[1], kAccent[2]), 0);
  EXPECT_GT(update.near(664, 665, 420, 45, kMuted[0], kMuted[1], kMuted[2]), 20);
}

TEST_F(ViewHost, TheUpdatePanelShowsANewerVersionFromTheServer) {
  sorvex::testing::TlsTestServer server{SORVEX_TEST_CERTS "server.pem", SORVEX_TEST_CERTS "server.key"};
  sorvex::testing::TestReply reply;
  reply.body = R"({"versao": "1.2.18", "nota": "Correções no assistente e no limitador, com um medidor novo )"
               R"(para o nível de entrada, e o painel de favoritos mais rápido ao abrir listas longas."})";
  server.setReply(reply);
  setenv("SORVEX_TEST_UPDATE_HOST", "127.0.0.1", 1);
  setenv("SORVEX_TEST_UPDATE_PORT", std::to_string(server.port()).c_str(), 1);
  setenv("SORVEX_TEST_UPDATE_CA", SORVEX_TEST_CERTS "ca.pem", 1);
  std::string out;
  const int rc = run(openUpdatePanel(dir) + "wait 400\nscreenshot " + dir + "/update.png\n", out,
                     SORVEX_SEAM_BUNDLE);
  unsetenv("SORVEX_TEST_UPDATE_HOST");
  unsetenv("SORVEX_TEST_UPDATE_PORT");
  unsetenv("SORVEX_TEST_UPDATE_CA");
  ASSERT_EQ(rc, 0);
  // The editor's opening asked once; the panel's unforced check is within the day's throttle.
  EXPECT_EQ(server.requestCount(), 1);
  EXPECT_EQ(server.lastRequest().rfind("GET /sorvexvoice/versao.json HTTP/1.1\r\n", 0), 0u);
  const Screenshot update(dir + "/update.png");
  ASSERT_TRUE(update.ok());
  // "Nova versão disponível." and "Nova versão: V1.2.18" in the accent colour, the note's two
  // lines in the muted colour, and the download button.
  EXPECT_GT(update.near(390, 395, 968, 38, kAccent[0], kAccent[1], kAccent[2]), 40);
  EXPECT_GT(update.near(390, 440, 968, 32, kAccent[0], kAccent[1], kAccent[2]), 40);
  EXPECT_GT(update.near(410, 485, 928, 28, kMuted[0], kMuted[1], kMuted[2]), 20);
  EXPECT_GT(update.near(410, 513, 928, 28, kMuted[0], kMuted[1], kMuted[2]), 20);
  EXPECT_EQ(update.near(410, 541, 928, 28, kMuted[0], kMuted[1], kMuted[2]), 0);
  EXPECT_GT(update.near(664, 665, 420, 45, kMuted[0], kMuted[1], kMuted[2]), 20);
}

TEST_F(ViewHost, TheAssistantAnalysesThePlayedVoiceAndSetsItsSuggestion) {
  // Assistant, then the "Moderate" card (profile 1: boost at most 50, Duvav Ezeve 38, tone 18);
  // the voice plays in real time, so the capture takes 8 s.
  std::string script = "wait 300\nclick " + at(1090, 45) + "\nwait 100\nscreenshot " + dir + "/choice.png\n";
  script += "click " + at(874, 554) + "\nwait 2000\nscreenshot " + dir + "/progress.png\nedits\n";
  script += "wait 7500\nscreenshot " + dir + "/done.png\n";
  std::string out;
  ASSERT_EQ(run(script, out, SORVEX_TEST_BUNDLE, {"--wav", SORVEX_VOICE_WAV}), 0);
  const auto values = lastValues(out);
  ASSERT_TRUE(values.count(18) && values.count(65) && values.count(0) && values.count(43) && values.count(1))
      << out;
  EXPECT_LE(values.at(18) * 12 - 12, -1 + 1e-4);  // limit_ceiling, dB (six decimals printed)
  EXPECT_EQ(values.at(65), 1.0);                    // limit_on
  EXPECT_EQ(values.at(43), 1.0);                    // leveler_on
  EXPECT_GE(values.at(0) * 100, 0.0);               // boost
  EXPECT_LE(values.at(0) * 100, 50.0 + 1e-6);
  EXPECT_GE(values.at(1) * 100, 0.0);               // clear_voice
  EXPECT_LE(values.at(1) * 100, 38.0 + 1e-6);
  ASSERT_TRUE(values.count(2)) << out;              // tone, with scoop off
  EXPECT_LE(std::abs(values.at(2) * 200 - 100), 18.0 + 1e-6);
  EXPECT_EQ(values.at(58), 0.0);
  std::printf("suggested: ceiling %.1f dB, boost %.1f, Duvav Ezeve %.1f, tone %.1f\n", values.at(18) * 12 - 12,
              values.at(0) * 100, values.at(1) * 100, values.at(2) * 200 - 100);

  const Screenshot choice(dir + "/choice.png"), progress(dir + "/progress.png"), done(dir + "/done.png");
  ASSERT_TRUE(choice.ok() && progress.ok() && done.ok());
  // The three cards' names; then the progress bar filled from its left end; then the overlay
  // closed, the header's separator showing again.
  EXPECT_GT(choice.near(415, 600, 862, 40, kText[0], kText[1], kText[2]), 60);
  EXPECT_GT(progress.near(615, 594, 20, 8, kText[0], kText[1], kText[2]), 4);
  EXPECT_EQ(progress.near(1100, 594, 20, 8, kText[0], kText[1], kText[2]), 0);
  const int header = static_cast<int>(90 * 573.0 / 955.0);
  EXPECT_GT(done.red(300, header), done.red(300, header + 4) + 8);
}

// ---------------------------------------------------------------------------------------------
// Typing through the X keyboard

// The leveling panel opened, then the threshold's value band double-clicked.
const std::string kOpenThreshold = "click " + at(1623, 545) + "\nwait 100\n";
const std::string kEditThreshold = "dblclick " + at(143, 794) + "\nwait 100\n";

// The host's edits of the threshold in a host's output, in order.
std::string thresholdEdits(const std::string& out) {
  std::string seen;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("edit perform 7 ", 0) == 0) seen += line + "\n";
  return seen;
}

// The threshold (-60..0 dB) as the host sees it, normalised.
std::string thresholdEdit(double dB) {
  char line[64];
  std::snprintf(line, sizeof(line), "edit perform 7 %.6f\n", (dB + 60.0) / 60.0);
  return line;
}

TEST_F(ViewHost, TypedValuesTakeTheEditingKeys) {
  // Each typed value as keys pressed on the opened entry (its value, all selected), then Return;
  // the host's edits of the threshold, in order.
  const struct {
    const char* keys;
    const char* edit;  // the value the host then sees, or null
  } cases[] = {
      {"type -20,5\n", "-20.5"},                                       // typing replaces it
      {"key End\nkey shift+Left\nkey shift+Left\nkey BackSpace\n"     // "-20" ...
       "key Home\nkey Right\nkey Delete\ntype 3\n", "-30"},           // ... "-0" ... "-30"
      {"key End\nkey ctrl+a\ntype -12\n", "-12"},                     // Ctrl+A selects, not "a"
      {"key Left\ntype 1\nkey Escape\n", nullptr},                    // Escape changes nothing
  };
  std::string script = "wait 300\n" + kOpenThreshold, expected;
  for (const auto& c : cases) {
    script += kEditThreshold + c.keys + "key Return\nwait 100\n";
    if (c.edit) expected += thresholdEdit(std::stod(c.edit));
  }
  std::string out;
  ASSERT_EQ(run(script + "edits\n", out), 0);
  EXPECT_EQ(thresholdEdits(out), expected);
}

TEST_F(ViewHost, ADragOverATypedValueSelectsItAndLeavesTheKnob) {
  // "-27,5" typed, then dragged from the field's right end to above it, over the threshold's
  // knob: "27,5" is selected and "3" replaces it. The knob takes no part, so the only edit the
  // host sees is the typed -3.
  const std::string script = "wait 300\n" + kOpenThreshold + kEditThreshold + "type -27,5\n" + "drag " +
                             at(190, 794) + " " + at(130, 717) + "\nwait 100\ntype 3\nkey Return\nwait 100\nedits\n";
  std::string out;
  ASSERT_EQ(run(script, out), 0);
  EXPECT_EQ(thresholdEdits(out), thresholdEdit(-3)) << out;
}

TEST_F(ViewHost, NamesTakeDeadKeysAndFollowALayoutSwitch) {
  if (findOnPath("setxkbmap").empty()) GTEST_SKIP() << "no setxkbmap";
  // "Save favorite...", then "Voz " on a US keyboard, "ç" and dead tilde + a on the Brazilian
  // one chosen while the dialog is open, dead acute + e on US international.
  std::string script = "wait 300\nlayout us\nclick " + kFavoritesButton + "\nwait 60\nclick " + menuRow(0) +
                       "\nwait 60\ntype Voz \nlayout br\ntype ç\nkey dead_tilde\ntype a\n"
                       "layout us -variant intl\nkey dead_acute\ntype e\nkey Return\nwait 100\n";
  // The same name again: refused, and the field keeps it with the cursor at its end.
  script += "click " + kFavoritesButton + "\nwait 60\nclick " + menuRow(1) + "\nwait 60\nlayout br\n" +
            "type VOZ ç\nkey dead_tilde\ntype a\nlayout us -variant intl\nkey dead_acute\ntype e\n" +
            "key Return\nwait 100\nscreenshot " + dir + "/refused.png\ntype  2\nkey Return\nwait 100\n";
  std::string out;
  ASSERT_EQ(run(script, out), 0);
  const nlohmann::json saved = nlohmann::json::parse(slurp(dir + "/data/Sorvex-iPlug2-POC/favorites.json"));
  ASSERT_EQ(saved["favorites"].size(), 2u) << saved.dump();
  EXPECT_EQ(saved["favorites"][0]["name"], "Voz çãé");
  EXPECT_EQ(saved["favorites"][1]["name"], "VOZ çãé 2");
  const Screenshot refused(dir + "/refused.png");
  ASSERT_TRUE(refused.ok());
  EXPECT_GT(refused.near(641, 507, 465, 29, kAccent[0], kAccent[1], kAccent[2]), 15);  // the message
}

TEST_F(ViewHost, TheClipboardCarriesTextBetweenTwoEditors) {
  // Editor A (top of the screen) copies "-33"; editor B (below it) pastes it as its threshold,
  // then cuts "-45", which A pastes over everything in its still open entry.
  const std::string a = dir + "/a-copied.png", b = dir + "/b-cut.png", done = dir + "/a-done.png";
  std::string scriptA = "wait 300\n" + kOpenThreshold + kEditThreshold +
                        "type -33\nkey shift+Home\nkey ctrl+c\nscreenshot " + a + "\n" +
                        "waitfor " + b + " 60000\nclick " + at(143, 794) + "\nwait 60\nkey ctrl+a\nkey ctrl+v\n" +
                        "wait 300\nkey Return\nwait 100\nscreenshot " + done + "\nedits\n";
  std::string scriptB = "wait 300\n" + kOpenThreshold + kEditThreshold + "key ctrl+v\nwait 300\nkey Return\n" +
                        "wait 100\n" + kEditThreshold + "type -45\nkey shift+Home\nkey ctrl+x\nkey Escape\n" +
                        "screenshot " + b + "\nwaitfor " + done + " 60000\nedits\n";
  const auto [pa, pb] = startTwo(scriptA, a, scriptB);
  std::string outA, outB;
  ASSERT_EQ(finish(pa, outA, "a"), 0);
  ASSERT_EQ(finish(pb, outB, "b"), 0);
  EXPECT_NE(outB.find(thresholdEdit(-33)), std::string::npos) << outB;
  EXPECT_EQ(outB.find(thresholdEdit(-45)), std::string::npos) << outB;  // cut, then Escape
  EXPECT_NE(outA.find(thresholdEdit(-45)), std::string::npos) << outA;
  EXPECT_EQ(outA.find(thresholdEdit(-33)), std::string::npos) << outA;  // copied, never committed
}

TEST_F(ViewHost, TextSelectedInOneEditorIsMiddleClickedIntoAnother) {
  // Editor A copies "-33", then types "-27" and selects "-2" of it with Shift+Left. Editor B
  // types "5" and middle-clicks the left end of its field: "-2" goes in before the "5". Then
  // B's Ctrl+V still pastes "-33": neither selecting nor middle-clicking touched the clipboard.
  const std::string selected = dir + "/a-selected.png", done = dir + "/b-done.png";
  std::string scriptA = "wait 300\n" + kOpenThreshold + kEditThreshold +
                        "type -33\nkey shift+Home\nkey ctrl+c\ntype -27\nkey Left\nkey shift+Left\n"
                        "key shift+Left\nscreenshot " + selected + "\nwaitfor " + done + " 60000\nkey Escape\n";
  std::string scriptB = "wait 300\n" + kOpenThreshold + kEditThreshold + "type 5\nmiddleclick " + at(97, 794) + "\n" +
                        "wait 300\nkey Return\nwait 100\n" + kEditThreshold +
                        "key ctrl+a\nkey ctrl+v\nwait 300\nkey Return\nwait 100\nedits\nscreenshot " + done + "\n";
  const auto [pa, pb] = startTwo(scriptA, selected, scriptB);
  std::string outA, outB;
  ASSERT_EQ(finish(pb, outB, "b"), 0);
  ASSERT_EQ(finish(pa, outA, "a"), 0);
  EXPECT_EQ(thresholdEdits(outB), thresholdEdit(-25) + thresholdEdit(-33)) << outB;
}

TEST_F(ViewHost, AnalisarWithoutADialogProgramSaysWhatToInstall) {
  // The clean-up section, then "Analisar" under De-music, with no program on the path.
  hostPath = dir + "/no-programs";
  const std::string script = "wait 300\nclick " + at(867, 545) + "\nwait 100\nscreenshot " + dir +
                             "/before.png\nclick " + at(437, 832) + "\nwait 100\nscreenshot " + dir + "/after.png\n";
  std::string out;
  ASSERT_EQ(run(script, out), 0);
  const Screenshot before(dir + "/before.png"), after(dir + "/after.png");
  ASSERT_TRUE(before.ok() && after.ok());
  // One line in the accent colour under the row of switches.
  EXPECT_EQ(before.near(44, 858, 1650, 26, kAccent[0], kAccent[1], kAccent[2]), 0);
  EXPECT_GT(after.near(44, 858, 1650, 26, kAccent[0], kAccent[1], kAccent[2]), 100);
}

}  // namespace
