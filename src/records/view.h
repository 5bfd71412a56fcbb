// What the support window shows and the contract it fulfils for the controller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/timeutil.h"

namespace tendra {

struct View {
  std::string Screen;  // "starting", "code", "problem", "consent", "connected", "ended"
  std::string Code;    // nine digits, unformatted
  Time ExpiresAt{};
  std::string Viewer;
  Time Since{};
  std::string Title;
  std::string Message;
};

struct Brand {
  std::string ID;
  std::string Name;
  std::string Short;
  std::vector<uint8_t> Logo;  // PNG
  bool LogoPlate = false;
  double LogoW = 0;
  double LogoH = 0;
  uint32_t Accent = 0;   // ARGB
  uint32_t Accent2 = 0;  // ARGB
};

// Event words from the window.
inline constexpr const char* kEventAllow = "allow";
inline constexpr const char* kEventDeny = "deny";
inline constexpr const char* kEventEnd = "end";
inline constexpr const char* kEventClose = "close";

// The window. Show may be called from any thread and must not block for long;
// Events returns the same stream on every call.
class UI {
 public:
  virtual ~UI() = default;
  virtual void Show(const View& v) = 0;
  virtual Chan<std::string> Events() = 0;
};

}  // namespace tendra
