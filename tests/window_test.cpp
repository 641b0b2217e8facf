// The main window: its region, placement and layout in this process, and real launcher runs on
// a display of their own (with a window manager where the behaviour needs one) against a local
// publisher: the shape the X server holds, the finished and the installing states, the close
// rule, keys, dragging, minimising, the copy-data message and a screenshot.
#include "platform/display/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/MainDlg.h"
#include "app/QMVLaunch.h"
#include "app/controls/PngLoader.h"
#include "platform/display/ui.h"
#include "platform/display/widget.h"
#include "platform/image.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_fixture.h"
#include "support/launcher_run.h"
#include "support/launcher_view.h"
#include "support/x_client.h"
#include "support/x_server.h"
#include "support/x_window.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using gfx::Bgra;
using gfx::Image;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

// The progress bar's two colours as the screen shows them.
constexpr Bgra kTrack{CProgress::kTrackColour.b, CProgress::kTrackColour.g, CProgress::kTrackColour.r, 255};
constexpr Bgra kFill{CProgress::kFillColour.b, CProgress::kFillColour.g, CProgress::kFillColour.r, 255};

// --- Pure parts -----------------------------------------------------------------------------

// A picture of rows given as alpha values (colour irrelevant).
Image AlphaRows(const std::vector<std::vector<int>>& rows) {
  Image image = Image::Make(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), true);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      image.Set(x, y,
                Bgra{9, 9, 9,
                     static_cast<std::uint8_t>(rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)])});
    }
  }
  return image;
}

TEST(WindowRegion, EveryRunOfAlphaFrom120OnIsOneRectanglePerRow) {
  const Image image = AlphaRows({
      {119, 120, 255, 119, 0, 200},  // a run starts at the 120 pixel; one reaches the right edge
      {0, 0, 0, 0, 0, 0},            // nothing in this row
      {255, 255, 255, 255, 255, 255},
      {120, 0, 120, 0, 120, 119},  // single pixels
  });
  const std::vector<ui::Rect> expected = {
      {1, 0, 2, 1}, {5, 0, 1, 1}, {0, 2, 6, 1}, {0, 3, 1, 1}, {2, 3, 1, 1}, {4, 3, 1, 1},
  };
  EXPECT_EQ(BuildRegionFromAlpha(image), expected);
  EXPECT_TRUE(BuildRegionFromAlpha(Image{}).empty());
}

TEST(WindowPlacement, EachAxisIsCentredOnlyWhenTheAreaIsStrictlyLarger) {
  struct Case {
    int cx, cy;
    Placement expected;  // the current edges are (7, 9)
  } cases[] = {
      {1280, 725, {7, 9}},                            // exactly the window's size: kept
      {1282, 725, {1, 9}},                            // wider by 2: left 1, top kept
      {1280, 727, {7, 1}},                            // higher by 2: top 1, left kept
      {1282, 727, {1, 1}},      {1281, 726, {0, 0}},  // larger by 1: integer division gives 0
      {1920, 1080, {320, 177}}, {1024, 600, {7, 9}},  // smaller: kept, the window hangs over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlaceWindow(7, 9, c.cx, c.cy), c.expected) << c.cx << "x" << c.cy;
  }
}

TEST(WindowTemplate, DialogUnitsBecomePixelsWithBaseUnitsSixByThirteen) {
  struct Case {
    ui::Rect units, pixels;
  } cases[] = {
      {{297, 392, 40, 11}, {446, 637, 60, 18}},  // the status label
      {{0, 0, 799, 421}, {0, 0, 1199, 684}},     // the window
      {{349, 89, 394, 295}, {524, 145, 591, 479}},
  };
  for (const Case& c : cases) EXPECT_EQ(DialogUnitsToPixels(c.units), c.pixels);
}

// --- In this process, on the test program's own display --------------------------------------

class UiInProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::OwnDisplay().ok()) << test::OwnDisplay().error();
    ASSERT_TRUE(ui::Init());
  }
};

