// The painted controls: the PNG loader's premultiplication and failure values, the progress
// bar's range rules and pixels, the image button's face blending and its clicks on screen.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "app/controls/PicButton.h"
#include "app/controls/PngLoader.h"
#include "app/controls/Progress.h"
#include "platform/display/canvas.h"
#include "platform/display/ui.h"
#include "platform/display/widget.h"
#include "platform/image.h"
#include "platform/resources.h"
#include "support/fixtures.h"
#include "support/test_host_window.h"
#include "support/x_server.h"

namespace cvn {
namespace {

using gfx::Bgra;
using gfx::Image;
using gfx::Rgb;

Bgra Opaque(Rgb c) { return Bgra{c.b, c.g, c.r, 255}; }

// A PNG of one row holding `pixels` (straight colour), with or without an alpha channel.
std::string RowPng(const std::vector<Bgra>& pixels, bool alpha) {
  Image image = Image::Make(static_cast<int>(pixels.size()), 1, alpha);
  for (int x = 0; x < image.width; ++x) image.Set(x, 0, pixels[static_cast<std::size_t>(x)]);
  std::string png;
  EXPECT_TRUE(gfx::EncodePng(image, png));
  return png;
}

// Points the module's resources at a small file carrying the given PNG resources.
class PngResources : public testing::Test {
 protected:
  void Install(const std::map<int, std::string>& pngs) {
    const std::string file = dir_ / "module";
    test::WriteFile(file, "not a program, only a host for resources");
    res::Bundle bundle;
    for (const auto& [id, bytes] : pngs) bundle.Set("PNG", static_cast<std::uint32_t>(id), bytes);
    bundle.Set("STRING", 7, "a resource of another type");
    std::string error;
    ASSERT_TRUE(bundle.WriteTo(file, error)) << error;
    res::UseModuleFile(file);
  }
  void TearDown() override { res::UseModuleFile(""); }

