/*
 * Runs two panels as one user interface, with at most one of them meant to be visible. Show stores
 * the latest view and switches panels; their scene callbacks fetch that view when they draw, and
 * clicks come back as words on the event channel.
 */
#include "ui/window_ui.h"

#include "ui/scenes.h"

namespace tendra {

namespace {
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kConsent = "consent";
}  // namespace

Result<std::shared_ptr<windowUI>> newWindowUI(std::shared_ptr<const DecodedImage> logo, const Brand& brand,
                                              PanelOpener open, NowFunc now) {
  if (!open) open = OpenPanel;
  if (!now) now = [] { return Clock::now(); };
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<windowUI> ui(new windowUI());
  PanelImageSet images;
  if (logo) images.emplace(std::string(kLogoImage), logo);
  // A full channel drops the event: the user clicked faster than anyone reads.
  auto send = [ev = ui->ev_](std::string word) { ev.TrySend(std::move(word)); };
  // The panels keep these callbacks and the window owns the panels, so a shared pointer here would
  // form a cycle and nothing would be freed.
  std::weak_ptr<windowUI> weak = ui;
  auto viewOf = [weak] {
    auto self = weak.lock();
    return self ? self->current() : View{};
  };

  PanelOptions main;
  main.Title = brand.Short + " Tendra";
  main.Scene = [viewOf, brand, now](const PanelState& st) { return MainScene(viewOf(), brand, now(), st); };
  main.Images = images;
  main.OnClick = [send](const std::string& name) {
    if (name == kEventDeny || name == kEventAllow) send(name);
  };
  main.OnClose = [send] { send(kEventClose); };
  auto mainPanel = open(std::move(main));
  if (!mainPanel.ok()) return mainPanel.error();
  ui->main_ = *mainPanel;

  PanelOptions bar;
  bar.Title = brand.Short + " is connected";
  bar.Bar = true;
  bar.Scene = [viewOf, brand, now](const PanelState& st) { return BarScene(viewOf(), brand, now(), st); };
  bar.Images = images;
  bar.OnClick = [send](const std::string& name) {
    if (name == kEventEnd) send(name);
  };
  auto barPanel = open(std::move(bar));
  if (!barPanel.ok()) {
    ui->main_->Close();
    // Reset so that the destructor does not close this panel again.
    ui->main_.reset();
    return barPanel.error();
  }
  ui->bar_ = *barPanel;
  ui->main_->Show(true);
  return ui;
}

windowUI::~windowUI() { Close(); }

View windowUI::current() {
  std::lock_guard lock(mu_);
  return v_;
}

void windowUI::Show(const View& v) {
  std::string previous;
  bool hadView = false;
  {
    // The lock ends before any panel call, because drawing calls current(), which takes the same
    // non-recursive mutex.
    std::lock_guard lock(mu_);
    previous = v_.Screen;
    hadView = shown_;
    v_ = v;
    shown_ = true;
  }
  if (v.Screen == kConnected) {
    main_->Show(false);
    bar_->Show(true);
    return;
  }
  bar_->Show(false);
  // The same screen again only redraws; the first view or a changed screen shows the window,
  // including on return from the bar.
  if (!hadView || v.Screen != previous) main_->Show(true);
  else main_->Refresh();
  main_->SetTopmost(v.Screen == kConsent);
}

void windowUI::Close() {
  // Either pointer is null if opening failed part-way.
  if (bar_) bar_->Close();
  if (main_) main_->Close();
}

}  // namespace tendra