TEST_F(UiInProcess, AnExceptionThrownOnTheUiThreadReachesTheCaller) {
  std::string caught;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      ui::Invoke([] { throw std::runtime_error("thrown on the UI thread"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // The UI thread is still there for the next call.
    ui::Invoke([] {});
    done = true;
  });
  EXPECT_TRUE(ui::PumpUntil([&] { return done.load(); }, 30'000));
  worker.join();
  EXPECT_EQ(caught, "thrown on the UI thread");
  // A posted call that throws ends on the UI thread; later calls still run.
  bool ran = false;
  ui::Post([] { throw std::runtime_error("posted"); });
  ui::Post([&] { ran = true; });
  EXPECT_TRUE(ui::PumpUntil([&] { return ran; }, 30'000));
}

// The window operations the portal view relies on, under a window manager (without one they
// only set properties).
TEST_F(UiInProcess, UnderAWindowManagerShowNormalRestoresPresentFocusesAndKeepAboveToggles) {
  ASSERT_TRUE(test::OwnDisplay({.windowManager = true}).hasWindowManager()) << test::OwnDisplay().error();
  test::XClient x(test::OwnDisplay().display());
  int draws = 0;
  ui::Window window(ui::Rect{100, 100, 300, 200});
  window.SetTitle("Corvane probe");
  window.SetBackgroundPaint([&](gfx::Canvas&) { ++draws; });
  window.ShowNormal();
  const unsigned long xid = window.Xid();
  ASSERT_TRUE(ui::PumpUntil([&] { return draws > 0 && x.WmState(xid) == 1; }, 30'000))
      << "draws " << draws << ", WM_STATE " << x.WmState(xid);

  window.Minimize();
  EXPECT_TRUE(ui::PumpUntil([&] { return x.WmState(xid) == 3; }, 30'000)) << "not iconic";
  window.ShowNormal();
  EXPECT_TRUE(ui::PumpUntil([&] { return x.WmState(xid) == 1 && x.IsShown(xid); }, 30'000)) << "not restored";

  const auto above = [&] {
    const auto state = x.NetWmState(xid);
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end();
  };
  window.SetKeepAbove(true);
  EXPECT_TRUE(ui::PumpUntil(above, 30'000));
  window.SetKeepAbove(false);
  EXPECT_TRUE(ui::PumpUntil([&] { return !above(); }, 30'000));

  // Another program's window takes the focus; Present brings it back.
  test::ForeignWindow other("Something else", test::OwnDisplay().display());
  x.SetFocus(other.id());
  ASSERT_TRUE(ui::PumpUntil([&] { return x.Focus() == other.id(); }, 30'000));
  window.Present();
  EXPECT_TRUE(ui::PumpUntil([&] { return x.Focus() == xid; }, 30'000));
}

// Work waiting for a window's first frame (the launcher's web view) runs once, when that frame is
// on the X server, and not at all for a window gone before it was drawn.
TEST_F(UiInProcess, WorkAfterTheFirstFrameRunsOnceThatFrameIsOnTheScreen) {
  test::XClient x(test::OwnDisplay().display());
  ui::Window window(ui::Rect{40, 40, 200, 120});
  window.SetBackgroundPaint([](gfx::Canvas& canvas) { canvas.FillRect(0, 0, 200, 120, gfx::Rgb{200, 30, 60}); });
  int runs = 0;
  std::optional<Bgra> seen;
  window.AfterFirstFrame([&] {
    ++runs;
    const Image shot = x.Capture(window.Xid());
    if (!shot.empty()) seen = shot.At(100, 60);
  });
  ui::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(runs, 0) << "run before the window was shown";
  window.ShowNormal();
  ASSERT_TRUE(ui::PumpUntil([&] { return runs > 0; }, 30'000));
  EXPECT_EQ(seen, (Bgra{60, 30, 200, 255}));
  window.SetBackgroundPaint([](gfx::Canvas&) {});  // another frame
  ui::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(runs, 1);

  bool ran = false;
  {
    ui::Window gone(ui::Rect{40, 40, 200, 120});
    gone.AfterFirstFrame([&] { ran = true; });
    gone.ShowNormal();
    gone.Destroy();
  }
  ui::PumpUntil([] { return false; }, 2500);  // past the wait for a frame that never comes
  EXPECT_FALSE(ran);
}

// The launcher's resources, or a copy of them without some entries, as the module's.
class MainDlgInProcess : public UiInProcess {
 protected:
  void SetUp() override {
    UseLauncherResources({});
    test::WriteFile(dir_ / "game/cvn.exe", "the game");
    theApp().m_config.path = text::Narrow(paths::FromHost(dir_ / "game").value());
    g_bDownloadFinished = false;
    ui::SetMessageBoxHookForTesting(
        [this](const std::string& text, const std::string& caption) { boxes_.push_back(caption + "|" + text); });
  }
  void TearDown() override {
    ui::SetMessageBoxHookForTesting(nullptr);
    res::UseModuleFile("");
  }

  void UseLauncherResources(const std::set<std::pair<std::string, std::uint32_t>>& without) {
    std::string error;
    const auto bundle = res::Bundle::ReadFrom(test::LauncherPath(), error);
    ASSERT_TRUE(bundle) << error;
    res::Bundle copy;
    for (const res::Entry& e : bundle->entries()) {
      // No portal address: the window's own tests load no page.
      if (e.type == res::kStringType && e.id == 148) continue;
      if (!without.contains({e.type, e.id})) copy.Set(e.type, e.id, e.data);
    }
    const std::string file = dir_ / "module";
    test::WriteFile(file, "resources only");
    ASSERT_TRUE(copy.WriteTo(file, error)) << error;
    res::UseModuleFile(file);
  }

  // Shows the window and waits until it has painted itself (input comes to it from then on).
  void Show(MainDlg& dlg) {
    dlg.window().ShowNormal();
    ASSERT_TRUE(ui::PumpUntil([&] { return test::Painted(x_.Capture(dlg.window().Xid())); }, 30'000));
  }

  test::TempDir dir_{"maindlg"};
  test::XClient x_{test::OwnDisplay().display()};
  std::vector<std::string> boxes_;
};

TEST_F(MainDlgInProcess, StartUpLaysTheWindowOutAndShowsTheFinishedStateWhenTheGameIsThere) {
  MainDlg dlg(theApp().m_config);
  ASSERT_TRUE(dlg.OnInitDialog());
  const ui::Rect area = ui::PrimaryWorkArea();
  const Placement place = PlaceWindow(0, 0, area.width, area.height);
  EXPECT_EQ(dlg.window().GetRect(), (ui::Rect{place.left, place.top, 1280, 725}));
  EXPECT_EQ(x_.Title(dlg.window().Xid()), "Corvane");

  struct Placed {
    const char* name;
    const ui::Widget* widget;
    ui::Rect expected;
  } placed[] = {
      {"minimize", dlg.m_btnMin.widget(), {1033, 98, 27, 27}},
      {"close", dlg.m_btnClose.widget(), {1073, 95, 39, 39}},
      {"progress", dlg.m_progress.widget(), {523, 640, 556, 8}},
  };
  for (const Placed& p : placed) {
    ASSERT_NE(p.widget, nullptr) << p.name;
    EXPECT_EQ((ui::Rect{p.widget->x(), p.widget->y(), p.widget->width(), p.widget->height()}), p.expected) << p.name;
  }
  EXPECT_TRUE(dlg.m_progress.widget()->framed());
  EXPECT_EQ(dlg.m_btnMin.m_image.width, 27);
  EXPECT_EQ(dlg.m_btnClose.m_image.width, 39);
  ASSERT_NE(dlg.m_pBkBitmap, nullptr);
  EXPECT_EQ(dlg.m_pBkBitmap->width, 1280);
  EXPECT_EQ(dlg.m_imgBackground.height, 725);
  EXPECT_EQ(dlg.m_hIcon.width, 64);
  // The portal view waits for the window's first frame: until then the placeholder holds its
  // place.
  EXPECT_TRUE(dlg.HasWebViewPlace());
  EXPECT_EQ(dlg.m_webView.webView(), nullptr);

  EXPECT_EQ(dlg.m_status.GetText(), "下载完成");
  EXPECT_EQ(dlg.m_progress.GetRange(), (std::pair<int, int>{0, 100}));
  EXPECT_EQ(dlg.m_progress.GetPos(), 100);
  EXPECT_TRUE(g_bDownloadFinished);

  // Once the window is on the screen, the view takes the placeholder's place.
  Show(dlg);
  ASSERT_TRUE(ui::PumpUntil([&] { return dlg.m_webView.webView() != nullptr; }, 30'000));
  EXPECT_FALSE(dlg.HasWebViewPlace());
}

TEST_F(MainDlgInProcess, CloseWarnsEveryTimeWhileTheWorkRunsAndDestroysTheWindowOnceItIsOver) {
  MainDlg dlg(theApp().m_config);
  dlg.OnInitDialog();
  Show(dlg);
  // The work runs again, as far as the close button can tell.
  g_bDownloadFinished = false;
  const unsigned long xid = dlg.window().Xid();
  for (std::size_t i = 1; i <= 2; ++i) {
    x_.Click(xid, 1073 + 19, 95 + 19);
    ASSERT_TRUE(ui::PumpUntil([&] { return boxes_.size() == i; }, 30'000)) << "click " << i;
    EXPECT_EQ(boxes_.back(), "提示|游戏正在下载，请稍后关闭");
    EXPECT_FALSE(dlg.window().IsDestroyed());
  }
  g_bDownloadFinished = true;
  x_.Click(xid, 1073 + 19, 95 + 19);
  EXPECT_TRUE(ui::PumpUntil([&] { return dlg.window().IsDestroyed(); }, 30'000));
  EXPECT_EQ(boxes_.size(), 2u);
}

// Without PNG 155 nothing is painted, and the window keeps a plain rectangle instead of an empty
// region (which would leave nothing of it on the screen to click).
TEST_F(MainDlgInProcess, WithoutTheBackgroundPictureTheWindowIsBlackAndRectangular) {
  UseLauncherResources({{"PNG", 155}});
  MainDlg dlg(theApp().m_config);
  dlg.OnInitDialog();
  EXPECT_EQ(dlg.m_pBkBitmap, nullptr);
  EXPECT_TRUE(dlg.m_imgBackground.empty());
  Show(dlg);
  const test::Spans spans = x_.ShapeSpans(dlg.window().Xid());
  ASSERT_EQ(spans.size(), 725u);
  EXPECT_EQ(spans.at(0), (std::vector<std::pair<int, int>>{{0, 1280}}));
  EXPECT_EQ(spans.at(724), (std::vector<std::pair<int, int>>{{0, 1280}}));
  Image shot;
  ASSERT_TRUE(ui::PumpUntil(
      [&] {
        shot = x_.Capture(dlg.window().Xid());
        return !shot.empty() && shot.At(400, 300) == Bgra{0, 0, 0, 255} && shot.At(600, 643) == kFill;  // the bar, full
      },
      30'000));
  EXPECT_EQ(shot.At(10, 10), (Bgra{0, 0, 0, 255}));
}

// Real message boxes of this process, seen and answered through X as a player would. Each box
// is opened by a caller thread of its own (ShowMessageBox waits there); the test's hands run on
// another thread while this, the UI thread, runs the main loop (and the boxes' nested loops).
class MessageBoxes : public UiInProcess {
 protected:
  struct Caller {
    std::thread thread;
    std::atomic<bool> returned{false};
  };

  // Runs `hands` beside the main loop until it is done.
  void WithHands(const std::function<void()>& hands) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      hands();
      // Whatever a failed step left open ends, so the callers can be joined.
      ui::Post([] { ui::CloseMessageBoxes(); });
      done = true;
    });
    EXPECT_TRUE(ui::PumpUntil([&] { return done.load(); }, 300'000));
    t.join();
    // The clean-up posted above runs here.
    EXPECT_TRUE(ui::PumpUntil(
        [&] { return std::all_of(callers_.begin(), callers_.end(), [](const auto& c) { return c->returned.load(); }); },
        60'000));
    for (auto& c : callers_) {
      if (c->thread.joinable()) c->thread.join();
    }
  }

  // Hands: shows a box from a new caller thread and waits until X shows it; its window id.
  unsigned long Open(test::XClient& x, const std::string& caption, ui::MessageIcon icon = ui::MessageIcon::kWarning) {
    auto& c = *callers_.emplace_back(std::make_unique<Caller>());
    c.thread = std::thread([&c, caption, icon] {
      ui::ShowMessageBox("text of " + caption, caption, icon);
      c.returned = true;
    });
    const auto id = x.WaitForWindow(caption, 60s);
    EXPECT_TRUE(id) << caption << " not shown";
    return id.value_or(0);
  }

  std::vector<std::unique_ptr<Caller>> callers_;
};

// Two and three boxes open at once, answered in every kind of order, by the OK button (Enter)
// and by the title bar's close alternately: each answered box leaves the screen at once, and a
// caller returns once its own box and every box opened after it are answered.
TEST_F(MessageBoxes, AnyStackIsAnsweredInAnyOrderEachBoxLeavingAtOnce) {
  const std::vector<std::vector<int>> orders = {{1, 0}, {0, 1}, {2, 1, 0}, {0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    callers_.clear();
    WithHands([&] {
      test::XClient x(test::OwnDisplay().display());
      std::vector<unsigned long> boxes;
      for (std::size_t i = 0; i < order.size(); ++i) boxes.push_back(Open(x, "Box " + std::to_string(i)));
      if (std::find(boxes.begin(), boxes.end(), 0ul) != boxes.end()) return;
      std::vector<bool> answered(order.size(), false);
      for (std::size_t step = 0; step < order.size(); ++step) {
        const auto k = static_cast<std::size_t>(order[step]);
        if (step % 2 == 0) {
          x.RequestClose(boxes[k]);
        } else {
          x.SetFocus(boxes[k]);
          ASSERT_TRUE(test::WaitUntil([&] { return x.HasFocusWithin(boxes[k]); }, 30s));
          x.Key("Return");
        }
        answered[k] = true;
        EXPECT_TRUE(test::WaitUntil([&] { return !x.IsShown(boxes[k]); }, 30s)) << "box " << k << " still shown";
        // Returned: exactly the boxes answered with every box above them answered too.
        std::vector<bool> expected(order.size());
        bool aboveAnswered = true;
        for (std::size_t j = order.size(); j-- > 0;) {
          aboveAnswered = aboveAnswered && answered[j];
          expected[j] = aboveAnswered;
        }
        const auto returned = [&] {
          std::vector<bool> r;
          for (const auto& c : callers_) r.push_back(c->returned);
          return r;
        };
        EXPECT_TRUE(test::WaitUntil([&] { return returned() == expected; }, 30s))
            << "after answering box " << k << ": returned " << testing::PrintToString(returned());
        for (std::size_t j = 0; j < order.size(); ++j) {
          if (!answered[j]) {
            EXPECT_TRUE(x.IsShown(boxes[j])) << "box " << j << " went with box " << k;
          }
        }
      }
    });
  }
}

// GTK draws no picture for a warning: the box shows the theme's warning sign (an amber
// triangle), left of its text.
TEST_F(MessageBoxes, AWarningBoxShowsTheWarningSign) {
  WithHands([&] {
    test::XClient x(test::OwnDisplay().display());
    const unsigned long box = Open(x, "提示");
    Image shot;
    int amber = 0, firstColumn = -1;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          shot = x.Capture(box);
          amber = 0;
          firstColumn = -1;
          for (int y = 0; y < shot.height; ++y) {
            for (int px = 0; px < shot.width; ++px) {
              const Bgra c = shot.At(px, y);
              if (c.r > 200 && c.g > 100 && c.b < 90) {
                ++amber;
                if (firstColumn < 0 || px < firstColumn) firstColumn = px;
              }
            }
          }
          return amber >= 300;
        },
        30s))
        << "amber pixels " << amber << " in " << shot.width << "x" << shot.height;
    EXPECT_LT(firstColumn, shot.width / 3);
    x.RequestClose(box);
  });
}

// The box is wide enough for the window manager's title bar to show its whole caption with
// the bar's buttons, however short the text ("来自网页的消息" over "游戏正在下载" was 148 px).
TEST_F(MessageBoxes, ABoxIsAtLeastAsWideAsItsCaptionNeeds) {
  const std::vector<std::string> captions = {"来自网页的消息", "提示",
                                             "A caption far longer than the few words of text in the box below it"};
  std::vector<int> needed;
  for (const auto& caption : captions) needed.push_back(ui::CaptionTextWidth(caption));
  EXPECT_GT(needed[0], 7 * 8);  // measured, not empty
  for (std::size_t i = 0; i < captions.size(); ++i) {
    WithHands([&] {
      test::XClient x(test::OwnDisplay().display());
      const unsigned long box = Open(x, captions[i]);
      EXPECT_GE(x.RootGeometry(box).width, needed[i] + ui::kCaptionFrameAllowance) << captions[i];
      x.RequestClose(box);
    });
  }
}

// --- Real launcher runs ----------------------------------------------------------------------

// The pictures as the launcher carries them.
const Image& Picture(int id) {
  static std::map<int, Image> pictures;
  if (!pictures.contains(id)) {
    std::string error;
    const auto bundle = res::Bundle::ReadFrom(test::LauncherPath(), error);
    Image image;
    if (bundle) {
      if (const std::string* png = bundle->Find("PNG", static_cast<std::uint32_t>(id))) gfx::DecodePng(*png, image);
    }
    if (image.hasAlpha) PremultiplyAlpha(image);
    pictures[id] = image;
  }
  return pictures[id];
}

// The region built from PNG 155, as runs per row.
test::Spans RegionSpans() {
  test::Spans spans;
  for (const ui::Rect& r : BuildRegionFromAlpha(Picture(155))) spans[r.y].emplace_back(r.x, r.x + r.width);
  return spans;
}

// Premultiplied source-over with pixman's rounding, one channel.
std::uint8_t Over(std::uint8_t src, std::uint8_t dst, std::uint8_t alpha) {
  const int t = dst * (255 - alpha) + 128;
  return static_cast<std::uint8_t>(src + ((t + (t >> 8)) >> 8));
}

Bgra Blend(Bgra src, Bgra dst) {
  return Bgra{Over(src.b, dst.b, src.a), Over(src.g, dst.g, src.a), Over(src.r, dst.r, src.a), 255};
}

struct Areas {
  static constexpr ui::Rect kMin{1033, 98, 27, 27};
  static constexpr ui::Rect kClose{1073, 95, 39, 39};
  static constexpr ui::Rect kBar{523, 640, 556, 8};
  static constexpr ui::Rect kLabel{446, 637, 60, 18};
  static constexpr ui::Rect kView{524, 140, 589, 483};  // the portal view's place
  static bool Inside(const ui::Rect& r, int x, int y) {
    return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
  }
  // A point of the background picture away from every control, inside the region.
  static constexpr int kDragX = 300, kDragY = 470;
};

Image Crop(const Image& image, const ui::Rect& r) {
  Image out = Image::Make(r.width, r.height, false);
  for (int y = 0; y < r.height; ++y) {
    for (int x = 0; x < r.width; ++x) out.Set(x, y, image.At(r.x + x, r.y + y));
  }
  return out;
}

// A launcher copy in a temporary HOME, pointed at a local publisher (configuration, package,
// reports), started in the background on the test's own display.
class MainWindowRun : public test::LauncherTest {
 protected:
  MainWindowRun() : LauncherTest("window-home") {
    publisher_.SetConfig({.gamePath = publisher_.Url(test::Publisher::kPackagePath)});
    publisher_.Route("/portal", [](const HttpRequest&) {
      HttpResponse page = HttpServer::Text("<!doctype html><body style='margin:0;background:rgb(32,96,192)'></body>");
      page.headers.emplace_back("Content-Type", "text/html");
      return page;
    });
  }

  void SetUp() override {
    LauncherTest::SetUp();
    client_ = &Client();
  }

  void TearDown() override {
    // A launcher still running (a failed check) must not outlive the display it uses, nor a held
    // package the server.
    launcher_.reset();
    publisher_.OpenGate();
  }

  void StartWindowManager() { ASSERT_TRUE(x_.StartWindowManager()) << x_.error(); }

  void InstallGame() { test::WriteFile(Game("cvn.exe"), "the game"); }

  // The package to serve; with `held`, its transfer starts only at ReleasePackage.
  void ServePackage(HttpResponse response, bool held = false) {
    publisher_.ServePackage([response = std::move(response)](const HttpRequest&) { return response; });
    if (held) publisher_.ShutGate();
  }
  void ReleasePackage() { publisher_.OpenGate(); }

  // Starts the launcher on `x` and waits until its window is on the screen and has painted
  // itself (the toolkit takes input only from then on); gives its X id.
  unsigned long StartLauncher(const test::XServer& x, test::XClient& client) {
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", {{148, portal_}});
    test::ProcessOptions options = Options(exe, {{"DISPLAY", x.display()}});
    options.timeout = 180s;
    launcher_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{exe}, options);
    const auto window = client.WaitForWindow(test::kLauncherTitle);
    if (!window) return 0;
    EXPECT_TRUE(test::WaitUntil([&] { return test::Painted(client.Capture(*window)); }, 60s));
    return *window;
  }
  unsigned long StartLauncher() { return StartLauncher(x_, *client_); }

  bool WaitForRecord(const std::string& record, std::size_t count = 1) const {
    return test::WaitUntil(
        [&] {
          const auto log = Log();
          return static_cast<std::size_t>(std::count(log.begin(), log.end(), record)) >= count;
        },
        120s);
  }

  std::vector<std::string> Reports() const { return publisher_.ReportTypes(); }

  // Waits until the window has painted itself (the finished bar, or the empty one).
  Image ShotWhen(unsigned long window, const std::function<bool(const Image&)>& ready) {
    Image shot;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          shot = client_->Capture(window);
          return !shot.empty() && ready(shot);
        },
        60s));
    return shot;
  }

  test::XClient* client_ = nullptr;
  std::unique_ptr<test::ChildProcess> launcher_;
  // The portal address: the empty page, which is no document of the portal's, so that the
  // window's own tests get no "web_load" (the portal's tests load real pages).
  std::string portal_ = "about:blank";
};

// Where the test run keeps its pictures for people to look at.
std::string SaveArtefact(const std::string& name, const Image& image) {
  const std::string folder = std::string(CVN_BUILD_DIR) + "/artefacts";
  fsys::create_directories(folder);
  std::string png;
  EXPECT_TRUE(gfx::EncodePng(image, png));
  const std::string path = folder + "/" + name;
  test::WriteFile(path, png);
  std::cout << "screenshot: " << path << std::endl;
  return path;
}

TEST_F(MainWindowRun, GamePresentShowsTheFinishedWindowShapedByItsPicture) {
  InstallGame();
  portal_ = publisher_.Url("/portal") + " ";
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);

  // 1280 x 725, centred on the 1920 x 1080 screen, shaped exactly like the picture's alpha.
  EXPECT_EQ(client_->RootGeometry(window), (test::Geometry{320, 177, 1280, 725}));
  EXPECT_EQ(client_->Title(window), "Corvane");
  EXPECT_EQ(client_->IconSizes(window), (std::vector<std::pair<int, int>>{{64, 64}}));
  const test::Spans shape = client_->ShapeSpans(window);
  EXPECT_GT(shape.size(), 600u);
  EXPECT_TRUE(shape == RegionSpans()) << "the X server's shape differs from the region of PNG 155";
  const auto state = client_->NetWmState(window);
  EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE"), state.end());

  // What it shows: the picture over black, the faces blended over it, the full bar in its
  // border, the label's text, the portal page in the view's place.
  const Bgra page{192, 96, 32, 255};
  const Image shot =
      ShotWhen(window, [&](const Image& s) { return test::BarFill(s) == 554 && s.At(800, 400) == page; });
  const Image& background = Picture(155);
  const Image& minFace = Picture(131);
  const Image& closeFace = Picture(137);
  int wrongBackground = 0, wrongFaces = 0, inside = 0;
  for (int y = 0; y < 725; ++y) {
    for (const auto& [from, to] : shape.count(y) ? shape.at(y) : std::vector<std::pair<int, int>>{}) {
      for (int x = from; x < to; ++x) {
        ++inside;
        Bgra bg = background.At(x, y);
        bg.a = 255;  // premultiplied over black
        if (Areas::Inside(Areas::kMin, x, y)) {
          wrongFaces += shot.At(x, y) != Blend(minFace.At(x - 1033, y - 98), bg);
        } else if (Areas::Inside(Areas::kClose, x, y)) {
          wrongFaces += shot.At(x, y) != Blend(closeFace.At(x - 1073, y - 95), bg);
        } else if (!Areas::Inside(Areas::kBar, x, y) && !Areas::Inside(Areas::kLabel, x, y) &&
                   !Areas::Inside(Areas::kView, x, y)) {
          wrongBackground += shot.At(x, y) != bg;
        }
      }
    }
  }
  EXPECT_GT(inside, 600'000);
  EXPECT_EQ(wrongBackground, 0);
  EXPECT_EQ(wrongFaces, 0);
  const Bgra black{0, 0, 0, 255};
  for (int x = 523; x < 523 + 556; ++x) EXPECT_EQ(shot.At(x, 640), black) << "bar border at " << x;
  int textPixels = 0;
  for (int y = 637; y < 637 + 18; ++y) {
    for (int x = 446; x < 446 + 60; ++x) {
      Bgra bg = background.At(x, y);
      bg.a = 255;
      textPixels += shot.At(x, y) != bg;
    }
  }
  EXPECT_GT(textPixels, 20) << "no text in the status label";
  for (const auto& [px, py] : {std::pair{524, 140}, {1112, 140}, {524, 622}, {1112, 622}}) {
    EXPECT_EQ(shot.At(px, py), page) << px << "," << py;
  }

  // The screenshot for people: outside the shape transparent.
  Image artefact = Image::Make(1280, 725, true);
  for (const auto& [y, runs] : shape) {
    for (const auto& [from, to] : runs) {
      for (int x = from; x < to; ++x) artefact.Set(x, y, shot.At(x, y));
    }
  }
  SaveArtefact("main-window.png", artefact);

  // Copy-data messages from another program are logged and nothing else; another message type
  // is not one of them.
  client_->SendClientMessage(window, ui::kCopyDataAtom, {0, 7, 0, 0, 0});
  client_->SendClientMessage(window, "_CORVANE_SOMETHING_ELSE", {1, 2, 3, 4, 5});
  client_->SendClientMessage(window, ui::kCopyDataAtom, {static_cast<long>(window), 1, 12, 0, 0});
  ASSERT_TRUE(WaitForRecord("OnWnNotifygame ", 2));

  // The page's one document is reported.
  ASSERT_TRUE(test::WaitUntil([&] { return Reports().size() >= 2; }, 60s)) << testing::PrintToString(Reports());

  // The close button closes at once: the work is over.
  client_->Click(window, 1073 + 19, 95 + 19);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("download CURLcode"), std::string::npos) << "no worker runs";
  const auto log = Log();
  const auto end = std::find(log.begin(), log.end(), "cfg check end");
  ASSERT_NE(end, log.end());
  std::vector<std::string> after(end + 1, log.end());
  std::erase_if(after, [](const std::string& r) { return r.starts_with("Source:,wszPathLink:"); });
  EXPECT_EQ(after, (std::vector<std::string>{"OnWnNotifygame ", "OnWnNotifygame ", "close launch"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"launch_start", "web_load", "close launch"}));
}

// The placement on real screens of the two sizes around the window's: with no window manager
// the work area is the screen.
TEST_F(MainWindowRun, PlacementFollowsTheScreenOnEachAxis) {
  struct Case {
    int width, height;
    test::Geometry expected;
  } cases[] = {{1280, 725, {0, 0, 1280, 725}}, {1282, 727, {1, 1, 1280, 725}}};
  InstallGame();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    test::XServer screen({.width = c.width, .height = c.height});
    ASSERT_TRUE(screen.ok()) << screen.error();
    test::XClient client(screen.display());
    const unsigned long window = StartLauncher(screen, client);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(client.RootGeometry(window), c.expected);
    client.RequestClose(window);
    EXPECT_EQ(launcher_->Wait().exitCode, 0);
    launcher_.reset();
  }
}

// A package made by 7z from the sample tree, and the tree 7z itself extracts from it.
struct Package {
  std::string bytes;
  std::map<std::string, std::string> tree;
};

Package MakePackage(const test::TempDir& work) {
  test::MakeSampleTree(work / "src");
  test::SevenZip({"a", "-mx=1", work / "game.7z", "*"}, work / "src");
  test::SevenZip({"x", "-o" + (work / "ref"), work / "game.7z"}, work.path());
  return Package{test::ReadFile(work / "game.7z"), test::TreeOf(work / "ref")};
}

TEST_F(MainWindowRun, GameMissingDownloadsAndInstallsWhileTheWindowShowsProgress) {
  // The shipped pauses: the label's "正在安装..." is caught between the transfer and the end.
  pauses_ = test::kShippedPauses;
  test::TempDir work("window-pkg");
  const Package package = MakePackage(work);
  ASSERT_GT(package.bytes.size(), 400'000u);
  HttpResponse response;
  response.body = package.bytes;
  response.pieceSize = package.bytes.size() / 40;  // about three seconds in all
  response.pieceDelay = 75ms;
  ServePackage(response, true);

  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  const Image first = ShotWhen(window, [](const Image& s) { return s.At(524, 643) == kTrack; });
  const Image downloading = Crop(first, Areas::kLabel);
  ReleasePackage();

  // The bar moves while the package arrives: several widths between empty and full.
  std::set<int> widths;
  const Image installing = [&] {
    Image label;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          const Image shot = client_->Capture(window);
          if (shot.empty()) return false;
          widths.insert(test::BarFill(shot));
          label = Crop(shot, Areas::kLabel);
          return label.pixels != downloading.pixels;  // the label's text has changed
        },
        120s));
    return label;
  }();
  std::vector<int> partial;
  for (int w : widths) {
    if (w > 0 && w < 554) partial.push_back(w);
  }
  EXPECT_GE(partial.size(), 2u) << testing::PrintToString(widths);

  // "正在安装..." stays at least two seconds after the extraction, then "下载完成".
  ASSERT_TRUE(WaitForRecord("7z decode end2"));
  Image done;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const Image shot = client_->Capture(window);
        if (shot.empty()) return false;
        done = Crop(shot, Areas::kLabel);
        return done.pixels != installing.pixels && test::BarFill(shot) == 554;
      },
      60s));
  EXPECT_NE(done.pixels, downloading.pixels);
  EXPECT_TRUE(test::TreeOf(home_ / "Games/vexa/game") == package.tree);

  // The work is over: the close button closes.
  client_->Click(window, 1073 + 19, 95 + 19);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("download CURLcode:0\n"), std::string::npos) << r.out;
  auto log = Log();
  EXPECT_GE(std::count_if(log.begin(), log.end(), test::IsProgressRecord), 3);
  std::erase_if(log, test::IsProgressRecord);
  const auto start = std::find(log.begin(), log.end(), "download start");
  ASSERT_NE(start, log.end());
  EXPECT_EQ(std::vector<std::string>(start, log.end()),
            (std::vector<std::string>{"download start", "download end", "7z decode start",
                                      " packageName:./cvn/game.7z, path:C:\\Games\\vexa\\game", "7z decode end",
                                      "7z decode end2", "close launch"}));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"launch_start", "download_start", "download_end", "decode_start",
                                                 "decode_end", "close launch"}));
}

// While the package still arrives: the close button warns every time (and the warning leaves
// the window working), Enter does nothing, Escape ends the launcher at once and cleanly, with
// the worker and the poller in the middle of their work.
TEST_F(MainWindowRun, WhileInstallingCloseWarnsEnterDoesNothingAndEscapeEndsCleanly) {
  HttpResponse response;
  response.body = test::RandomBytes(24 << 20, 3);  // would take more than a minute
  response.pieceSize = 16 * 1024;
  response.pieceDelay = 50ms;
  ServePackage(response);
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForRecord("download start"));
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const auto log = Log();
        return std::any_of(log.begin(), log.end(), test::IsProgressRecord);
      },
      120s))
      << "the poller never saw the download";

  const auto waitForBox = [&] { return client_->WaitForWindow("提示", 60s); };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("close click " + std::to_string(i + 1));
    client_->Click(window, 1073 + 19, 95 + 19);
    const auto box = waitForBox();
    ASSERT_TRUE(box);
    EXPECT_TRUE(client_->IsShown(window));
    if (i == 0) {
      // The box leaves the window alive: it can be dragged, and it paints at its new place.
      const test::Geometry before = client_->RootGeometry(window);
      EXPECT_TRUE(client_->Drag(window, Areas::kDragX, Areas::kDragY, -40, -30));
      EXPECT_EQ(client_->RootGeometry(window), (test::Geometry{before.x - 40, before.y - 30, 1280, 725}));
    }
    client_->RequestClose(*box);
    EXPECT_TRUE(test::WaitUntil([&] { return !client_->FindWindow("提示"); }, 60s));
  }

  // Enter does nothing: a copy-data message sent after it is handled after it, and the window
  // is still there then.
  client_->SetFocus(window);
  client_->Key("Return");
  client_->SendClientMessage(window, ui::kCopyDataAtom, {0, 0, 0, 0, 0});
  ASSERT_TRUE(WaitForRecord("OnWnNotifygame "));
  EXPECT_TRUE(client_->IsShown(window));
  EXPECT_TRUE(launcher_->Running());

  // Escape ends it at once, even with a warning box open.
  client_->Click(window, 1073 + 19, 95 + 19);
  ASSERT_TRUE(waitForBox());
  client_->SetFocus(window);
  client_->Key("Escape");
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_FALSE(client_->FindWindow("提示"));
  auto log = Log();
  std::erase_if(log, test::IsProgressRecord);  // the poller may still have logged while the shutdown ran
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "close launch");
  EXPECT_EQ(std::count(log.begin(), log.end(), "download end"), 0) << "the download was still running";
  EXPECT_EQ(Reports(), (std::vector<std::string>{"launch_start", "download_start", "close launch"}));
}

// Under a window manager: keep-above is a state it keeps, dragging by the background moves the
// window (presses on the controls do not), and the minimize button iconifies it.
TEST_F(MainWindowRun, UnderAWindowManagerItStaysAboveDragsAndMinimises) {
  StartWindowManager();
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const auto state = client_->NetWmState(window);
        return std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end();
      },
      60s));
  EXPECT_EQ(client_->WmState(window), 1);

  const test::Geometry before = client_->RootGeometry(window);
  EXPECT_EQ(before, (test::Geometry{320, 177, 1280, 725}));
  ASSERT_TRUE(client_->Drag(window, Areas::kDragX, Areas::kDragY, 100, 50));
  EXPECT_EQ(client_->RootGeometry(window), (test::Geometry{before.x + 100, before.y + 50, 1280, 725}));

  // A press on the progress bar is the bar's: the window does not follow.
  EXPECT_FALSE(client_->Drag(window, 600, 643, 30, 30, 2s));
  EXPECT_EQ(client_->RootGeometry(window), (test::Geometry{before.x + 100, before.y + 50, 1280, 725}));

  client_->Click(window, 1033 + 13, 98 + 13);
  EXPECT_TRUE(test::WaitUntil([&] { return client_->WmState(window) == 3; }, 60s)) << "not iconic";
  EXPECT_TRUE(launcher_->Running());
  client_->RequestClose(window);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
}  // namespace cvn