  test::TempDir dir_{"controls"};
};

TEST_F(PngResources, AlphaPicturesArePremultipliedWithTruncatingIntegerArithmetic) {
  struct Case {
    Bgra straight;
    Bgra expected;
  } cases[] = {
      {{255, 255, 255, 0}, {0, 0, 0, 0}},            // alpha 0: all colour gone
      {{10, 128, 200, 255}, {10, 128, 200, 255}},    // alpha 255: unchanged
      {{255, 255, 255, 128}, {128, 128, 128, 128}},  // 255 * 128 / 255
      {{200, 200, 200, 100}, {78, 78, 78, 100}},     // 78.43
      {{200, 200, 200, 200}, {156, 156, 156, 200}},  // 156.86: truncated, not rounded to 157
      {{100, 100, 100, 130}, {50, 50, 50, 130}},     // 50.98: truncated, not rounded to 51
      {{200, 255, 10, 100}, {78, 100, 3, 100}},      // each channel on its own: blue, green, red
      {{1, 254, 0, 254}, {0, 253, 0, 254}},
  };
  std::vector<Bgra> row;
  for (const Case& c : cases) row.push_back(c.straight);
  Install({{131, RowPng(row, true)}});

  Image image;
  ASSERT_TRUE(LoadPngResource(image, 131));
  ASSERT_EQ(image.width, static_cast<int>(row.size()));
  EXPECT_EQ(image.height, 1);
  EXPECT_EQ(image.stride, image.width * 4);
  EXPECT_TRUE(image.hasAlpha);
  for (int x = 0; x < image.width; ++x) {
    const Case& c = cases[x];
    const Bgra got = image.At(x, 0);
    EXPECT_EQ(got, c.expected) << "pixel " << x << ": got " << int(got.b) << "," << int(got.g) << "," << int(got.r)
                               << "," << int(got.a);
  }
}

TEST_F(PngResources, PictureWithoutAlphaStaysUnpremultipliedAndIsDrawnOpaque) {
  const std::vector<Bgra> row = {{50, 100, 200, 255}, {0, 0, 255, 255}, {7, 8, 9, 255}};
  Install({{137, RowPng(row, false)}});

  Image face;
  ASSERT_TRUE(LoadPngResource(face, 137));
  EXPECT_FALSE(face.hasAlpha);
  ASSERT_EQ(face.width, 3);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(face.At(x, 0), row[static_cast<std::size_t>(x)]);

  // Drawn opaque: its colour replaces the background exactly, and its alpha bytes play no part
  // (a picture without alpha is not blended even when those bytes say transparent).
  for (int x = 0; x < 3; ++x) {
    Bgra p = face.At(x, 0);
    p.a = 0;
    face.Set(x, 0, p);
  }
  Image target = Image::Make(4, 1, true);
  ASSERT_TRUE(gfx::PaintOffscreen(target, [&](gfx::Canvas& c) {
    c.FillRect(0, 0, 4, 1, Rgb{1, 2, 3});
    c.DrawImage(face, 0, 0);
  }));
  for (int x = 0; x < 3; ++x) {
    Bgra want = row[static_cast<std::size_t>(x)];
    want.a = 255;
    EXPECT_EQ(target.At(x, 0), want) << "pixel " << x;
  }
  EXPECT_EQ(target.At(3, 0), Opaque(Rgb{1, 2, 3}));
}

TEST_F(PngResources, MissingResourceIsFalseUndecodableDataIsTrueBothLeaveTheImageEmpty) {
  const std::string good = RowPng({{1, 2, 3, 4}, {5, 6, 7, 8}}, true);
  Install({{131, "this is not a PNG"},
           {137, good.substr(0, good.size() / 2)},  // cut short
           {140, ""},
           {155, good}});
  struct Case {
    int id;
    bool result;
  } cases[] = {{131, true}, {137, true}, {140, true}, {160, false}, {-1, false}};
  for (const Case& c : cases) {
    Image image;
    ASSERT_TRUE(LoadPngResource(image, 155));
    ASSERT_FALSE(image.empty());
    EXPECT_EQ(LoadPngResource(image, c.id), c.result) << "id " << c.id;
    EXPECT_TRUE(image.empty()) << "id " << c.id;  // what it held before is gone too
    EXPECT_EQ(image.width, 0);
    EXPECT_TRUE(image.pixels.empty());
  }
}

// A picture decoded ahead on its own thread is the one LoadPngResource makes in place, an
// undecodable or missing one included; it is taken once, and a later load decodes again.
TEST_F(PngResources, APictureDecodedAheadIsTheOneLoadedInPlace) {
  const std::string good = RowPng({{1, 2, 3, 4}, {200, 100, 50, 128}}, true);
  Install({{131, "this is not a PNG"}, {155, good}});
  for (const int id : {155, 131, 160}) {
    Image inPlace;
    const bool loaded = LoadPngResource(inPlace, id);
    LoadPngResourceAhead(id);
    LoadPngResourceAhead(id);  // asked twice: one picture
    Image ahead;
    EXPECT_EQ(LoadPngResource(ahead, id), loaded) << id;
    EXPECT_EQ(ahead.width, inPlace.width) << id;
    EXPECT_EQ(ahead.hasAlpha, inPlace.hasAlpha) << id;
    EXPECT_EQ(ahead.pixels, inPlace.pixels) << id;
    Image again;
    EXPECT_EQ(LoadPngResource(again, id), loaded) << id;
    EXPECT_EQ(again.pixels, inPlace.pixels) << id;
  }
}

TEST_F(PngResources, ShippedFacesAndBackgroundLoadAsPremultipliedImages) {
  res::UseModuleFile(test::LauncherPath());
  struct Case {
    int id, width, height;
  } cases[] = {{131, 27, 27}, {137, 39, 39}, {155, 1280, 725}};
  for (const Case& c : cases) {
    Image image;
    ASSERT_TRUE(LoadPngResource(image, c.id)) << c.id;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_TRUE(image.hasAlpha);
    Image straight;
    ASSERT_TRUE(gfx::DecodePng(*res::FindResource("PNG", static_cast<std::uint32_t>(c.id)), straight));
    int mismatches = 0;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const Bgra s = straight.At(x, y);
        const Bgra want{static_cast<std::uint8_t>(s.b * s.a / 255), static_cast<std::uint8_t>(s.g * s.a / 255),
                        static_cast<std::uint8_t>(s.r * s.a / 255), s.a};
        mismatches += image.At(x, y) == want ? 0 : 1;
      }
    }
    EXPECT_EQ(mismatches, 0) << c.id;
  }
}

TEST(ProgressRange, StandardControlRules) {
  CProgress bar;
  EXPECT_EQ(bar.GetRange(), (std::pair<int, int>{0, 100}));
  EXPECT_EQ(bar.GetPos(), 0);

  EXPECT_EQ(bar.SetPos(50), 0);  // gives the previous position
  EXPECT_EQ(bar.SetPos(150), 50);
  EXPECT_EQ(bar.GetPos(), 100);  // kept within the range
  bar.SetPos(-5);
  EXPECT_EQ(bar.GetPos(), 0);

  // The 16-bit message carries two unsigned words: 60000 is not a negative short.
  bar.SetRange(0, 60000);
  EXPECT_EQ(bar.GetRange(), (std::pair<int, int>{0, 60000}));
  EXPECT_EQ(bar.SetPos(59000), 0);
  EXPECT_EQ(bar.GetPos(), 59000);

  // A new range pulls the position inside it.
  bar.SetRange32(0, 50);
  EXPECT_EQ(bar.GetPos(), 50);
  bar.SetRange32(350, 900);
  EXPECT_EQ(bar.GetPos(), 350);
  // The 32-bit message takes limits beyond a word.
  bar.SetRange32(-70000, 3000000);
  EXPECT_EQ(bar.GetRange(), (std::pair<int, int>{-70000, 3000000}));
  EXPECT_EQ(bar.SetPos(2999999), 350);
  EXPECT_EQ(bar.GetPos(), 2999999);
}

