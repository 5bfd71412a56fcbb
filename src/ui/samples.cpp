/*
 * Renders screens of the support window as SVG without a display. sampleViews builds example
 * views, sceneFor picks the bar or the main window for a view, and PanelSVG turns the scene into
 * text that renderSamples writes to disk. ViewSVG takes the same path for a single view and
 * returns the text. The time is passed through to views and scenes alike, so countdowns and
 * elapsed times come out the same for any given run time.
 */
#include "ui/samples.h"

#include <glib.h>
#include <sys/types.h>

#include <filesystem>

#include "records/brand.h"
#include "ui/scenes.h"
#include "ui/svg.h"

namespace tendra {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

// Creates dir and its missing parents; true when dir is a folder afterwards.
bool makeFolders(const std::string& dir) { return g_mkdir_with_parents(dir.c_str(), kFolderMode) == 0; }

bool writeFile(const std::filesystem::path& path, const std::string& data) {
  GError* err = nullptr;
  const bool ok = g_file_set_contents_full(path.c_str(), data.data(), static_cast<gssize>(data.size()),
                                           G_FILE_SET_CONTENTS_NONE, kFileMode, &err);
  // Frees the error if one was set and does nothing on success.
  g_clear_error(&err);
  return ok;
}

PanelScene sceneFor(const Brand& brand, const View& view, Time now) {
  // The empty PanelState means that no button is drawn as hovered or pressed.
  if (view.Screen == "connected") return BarScene(view, brand, now, PanelState{});
  return MainScene(view, brand, now, PanelState{});
}

}  // namespace

std::map<std::string, View> sampleViews(Time now) {
  const std::string name = BuiltinBrand().Short;
  std::map<std::string, View> views;
  views["1-starting"].Screen = "starting";

  View& code = views["2-code"];
  code.Screen = "code";
  code.Code = "123456789";
  // 581 seconds are 9 minutes 41 seconds left.
  code.ExpiresAt = now + 581s;

  View& consent = views["3-consent"];
  consent.Screen = "consent";
  consent.Viewer = "Dana";

  View& connected = views["4-connected"];
  connected.Screen = "connected";
  connected.Viewer = "Dana";
  // 252 seconds are a session of 4 minutes 12 seconds.
  connected.Since = now - 252s;

  View& ended = views["5-ended"];
  ended.Screen = "ended";
  ended.Title = "Session ended";
  ended.Message = "Your technician ended the session. Thanks for choosing " + name + ".";

  View& problem = views["6-problem"];
  problem.Screen = "problem";
  problem.Title = "Can't get a support code";
  problem.Message = "We can't reach " + name + " right now. Check your internet connection; we'll keep trying.";
  return views;
}

int renderSamples(const std::string& dir) { return renderSamples(dir, Clock::now()); }

int renderSamples(const std::string& dir, Time now) {
  if (dir.empty() || !makeFolders(dir)) return 1;
  const Brand brand = BuiltinBrand();
  const PanelImages images{{std::string(kLogoImage), brand.Logo}};
  for (const auto& [key, view] : sampleViews(now)) {
    const std::string svg = PanelSVG(sceneFor(brand, view, now), images);
    // The first failure ends the run; files written before it stay.
    if (!writeFile(std::filesystem::path(dir) / (brand.ID + "-" + key + ".svg"), svg)) return 1;
  }
  return 0;
}

Result<std::string> ViewSVG(const Brand& brand, const View& view, Time now) {
  const PanelImages images{{std::string(kLogoImage), brand.Logo}};
  return PanelSVG(sceneFor(brand, view, now), images);
}

}  // namespace tendra
