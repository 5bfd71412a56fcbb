// Test mode's desktop as the console shows it: the synthetic desktop with
// every input and clipboard text from the technician printed as one console
// line, so that the demo and the browser tests see what arrived.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "records/desktop.h"

namespace tendra {

// "WxH": the size of the synthetic primary monitor (test builds only).
inline constexpr const char* kTestScreenEnv = "TENDRA_TEST_SCREEN";
// "x11" (test builds only): test mode serves the real display of $DISPLAY
// instead of the synthetic desktop.
inline constexpr const char* kTestDesktopEnv = "TENDRA_TEST_DESKTOP";
inline constexpr const char* kTestDesktopX11 = "x11";
// A clipboard text is echoed up to this many bytes; its length is printed whole.
inline constexpr size_t kMaxClipboardEcho = 200;

// The synthetic monitors with the primary one of the size "WxH" and the
// second one to its right.
Result<std::vector<Monitor>> TestMonitors(std::string_view size);

// "input: " and the event as JSON; empty for pointer moves, which come by the
// hundred and would drown everything else.
std::string InputLine(const Input& event);
// "clipboard: " with the length and the text as a JSON string (cut to kMaxClipboardEcho bytes).
std::string ClipboardLine(const std::string& text);

// Passes every call to inner and prints what the technician sent.
class ConsoleDesktop : public Desktop, public CursorSource {
 public:
  ConsoleDesktop(std::shared_ptr<Desktop> inner, std::function<void(const std::string&)> print);

  std::string Ask(const Context& ctx, const std::string& viewer, Duration timeout) override {
    return inner_->Ask(ctx, viewer, timeout);
  }
  void Banner(const std::string& text) override { inner_->Banner(text); }
  Chan<std::string> ClipboardChanges() override { return inner_->ClipboardChanges(); }
  Error Close() override { return inner_->Close(); }
  Diag Diagnostics() override { return inner_->Diagnostics(); }
  Chan<DeskInfo> Events() override { return inner_->Events(); }
  DeskInfo Info() override { return inner_->Info(); }
  Error Input(const ::tendra::Input& event) override;
  Result<std::optional<Frame>> NextFrame(const Context& ctx) override { return inner_->NextFrame(ctx); }
  void RequestKeyframe() override { inner_->RequestKeyframe(); }
  Error SecureAttention() override { return inner_->SecureAttention(); }
  Error SetClipboard(const std::string& text) override;
  Error SetMonitor(int index) override { return inner_->SetMonitor(index); }
  void SetQuality(const Quality& q) override { inner_->SetQuality(q); }
  Chan<bool> UserDisconnect() override { return inner_->UserDisconnect(); }
  // The inner desktop's cursor shapes; a stream that never fires without them.
  Chan<std::string> CursorChanges() override;

 private:
  std::shared_ptr<Desktop> inner_;
  std::function<void(const std::string&)> print_;
  Chan<std::string> noCursor_{1};
};

}  // namespace tendra