// The bar painted on an offscreen client area of the main window's size (554 x 6).
Image PaintBar(int lower, int upper, int pos, int width = 554, int height = 6) {
  CProgress bar;
  bar.SetRange32(lower, upper);
  bar.SetPos(pos);
  Image client = Image::Make(width, height, true);
  EXPECT_TRUE(gfx::PaintOffscreen(client, [&](gfx::Canvas& c) { bar.Paint(c); }));
  return client;
}

TEST(ProgressPaint, FillEndsAtPosTimesWidthOverSpanTruncatedTrackAfterIt) {
  const Bgra track = Opaque(CProgress::kTrackColour);
  const Bgra fill = Opaque(CProgress::kFillColour);
  EXPECT_EQ(track, (Bgra{218, 126, 27, 255}));
  EXPECT_EQ(fill, (Bgra{249, 206, 138, 255}));
  struct Case {
    int lower, upper, pos;
    int fillColumns;  // columns 0 .. fillColumns - 1 show the fill
  } cases[] = {
      {0, 100, 50, 277},                                       // columns 0 to 276
      {0, 100, 1, 5},                                          // 5.54 truncated
      {0, 100, 100, 554},   {0, 100, 0, 0},                    // position at the lower limit 0: only the track
      {350, 900, 900, 554},                                    // 906 wide: clipped at the right edge
      {350, 900, 550, 554},                                    // the lower limit is not subtracted: full from 550 on
      {350, 900, 549, 552},                                    // 552.99
      {350, 900, 350, 352},                                    // even the lowest position shows fill
      {5, 5, 5, 0},                                            // upper equal to lower: only the track
      {0, 0, 0, 0},         {INT_MIN, INT_MAX, INT_MAX, 276},  // the span does not overflow: 276.99
      {100, 0, 50, 0},                                         // reversed range: negative width, nothing filled
  };
  for (const Case& c : cases) {
    const Image client = PaintBar(c.lower, c.upper, c.pos);
    int wrong = 0, firstWrong = -1;
    for (int y = 0; y < client.height; ++y) {
      for (int x = 0; x < client.width; ++x) {
        if (client.At(x, y) != (x < c.fillColumns ? fill : track)) {
          ++wrong;
          if (firstWrong < 0) firstWrong = x;
        }
      }
    }
    EXPECT_EQ(wrong, 0) << c.lower << ".." << c.upper << " at " << c.pos << ": first wrong column " << firstWrong;
  }
}

TEST(ProgressPaint, WorksOnAnyClientWidth) {
  const Image narrow = PaintBar(0, 100, 50, 3, 1);  // 1.5 -> 1 column
  EXPECT_EQ(narrow.At(0, 0), Opaque(CProgress::kFillColour));
  EXPECT_EQ(narrow.At(1, 0), Opaque(CProgress::kTrackColour));
}

// Half-transparent face pixel over a known background. The face is straight (r 255, g 0,
// b 100, a 128) in the file; the loader makes it (128, 0, 50, 128). Blending is premultiplied
// source-over with pixman's rounding, dst' = src + round(dst * (255 - a) / 255), which is what
// the drawing code guarantees; over the background (50, 100, 200):
//   red   128 + round( 50 * 127 / 255) = 128 + round(24.90) = 153
//   green   0 + round(100 * 127 / 255) =   0 + round(49.80) =  50
//   blue   50 + round(200 * 127 / 255) =  50 + round(99.61) = 150
// (truncation would give 152, 49, 149).
constexpr Rgb kBackground{50, 100, 200};
constexpr Bgra kBlended{150, 50, 153, 255};

