#include "desktop/synthetic_picture.h"

#include <gtest/gtest.h>

#include "video/picture.h"
#include "video/stamp.h"

namespace tendra {
namespace {

std::array<uint8_t, 4> pixel(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.View().Row(y) + static_cast<ptrdiff_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(SyntheticPicture, CursorFollowsTheRegions) {
  struct Case {
    double x, y;
    const char* want;
  };
  const Case cases[] = {
      {0.0, 0.0, "default"},
      {0.3, 0.74, "text"},
      {0.10, 0.70, "text"},     // the corner belongs to the field
      {0.50, 0.74, "default"},  // the right edge does not
      {0.7, 0.74, "pointer"},
      {0.7, 0.78, "default"},
      {1.0, 1.0, "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(SyntheticCursorAt(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST(SyntheticPicture, MovesWithTimeAndHoldsStillWithout) {
  SyntheticPainter painter;
  SyntheticScene scene{320, 200, std::chrono::milliseconds(0), std::nullopt, std::nullopt};
  uint32_t start = Fingerprint(painter.Paint(scene));
  EXPECT_EQ(Fingerprint(painter.Paint(scene)), start);

  // One frame at 60 per second later the block has moved.
  scene.Elapsed = std::chrono::milliseconds(17);
  uint32_t later = Fingerprint(painter.Paint(scene));
  EXPECT_NE(later, start);

  // Painting is a function of the scene, not of the painter's history.
  scene.Elapsed = std::chrono::milliseconds(0);
  EXPECT_EQ(Fingerprint(painter.Paint(scene)), start);
}

TEST(SyntheticPicture, DrawsTheRegionsAndThePointer) {
  SyntheticPainter painter;
  SyntheticScene scene{400, 300, std::chrono::seconds(0), PointerAt{0.25, 0.25}, std::nullopt};
  const RGBAImage& img = painter.Paint(scene);
  ASSERT_EQ(img.Width(), 400);
  ASSERT_EQ(img.Height(), 300);
  EXPECT_EQ(pixel(img, 120, 222), (std::array<uint8_t, 4>{250, 250, 250, 255}));  // text field
  EXPECT_EQ(pixel(img, 280, 222), (std::array<uint8_t, 4>{40, 110, 220, 255}));   // button
  // The cross's centre is black; without a pointer the same spot is not.
  EXPECT_EQ(pixel(img, 100, 75), (std::array<uint8_t, 4>{0, 0, 0, 255}));
  scene.Pointer.reset();
  EXPECT_NE(pixel(painter.Paint(scene), 100, 75), (std::array<uint8_t, 4>{0, 0, 0, 255}));
}

TEST(SyntheticPicture, ResizesAndSurvivesTinyPictures) {
  SyntheticPainter painter;
  struct Case {
    int w, h;
  };
  const Case cases[] = {{64, 48}, {1, 1}, {3, 1}, {1, 3}, {64, 48}};
  for (const auto& c : cases) {
    SyntheticScene scene{c.w, c.h, std::chrono::seconds(7), PointerAt{1.0, 1.0}, std::nullopt};
    const RGBAImage& img = painter.Paint(scene);
    EXPECT_EQ(img.Width(), c.w);
    EXPECT_EQ(img.Height(), c.h);
    EXPECT_EQ(pixel(img, c.w - 1, c.h - 1)[3], 255);
  }
}

TEST(SyntheticPicture, StampIsPaintedOverThePointer) {
  SyntheticPainter painter;
  const uint64_t ms = 1'765'800'123'456;
  // The pointer's cross in the top-left corner lies across the stamp's band.
  SyntheticScene scene{1280, 720, std::chrono::seconds(3), PointerAt{0.0, 0.0}, ms};
  EXPECT_EQ(ReadStamp(painter.Paint(scene)), ms);
  scene.StampMs.reset();
  EXPECT_EQ(ReadStamp(painter.Paint(scene)), std::nullopt) << "no stamp unless asked for";
}

}  // namespace
}  // namespace tendra
