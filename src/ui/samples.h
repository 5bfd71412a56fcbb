// Sample screens: every screen of the support window written as an SVG file,
// without opening a window.
#pragma once

#include <map>
#include <string>

#include "records/view.h"
#include "core/result.h"
#include "core/timeutil.h"

namespace tendra {

// One view per screen, keyed "1-starting" ... "6-problem".
std::map<std::string, View> sampleViews(Time now);

// Writes brand ID + "-" + key + ".svg" for every sample into dir (created
// with its parents). Returns the exit code: 0 on success, 1 on any failure.
// Prints nothing.
int renderSamples(const std::string& dir);
int renderSamples(const std::string& dir, Time now);

// The SVG of what the window shows for view at now: the bar for "connected",
// the main window otherwise.
Result<std::string> ViewSVG(const Brand& brand, const View& view, Time now);

}  // namespace tendra
