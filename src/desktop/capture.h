// Screen capture: the capturer contract, the order of monitors, and the
// names the capturers report in diagnostics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/desktop.h"
#include "video/picture.h"

namespace tendra {

// The change-aware capturer (shared-memory grabs told by damage tracking)
// and the plain one that works on every X server.
inline constexpr const char* kCaptureFast = "xshm";
inline constexpr const char* kCapturePlain = "xcb";
inline constexpr const char* kCaptureNotStarted = "not started";

class Capturer {
 public:
  virtual ~Capturer() = default;
  virtual void Close() = 0;
  // Grabs the monitor's current content and returns it, every row with a
  // stamp that changed when the row did; none (and no error) when nothing
  // changed since the last grab. The picture belongs to the capturer and
  // stays as it is until the next Grab or Close.
  virtual Result<std::optional<RGBAView>> Grab(const Monitor& m) = 0;
  // kCaptureFast or kCapturePlain.
  virtual std::string Name() const = 0;
};

// The primary monitor first, then the others by X, then by Y (a stable
// order); I becomes each one's position.
std::vector<Monitor> OrderMonitors(std::vector<Monitor> mons);

// Every field alike.
bool SameMonitor(const Monitor& a, const Monitor& b);

// Turns rows of BGRX pixels into RGBA with alpha 255.
void BGRXToRGBA(const uint8_t* src, int srcStride, int width, int height, uint8_t* dst, int dstStride);

}  // namespace tendra
