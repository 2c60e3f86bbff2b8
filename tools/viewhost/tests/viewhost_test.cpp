// The editor of the built bundle in a real X server: an Xvfb of the test's own, the view host
// driving it with XTest, screenshots probed where the drawing put things.

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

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
  // Runs the view host on the script; its exit status, standard output in out.
  int run(const std::string& script, std::string& out) {
    const std::string scriptPath = dir + "/script.txt";
    std::ofstream(scriptPath) << script;
    setenv("DISPLAY", x.display().c_str(), 1);
    const pid_t pid = spawn({SORVEX_VIEWHOST, SORVEX_TEST_BUNDLE, "--script", scriptPath}, dir + "/out.txt");
    unsetenv("DISPLAY");
    if (pid <= 0) return -2;
    const int rc = waitFor(pid, 120000);
    out = slurp(dir + "/out.txt");
    if (rc != 0) ADD_FAILURE() << slurp(dir + "/out.txt.err");
    return rc;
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

}  // namespace
