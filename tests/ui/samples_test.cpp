/*
 * Runs renderSamples against a temporary folder and checks the six SVG files it leaves: names,
 * permissions, content and size. One test hands them to xmllint and rsvg-convert and compares the
 * picture size with that of the scene. The tests at the end look at the views, the SVG and the
 * built-in brand without writing files. Times are relative to kNow, so texts such as 9:41 come out
 * the same on each run.
 */
#include "ui/samples.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "records/brand.h"
#include "ui/scenes.h"

namespace tendra {
namespace {

namespace fs = std::filesystem;

const Time kNow = Time{} + std::chrono::milliseconds(1'765'000'000'000);

const std::vector<std::string> kFiles = {"velto-1-starting.svg", "velto-2-code.svg",  "velto-3-consent.svg",
                                         "velto-4-connected.svg", "velto-5-ended.svg", "velto-6-problem.svg"};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// directory_iterator gives no fixed order, hence the sort; the result can then be compared with
// kFiles directly.
std::vector<std::string> listFolder(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Width and height from a PNG's header chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // Reads four bytes, most significant first. The step through uint8_t matters where char is
  // signed: a byte of 0x80 or more would be widened with its sign and spoil the higher bits. The
  // bytes 00 00 02 14 give 532.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The length is tested first, as compare throws when its start lies past the end and be32 needs
  // bytes up to 23. IHDR is the first chunk of a PNG: its type stands at 12, the width at 16 and
  // the height at 20.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  return {be32(16), be32(20)};
}

// Returns the status of std::system, 0 on success. A tool that isn't installed gives a nonzero
// status, so the test fails instead of being skipped.
int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// Gives the permission bits without the file type, or 0 when stat fails, which matches none of the
// modes expected here.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class SamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tendra-samples-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in tmpl, so root is taken from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    // The umask belongs to the whole process. Under 022 a folder requested as 0777 comes out as
    // 0755 and a file requested as 0666 as 0644, whatever mask the tests were started with.
    oldMask = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  mode_t oldMask = 0;
};

TEST_F(SamplesTest, WritesSixFilesIntoANewNestedFolder) {
  const fs::path dir = root / "a" / "b";
  ASSERT_EQ(renderSamples(dir.string(), kNow), 0);
  EXPECT_EQ(listFolder(dir), kFiles);
  EXPECT_EQ(modeOf(root / "a"), 0755u);
  EXPECT_EQ(modeOf(dir), 0755u);
  for (const std::string& f : kFiles) EXPECT_EQ(modeOf(dir / f), 0644u) << f;

  EXPECT_THAT(readFile(dir / "velto-2-code.svg"), ::testing::HasSubstr("Code expires in 9:41 · "));
  EXPECT_THAT(readFile(dir / "velto-2-code.svg"), ::testing::HasSubstr(">123 456 789<"));
  EXPECT_THAT(readFile(dir / "velto-4-connected.svg"), ::testing::HasSubstr(" · Dana · 04:12<"));
  EXPECT_THAT(readFile(dir / "velto-3-consent.svg"), ::testing::HasSubstr("data:image/png;base64,iVBORw0KGgo"));
}

TEST_F(SamplesTest, EverySampleIsWellFormedAndRendersAtItsSceneSize) {
  ASSERT_EQ(renderSamples(root.string(), kNow), 0);
  const Brand brand = BuiltinBrand();
  for (const auto& [key, view] : sampleViews(kNow)) {
    const fs::path svg = root / ("velto-" + key + ".svg");
    const fs::path png = root / ("velto-" + key + ".png");
    SCOPED_TRACE(key);
    EXPECT_EQ(run("xmllint --noout '" + svg.string() + "'"), 0);
    ASSERT_EQ(run("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'"), 0);
    // The same view and time build the scene again, so its W and H are the size the file must
    // have.
    const PanelScene scene = view.Screen == "connected" ? BarScene(view, brand, kNow, {})
                                                        : MainScene(view, brand, kNow, {});
    EXPECT_EQ(pngSize(readFile(png)),
              std::make_pair(static_cast<uint32_t>(scene.W), static_cast<uint32_t>(scene.H)));
  }
}

TEST_F(SamplesTest, ReplacesExistingFiles) {
  // The temporary stream closes at the end of the statement, so the old content is written before
  // renderSamples runs.
  std::ofstream(root / "velto-2-code.svg") << "stale";
  ASSERT_EQ(renderSamples(root.string(), kNow), 0);
  EXPECT_THAT(readFile(root / "velto-2-code.svg"), ::testing::StartsWith("<svg xmlns="));
}

TEST_F(SamplesTest, FailuresReturnOne) {
  std::ofstream(root / "plain-file") << "x";
  struct Case {
    const char* name;
    fs::path dir;
  };
  const Case cases[] = {
      {"folder is a file", root / "plain-file"},
      {"parent is a file", root / "plain-file" / "sub"},
      {"empty name", fs::path()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderSamples(c.dir.string(), kNow), 1) << c.name;
  }
  // The failed calls must not leave anything behind in the folder.
  EXPECT_EQ(listFolder(root), std::vector<std::string>{"plain-file"});

  // A sample's file name taken by a folder: writing fails.
  fs::create_directory(root / "velto-3-consent.svg");
  EXPECT_EQ(renderSamples(root.string(), kNow), 1);
}

TEST(SampleViewsTest, ScreensAndTimes) {
  const auto views = sampleViews(kNow);
  std::vector<std::string> keys;
  for (const auto& [key, view] : views) keys.push_back(key + "=" + view.Screen);
  EXPECT_THAT(keys, ::testing::ElementsAre("1-starting=starting", "2-code=code", "3-consent=consent",
                                           "4-connected=connected", "5-ended=ended", "6-problem=problem"));
  EXPECT_EQ(views.at("2-code").ExpiresAt - kNow, 581s);
  EXPECT_EQ(kNow - views.at("4-connected").Since, 252s);
  EXPECT_EQ(views.at("6-problem").Message,
            "We can't reach Velto Networks right now. Check your internet connection; we'll keep trying.");
  EXPECT_EQ(views.at("5-ended").Message, "Your technician ended the session. Thanks for choosing Velto Networks.");
  EXPECT_EQ(views.at("1-starting").Title, "");
}

TEST(ViewSVGTest, BarForConnectedMainWindowOtherwise) {
  const Brand brand = BuiltinBrand();
  View v;
  v.Screen = "connected";
  v.Viewer = "Dana";
  v.Since = kNow - 252s;
  Result<std::string> bar = ViewSVG(brand, v, kNow);
  ASSERT_TRUE(bar.ok());
  EXPECT_THAT(*bar, ::testing::HasSubstr("height=\"72\""));
  EXPECT_THAT(*bar, ::testing::HasSubstr(">End session<"));

  // The same view with another screen: the viewer and start time left in it don't bring the bar
  // back.
  v.Screen = "ended";
  v.Title = "Session ended";
  Result<std::string> main = ViewSVG(brand, v, kNow);
  ASSERT_TRUE(main.ok());
  EXPECT_THAT(*main, ::testing::HasSubstr("width=\"532\""));
  EXPECT_THAT(*main, ::testing::HasSubstr(">This window closes by itself.<"));
}

TEST(BuiltinBrandTest, EmbeddedLogoIsTheSquarePNG) {
  const Brand b = BuiltinBrand();
  // The embedded logo is the committed PNG: square, as LogoW and LogoH say.
  const std::string png(b.Logo.begin(), b.Logo.end());
  const auto [w, h] = pngSize(png);
  // pngSize gives 0 for data that is no PNG, so the lower bound catches that as well; two zeros
  // would pass the equality.
  EXPECT_GE(w, 112u);
  EXPECT_EQ(w, h);
  EXPECT_EQ(b.LogoW, b.LogoH);
}

}  // namespace
}  // namespace tendra
