/*
 * Turns what the technician sends into console lines and builds the monitors for a size given as
 * text. ConsoleDesktop hands each input and clipboard text to the inner desktop first, then prints
 * its line even if that failed, and returns the inner result unchanged.
 */
#include "app/test_desktop.h"

#include <charconv>

#include "core/json.h"
#include "desktop/synthetic_desktop.h"

namespace tendra {

namespace {

// JSON with every byte outside printable ASCII escaped, so a console line
// stays one line whatever the viewer sent.
std::string asciiJSON(const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); }

Result<int> side(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "1080p" stops early and is refused here, while "0" and
  // "-5" parse and fail the range check.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+') {
    return NewError("not a size like 1920x1080");
  }
  if (v < 1 || v > kMaxSyntheticSide) return NewError(fmt::format("sides must lie within 1 to {}", kMaxSyntheticSide));
  return v;
}

}  // namespace

Result<std::vector<Monitor>> TestMonitors(std::string_view size) {
  size_t x = size.find('x');
  if (x == std::string_view::npos) return NewError("not a size like 1920x1080");
  auto w = side(size.substr(0, x));
  if (!w.ok()) return w.error();
  // The split is at the first x, so "800x600x2" leaves "600x2" for the height, which side refuses.
  auto h = side(size.substr(x + 1));
  if (!h.ok()) return h.error();
  std::vector<Monitor> mons = DefaultSyntheticMonitors();
  mons[0].W = *w;
  mons[0].H = *h;
  // Each monitor starts where the one before it ends: after one at X 0 with width 1280, the next X
  // is 1280.
  for (size_t i = 1; i < mons.size(); i++) mons[i].X = mons[i - 1].X + mons[i - 1].W;
  return mons;
}

std::string InputLine(const Input& event) {
  if (event.Kind == "move") return {};
  return "input: " + asciiJSON(Json(event));
}

std::string ClipboardLine(const std::string& text) {
  // A text of 500 bytes is reported as 500 but shows only 200. The cut can split a UTF-8
  // character, whose remains asciiJSON replaces instead of throwing.
  std::string shown = text.substr(0, kMaxClipboardEcho);
  return fmt::format("clipboard: {} bytes {}", text.size(), asciiJSON(Json(shown)));
}

ConsoleDesktop::ConsoleDesktop(std::shared_ptr<Desktop> inner, std::function<void(const std::string&)> print)
    : inner_(std::move(inner)), print_(std::move(print)) {}

Error ConsoleDesktop::Input(const ::tendra::Input& event) {
  Error err = inner_->Input(event);
  if (std::string line = InputLine(event); !line.empty() && print_) print_(line);
  return err;
}

Error ConsoleDesktop::SetClipboard(const std::string& text) {
  Error err = inner_->SetClipboard(text);
  if (print_) print_(ClipboardLine(text));
  return err;
}

Chan<std::string> ConsoleDesktop::CursorChanges() {
  if (auto* cursor = dynamic_cast<CursorSource*>(inner_.get())) return cursor->CursorChanges();
  return noCursor_;
}

}  // namespace tendra