TEST_F(PngResources, FaceIsBlendedOverWhatLiesBeneathAtItsOwnSize) {
  Install({{131, RowPng({{100, 0, 255, 128}, {9, 9, 9, 0}, {1, 2, 3, 255}}, true)}});
  CPicButton button;
  ASSERT_TRUE(LoadPngResource(button.m_image, 131));
  EXPECT_EQ(button.m_image.At(0, 0), (Bgra{50, 0, 128, 128}));

  Image target = Image::Make(5, 2, true);
  ASSERT_TRUE(gfx::PaintOffscreen(target, [&](gfx::Canvas& c) {
    c.FillRect(0, 0, 5, 2, kBackground);
    button.OnEraseBkgnd(c);
  }));
  EXPECT_EQ(target.At(0, 0), kBlended);
  EXPECT_EQ(target.At(1, 0), Opaque(kBackground));                              // transparent: the background shows
  EXPECT_EQ(target.At(2, 0), (Bgra{1, 2, 3, 255}));                             // opaque: the face replaces it
  for (int x = 3; x < 5; ++x) EXPECT_EQ(target.At(x, 0), Opaque(kBackground));  // beyond the face
  for (int x = 0; x < 5; ++x) EXPECT_EQ(target.At(x, 1), Opaque(kBackground));

  // No face yet: nothing painted.
  CPicButton empty;
  Image untouched = Image::Make(2, 2, true);
  ASSERT_TRUE(gfx::PaintOffscreen(untouched, [&](gfx::Canvas& c) {
    c.FillRect(0, 0, 2, 2, kBackground);
    empty.OnEraseBkgnd(c);
  }));
  EXPECT_EQ(untouched.At(1, 1), Opaque(kBackground));
}

// On screen, on the test's own X display: the same pixels, a synchronous repaint, and clicks.
class OnScreen : public PngResources {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::OwnDisplay().ok()) << test::OwnDisplay().error();
    ASSERT_TRUE(ui::Init());
  }
};

TEST_F(OnScreen, ProgressPaintHandlerRepaintsBeforeReturning) {
  test::TestHostWindow host(600, 40, kBackground);
  CProgress bar;
  bar.Create();
  bar.widget()->Move(20, 10, 556, 8);
  ASSERT_TRUE(host.Put(*bar.widget()));
  bar.widget()->Show(true);
  ASSERT_TRUE(host.ShowAndWait(10000));
  ASSERT_TRUE(ui::PumpUntil([&] { return host.Capture().At(21, 11) == Opaque(CProgress::kTrackColour); }, 10000));

  bar.SetPos(50);
  bar.OnPaint();  // no main loop runs between this and the read-back
  const Image shot = host.Capture();
  ASSERT_FALSE(shot.empty());
  const Bgra black{0, 0, 0, 255};
  // The 1-pixel border around the 554 x 6 client area, which starts at (21, 11).
  for (int x = 20; x < 576; ++x) {
    EXPECT_EQ(shot.At(x, 10), black) << x;
    EXPECT_EQ(shot.At(x, 17), black) << x;
  }
  for (int y = 10; y < 18; ++y) {
    EXPECT_EQ(shot.At(20, y), black);
    EXPECT_EQ(shot.At(575, y), black);
  }
  for (int y = 11; y < 17; ++y) {
    EXPECT_EQ(shot.At(21, y), Opaque(CProgress::kFillColour));
    EXPECT_EQ(shot.At(21 + 276, y), Opaque(CProgress::kFillColour));
    EXPECT_EQ(shot.At(21 + 277, y), Opaque(CProgress::kTrackColour));
    EXPECT_EQ(shot.At(21 + 553, y), Opaque(CProgress::kTrackColour));
  }
  EXPECT_EQ(shot.At(19, 12), Opaque(kBackground));
  EXPECT_EQ(shot.At(576, 12), Opaque(kBackground));
}

TEST_F(OnScreen, ButtonFaceBlendsOverTheWindowAndClicksAnywhereInItsRectangle) {
  // A 39 x 39 face: transparent everywhere except a half-transparent pixel at (0, 0).
  Image straight = Image::Make(39, 39, true);
  straight.Set(0, 0, Bgra{100, 0, 255, 128});
  std::string png;
  ASSERT_TRUE(gfx::EncodePng(straight, png));
  Install({{137, png}});

  test::TestHostWindow host(200, 100, kBackground);
  CPicButton button;
  button.Create();
  ASSERT_TRUE(LoadPngResource(button.m_image, 137));
  int clicks = 0;
  button.SetOnClicked([&] { ++clicks; });
  button.widget()->Move(100, 30, 39, 39);
  ASSERT_TRUE(host.Put(*button.widget()));
  button.widget()->Show(true);
  ASSERT_TRUE(host.ShowAndWait(10000));

  ASSERT_TRUE(ui::PumpUntil([&] { return host.Capture().At(100, 30) == kBlended; }, 10000))
      << "face pixel never showed the blended colour";
  EXPECT_EQ(host.Capture().At(101, 30), Opaque(kBackground));

  // A transparent pixel of the face is still the button.
  host.Click(120, 50);
  EXPECT_TRUE(ui::PumpUntil([&] { return clicks == 1; }, 10000));
  host.Click(138, 68);  // bottom-right corner pixel
  EXPECT_TRUE(ui::PumpUntil([&] { return clicks == 2; }, 10000));
  // Just outside the rectangle: no click.
  host.Click(139, 50);
  host.Click(99, 30);
  ui::PumpUntil([] { return false; }, 300);
  EXPECT_EQ(clicks, 2);
}

}  // namespace
}  // namespace cvn
