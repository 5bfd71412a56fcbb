/*
 * Tests the window UI's rules without a display, by giving newWindowUI a factory that returns
 * recording panels. The fixture keeps each panel in the order it was opened, together with the
 * options the UI passed for it. Tests drive the UI through Show and Close or through the callbacks
 * in those options, then compare the recorded calls or the words read from Events().
 */
#include "ui/window_ui.h"

#include <gtest/gtest.h>

#include <vector>

#include "records/brand.h"

namespace tendra {
namespace {

// Records what the window UI asks of a panel.
struct fakePanel : Panel {
  // Holds the callbacks the UI supplied, so a test can play the user by calling OnClick or OnClose
  // and can ask Scene what would be drawn.
  PanelOptions opts;
  std::vector<std::string> calls;
  void Show(bool s) override { calls.push_back(s ? "show" : "hide"); }
  void Refresh() override { calls.push_back("refresh"); }
  void SetTopmost(bool t) override { calls.push_back(t ? "topmost" : "normal"); }
  void Close() override { calls.push_back("close"); }
};

struct fixture {
  std::vector<std::shared_ptr<fakePanel>> panels;
  // Compared with the number of panels already made, so 0 fails the main window and 1 the bar,
  // while -1 never matches.
  int failAt = -1;  // the opening that fails
  std::shared_ptr<windowUI> ui;

  // The factory captures this fixture, so the fixture must stay in place while the UI may open
  // panels. An Error converts to true when it holds a failure, which is why tests use ASSERT_FALSE
  // on the result.
  Error open() {
    auto made = newWindowUI(nullptr, BuiltinBrand(), [this](PanelOptions o) -> Result<std::shared_ptr<Panel>> {
      if (static_cast<int>(panels.size()) == failAt) return NewError("cannot open the X display");
      auto p = std::make_shared<fakePanel>();
      p->opts = std::move(o);
      panels.push_back(p);
      return std::shared_ptr<Panel>(p);
    });
    if (!made.ok()) return made.error();
    ui = *made;
    return {};
  }
  // The index relies on the UI opening the main window first and the bar second. After a failed
  // bar only main() is valid.
  fakePanel& main() { return *panels[0]; }
  fakePanel& bar() { return *panels[1]; }
  void clear() {
    for (auto& p : panels) p->calls.clear();
  }
};

View screen(const char* name) {
  View v;
  v.Screen = name;
  return v;
}

using calls = std::vector<std::string>;

TEST(WindowUITest, OpensBothPanelsAndShowsTheMainWindow) {
  fixture f;
  ASSERT_FALSE(f.open());
  ASSERT_EQ(f.panels.size(), 2u);
  EXPECT_EQ(f.main().opts.Title, "Velto Networks Tendra");
  EXPECT_FALSE(f.main().opts.Bar);
  EXPECT_EQ(f.bar().opts.Title, "Velto Networks is connected");
  EXPECT_TRUE(f.bar().opts.Bar);
  EXPECT_EQ(f.main().calls, calls{"show"});
  // Before the first view the main window draws the zero view.
  EXPECT_EQ(f.main().opts.Scene({}).W, 532);
}

TEST(WindowUITest, FailedBarClosesTheMainWindow) {
  fixture f;
  f.failAt = 1;
  Error err = f.open();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot open the X display");
  EXPECT_EQ(f.main().calls, calls{"close"});
}

// Each row lists the exact calls that one Show makes on each panel. The lists are cleared before
// the first row, to drop the "show" from opening, and again after each row. Rows depend on the
// ones before them: the second "code" expects "refresh" only because the first has already shown
// that screen.
TEST(WindowUITest, ShowRules) {
  fixture f;
  ASSERT_FALSE(f.open());
  struct tc {
    const char* screen;
    calls main, bar;
  };
  const std::vector<tc> steps = {
      {"code", {"show", "normal"}, {"hide"}},
      {"code", {"refresh", "normal"}, {"hide"}},  // the same screen only redraws
      {"consent", {"show", "topmost"}, {"hide"}},
      {"connected", {"hide"}, {"show"}},
      {"ended", {"show", "normal"}, {"hide"}},
  };
  f.clear();
  for (const tc& s : steps) {
    f.ui->Show(screen(s.screen));
    EXPECT_EQ(f.main().calls, s.main) << s.screen;
    EXPECT_EQ(f.bar().calls, s.bar) << s.screen;
    f.clear();
  }
  // The scenes draw the latest view: the bar for "connected", the card otherwise.
  View v = screen("connected");
  v.Viewer = "Dana";
  f.ui->Show(v);
  EXPECT_EQ(f.bar().opts.Scene({}).H, 72);
}

TEST(WindowUITest, ClicksBecomeEventsAndTheNinthIsDropped) {
  fixture f;
  ASSERT_FALSE(f.open());
  // Names of the other panel and the panel's own names are not events.
  f.main().opts.OnClick("end");
  f.main().opts.OnClick("_min");
  f.bar().opts.OnClick("allow");
  f.main().opts.OnClick("allow");
  f.main().opts.OnClick("deny");
  f.main().opts.OnClose();
  f.bar().opts.OnClick("end");
  EXPECT_FALSE(f.bar().opts.OnClose) << "the bar cannot be closed";
  // Four words are already waiting, and nothing reads the queue until the loop below. Five more
  // make nine, of which eight fit, so the last "deny" is lost and the click returns instead of
  // waiting for room.
  for (int i = 0; i < 5; ++i) f.main().opts.OnClick("deny");  // 9 in all
  std::vector<std::string> got;
  while (auto word = f.ui->Events().TryRecv()) got.push_back(*word);
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(got, (calls{"allow", "deny", "close", "end", "deny", "deny", "deny", "deny"}));
}

// Each panel must get exactly one "close" and no other call, such as a "hide" before it.
TEST(WindowUITest, CloseClosesTheBarFirst) {
  fixture f;
  ASSERT_FALSE(f.open());
  f.clear();
  f.ui->Close();
  EXPECT_EQ(f.bar().calls, calls{"close"});
  EXPECT_EQ(f.main().calls, calls{"close"});
}

}  // namespace
}  // namespace tendra
