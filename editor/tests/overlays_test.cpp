// The overlays on the canvas: which regions each records (the modal ones alone), the favourites
// menu's rows and scroll, and the update panel's button for each check status.

#include <gtest/gtest.h>

#include <cairo.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "editor/favorites_notice.h"
#include "editor/integrated_canvas.h"
#include "plugin/update_check.h"
#include "platform/vst3/hosting.h"
#include "plugin/sorvex_plugin.h"

namespace sorvex {
namespace {

using namespace iplug::igraphics;

struct OverlayTest : ::testing::Test {
  std::filesystem::path data;
  SorvexIntegratedPOC* plugin = nullptr;
  Steinberg::Hosting::ComponentHandler handler;
  IGraphics g{1050, 573, 60};
  IntegratedCanvas* canvas = nullptr;

  void SetUp() override {
    char tmpl[] = "/tmp/sorvex-overlays-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    data = tmpl;
    setenv("XDG_DATA_HOME", tmpl, 1);  // no favourites of the user's
    plugin = makePluginInstance();
    plugin->initialize(nullptr);
    plugin->setComponentHandler(&handler);
    ASSERT_TRUE(g.LoadFont("Sorvex", "DejaVu Sans"));
    canvas = static_cast<IntegratedCanvas*>(
        g.AttachControl(new IntegratedCanvas(plugin, g.GetBounds(), {}, {}, {}, {}), 100));
    g.Draw();
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    plugin->setComponentHandler(nullptr);
    plugin->terminate();
    plugin->release();
    std::filesystem::remove_all(data);
  }
  int count(int action, int value = -1) const {
    int n = 0;
    for (const HitRegion& r : canvas->hitList())
      if (r.action == action && (value < 0 || r.value == value)) ++n;
    return n;
  }
  // Clicks the topmost region of the action (and value) and draws the next frame.
  void click(int action, int value = -1) {
    const HitRegion* hit = nullptr;
    for (const HitRegion& r : canvas->hitList())
      if (r.action == action && (value < 0 || r.value == value)) hit = &r;
    ASSERT_NE(hit, nullptr) << action << " " << value;
    const float x = 0.5f * (hit->left + hit->right), y = 0.5f * (hit->top + hit->bottom);
    g.OnMouseDown(x, y, {});
    g.OnMouseUp(x, y, {});
    g.Draw();
  }
  void waitForTheCheckToEnd() {
    for (int i = 0; i < 1000 && readUpdateCheck(updateCheckState()).status == kUpdateChecking; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(readUpdateCheck(updateCheckState()).status, kUpdateChecking);
  }
  void setUpdateStatus(UpdateStatus status) {
    UpdateCheckHolder& holder = updateCheckState();
    std::lock_guard<std::mutex> hl(holder.lock);
    ASSERT_NE(holder.state, nullptr);
    std::lock_guard<std::mutex> l(holder.state->lock);
    holder.state->status = status;
  }
};

TEST_F(OverlayTest, ModalOverlaysRecordOnlyTheirOwnRegions) {
  // Each overlay, opened by its control, and the regions it alone answers with.
  ASSERT_EQ(count(kHitToggle, kBypass), 1);
  click(kHitAssistant);
  EXPECT_EQ(count(kHitToggle), 0);
  EXPECT_EQ(count(kHitStartAnalysis), 3);
  EXPECT_EQ(count(kHitCloseAssistant), 1);
  EXPECT_EQ(canvas->hitList().size(), 4u);
  click(kHitStartAnalysis, 2);
  EXPECT_TRUE(plugin->analysisCapture().active.load());
  EXPECT_EQ(plugin->analysisCapture().profile.load(), 2);
  EXPECT_EQ(canvas->hitList().size(), 1u);  // the progress view: only its close button
  click(kHitCloseAssistant);
  EXPECT_FALSE(plugin->analysisCapture().active.load());
  EXPECT_FALSE(canvas->assistantOpen());

  click(kHitSettings);
  EXPECT_EQ(count(kHitToggle), 0);
  EXPECT_EQ(count(kHitCloseSettings), 1);
  EXPECT_EQ(count(kHitOpenUpdate), 1);
  EXPECT_EQ(count(kHitOpenAbout), 1);
  EXPECT_EQ(count(kHitSettings), 1);
  click(kHitOpenAbout);
  EXPECT_EQ(canvas->hitList().size(), 1u);
  EXPECT_EQ(count(kHitCloseAbout), 1);
  click(kHitCloseAbout);
  EXPECT_EQ(count(kHitToggle, kBypass), 1);

  click(kHitFavorites);
  click(kHitFavoriteCommand, 0);
  EXPECT_TRUE(canvas->nameDialogOpen());
  EXPECT_EQ(count(kHitToggle), 0);
  EXPECT_EQ(count(kHitCommitEntry), 1);
  EXPECT_EQ(count(kHitOpenNameEntry), 1);
  EXPECT_EQ(count(kHitCloseNameDialog), 1);
  EXPECT_EQ(canvas->hitList().size(), 3u);
  // The field region lies exactly under the text entry the dialog opened.
  const HitRegion field = [&] {
    for (const HitRegion& r : canvas->hitList())
      if (r.action == kHitOpenNameEntry) return r;
    return HitRegion{};
  }();
  const float k = 0.75f / canvas->sy();
  EXPECT_NEAR(field.left, (874 - 186 * k) * canvas->sx(), 0.01);
  EXPECT_NEAR(field.top, (477.5f - 17.5f * k) * canvas->sy(), 0.01);
  EXPECT_NEAR(field.right, (874 + 186 * k) * canvas->sx(), 0.01);
  EXPECT_NEAR(field.bottom, (477.5f + 22.5f * k) * canvas->sy(), 0.01);
}

TEST_F(OverlayTest, TheFavouritesMenuShowsTwelveRowsAndScrolls) {
  // No favourites: four command rows, only "Save favorite..." enabled; the menu is not modal.
  click(kHitFavorites);
  EXPECT_EQ(count(kHitFavoriteCommand), 1);
  EXPECT_EQ(count(kHitFavoriteCommand, 0), 1);
  EXPECT_EQ(count(kHitToggle, kBypass), 1);
  click(kHitFavorites);

  FavoritesStore& store = canvas->favorites();
  for (int i = 0; i < 20; ++i) {
    std::string name = "F";
    name += std::to_string(i);
    store.entries.push_back({std::to_string(i), name, {}});
  }
  click(kHitFavorites);
  EXPECT_EQ(count(kHitFavoriteRow), 12);
  EXPECT_EQ(count(kHitFavoriteCommand), 0);
  // The wheel scrolls to row 12 at most: favourites 12-19, then the commands, of which only the
  // first is enabled with no favourite selected.
  const float x = 1346 * canvas->sx(), y = 200 * canvas->sy();
  g.OnMouseWheel(x, y, {}, -30);
  g.Draw();
  EXPECT_EQ(count(kHitFavoriteRow), 8);
  EXPECT_EQ(count(kHitFavoriteRow, 12), 1);
  EXPECT_EQ(count(kHitFavoriteRow, 19), 1);
  EXPECT_EQ(count(kHitFavoriteCommand), 1);
  // Choosing one selects it; reopened and scrolled, every command is enabled.
  click(kHitFavoriteRow, 15);
  EXPECT_EQ(canvas->selectedFavorite(), 15);
  click(kHitFavorites);
  g.OnMouseWheel(x, y, {}, -30);
  g.Draw();
  EXPECT_EQ(count(kHitFavoriteCommand), 4);
}

// After a damaged favourites file was set aside, the open menu says where, in lines that fit
// the menu's width, just below it.
TEST_F(OverlayTest, TheFavouritesMenuTellsWhereADamagedFileWasSetAside) {
  const std::string path = "/home/someone/.local/share/Sorvex-iPlug2-POC/favorites.json.2.bak";
  const IText style(11.25f, COLOR_WHITE, "Sorvex");
  const std::string notice = "A damaged favorites file was set aside as " + path;
  const float width = 200.f;
  const std::vector<std::string> lines = fitTextLines(g, style, notice, width, 4);
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (const std::string& l : lines) {
    EXPECT_LE(g.MeasureText(style, l.c_str()), width) << l;
    joined += l.back() == '/' ? l : l + " ";
  }
  EXPECT_EQ(joined, notice + " ");  // broken between words and folders, nothing lost
  EXPECT_EQ(fitTextLines(g, style, "x" + std::string(400, 'y'), width, 2).size(), 2u);

  // Accent-coloured text under the menu (which ends at design y 67 + 5k + 12k + 4 rows of 34k).
  auto accentBelowMenu = [&] {
    const float k = 0.75f / canvas->sy();
    const float top = (67 + 17 * k + 4 * 34 * k) * canvas->sy();
    int n = 0;
    for (float y = top; y < top + 60; y += 1.f) {
      for (float x = 1196 * canvas->sx(); x < 1496 * canvas->sx(); x += 1.f) {
        const auto* row = cairo_image_surface_get_data(g.Surface()) +
                          static_cast<int>(y) * cairo_image_surface_get_stride(g.Surface());
        const uint32_t p = reinterpret_cast<const uint32_t*>(row)[static_cast<int>(x)];
        if (((p >> 16) & 0xFF) > 180 && ((p >> 8) & 0xFF) > 130 && ((p >> 8) & 0xFF) < 200 && (p & 0xFF) < 120) ++n;
      }
    }
    return n;
  };
  click(kHitFavorites);
  EXPECT_EQ(accentBelowMenu(), 0);
  canvas->favorites().rescuedTo = path;
  g.SetAllControlsDirty();
  g.Draw();
  EXPECT_GT(accentBelowMenu(), 30);
}

TEST_F(OverlayTest, TheUpdatePanelOffersTheButtonOfItsStatus) {
  click(kHitSettings);
  click(kHitOpenUpdate);
  waitForTheCheckToEnd();  // opening the panel may start one, whose result would race the cases
  EXPECT_EQ(count(kHitToggle), 0);
  EXPECT_EQ(count(kHitCloseUpdate), 1);
  const struct {
    UpdateStatus status;
    int check, download;
  } cases[] = {
      {kUpdateIdle, 1, 0},
      {kUpdateChecking, 0, 0},
      {kUpdateUpToDate, 1, 0},
      {kUpdateNewVersion, 0, 1},
      {kUpdateFailed, 1, 0},
  };
  for (const auto& c : cases) {
    setUpdateStatus(c.status);
    g.Draw();
    EXPECT_EQ(count(kHitCheckNow), c.check) << c.status;
    EXPECT_EQ(count(kHitDownload), c.download) << c.status;
  }
  setUpdateStatus(kUpdateIdle);
  click(kHitCloseUpdate);
  EXPECT_FALSE(canvas->updatePanelOpen());
}

}  // namespace
}  // namespace sorvex
