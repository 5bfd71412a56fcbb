// The X11 side of the local desktop: the display's platform for the worker
// and the clipboard window that runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "desktop/local_desktop.h"

namespace tendra {

// Owns the CLIPBOARD selection from a window on its own thread and display
// connection; reads other clients' texts through the same window.
class X11Clipboard {
 public:
  virtual ~X11Clipboard() = default;
  virtual DesktopPlatform::ClipboardState State() = 0;
  virtual std::optional<std::string> Read() = 0;
  virtual Error Write(const std::string& text) = 0;
};

Result<std::unique_ptr<X11Clipboard>> NewX11Clipboard(const std::string& display);

// What this process does when the connection to an X server breaks (the
// server ended, the user logged out): fn is called once, on the thread that
// found out, and every later call on that display fails. Without it Xlib
// ends the process. Set it before the first display is opened.
void OnDisplayLost(std::function<void()> fn);

// The worker's view of the X display named display (empty: $DISPLAY).
Result<std::unique_ptr<DesktopPlatform>> NewX11Platform(const std::string& display);

}  // namespace tendra
