// The desktop contract: the records that cross between a session and the
// desktop it serves, and the Desktop interface the session drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/result.h"
#include "core/timeutil.h"

namespace tendra {

// The parameters of one session, fixed when it starts.
struct Spec {
  std::string SessionID;
  std::string Fingerprint;  // the certificate fingerprint the viewer's offer must carry
  std::string Viewer;       // the technician's display name
  std::string Brand;        // the support organisation's name
  bool Ask = false;         // ask the local user before connecting
  int IdleSeconds = 0;      // 0 or less: kDefaultIdleSeconds
  int MaxSeconds = 0;       // 0 or less: kDefaultMaxSeconds
};

inline constexpr int kDefaultIdleSeconds = 1800;
inline constexpr int kDefaultMaxSeconds = 14400;

// How long a session may go without input, and how long it may last in all.
Duration IdleLimit(const Spec& spec);
Duration MaxLimit(const Spec& spec);

inline constexpr uint8_t kCodecJPEG = 1;
inline constexpr uint8_t kCodecH264 = 10;

// One encoded picture.
struct Frame {
  uint8_t Codec = 0;  // kCodecJPEG or kCodecH264 (an Annex B access unit)
  bool Key = false;   // needs no earlier frame; always true for JPEG
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Data;
  Time At{};  // when it was encoded
};

// The stream settings the viewer asks for and the rate controller adjusts.
struct Quality {
  int FPS = 0;
  int JPEG = 0;        // "quality"
  double Scale = 0;    // size factor for JPEG pictures, 1 = full size
  int Keyint = 0;      // seconds between forced full pictures
  int MaxKbps = 0;     // H.264 ceiling; 0: the built-in ceiling
  std::string Codec;   // "h264", or empty for JPEG
  int Kbps = 0;        // H.264 bitrate to use now, set by the rate controller
  bool Congested = false;

  bool operator==(const Quality&) const = default;
};

struct Monitor {
  int I = 0;  // 0-based, in the desktop's order
  std::string Name;
  int W = 0;
  int H = 0;
  int X = 0;  // position on the virtual screen; never sent
  int Y = 0;
  bool Primary = false;
};

// What the desktop currently is.
struct DeskInfo {
  std::string Desktop;
  uint32_t Session = 0;
  std::string User;
  std::vector<::tendra::Monitor> Monitors;
  int Monitor = 0;  // index of the captured monitor ("mon")
  std::string Encoder;
  std::string OS;
};

// One input event. Every key but "kind" is left out of JSON when empty.
struct Input {
  std::string Kind;  // "key", "button", "wheel", "move", "text"
  std::string Code;
  bool Down = false;
  int Button = 0;
  int DX = 0;
  int DY = 0;
  double X = 0;  // fractions of the captured monitor's size
  double Y = 0;
  std::string Text;
};

// A diagnostics snapshot of the desktop.
struct Diag {
  std::string Time;
  std::string AgentVersion;
  std::string OS;
  uint32_t ConsoleSession = 0;
  uint32_t HelperSession = 0;
  std::string Desktop;
  std::string User;
  std::vector<Monitor> Monitors;
  std::string Capture;
  std::string CaptureError;
  int64_t Frames = 0;  // "framesCaptured"
  std::string Encoder;
  std::vector<std::string> EncoderAttempts;
  std::vector<std::string> MFHardware;
  std::vector<std::string> MFSoftware;
  std::string MFError;
  std::string OpenH264;
  std::string SASPolicy;
  int HelperLaunches = 0;
  std::string HelperError;
  std::vector<std::string> Log;
};

void to_json(Json& j, const Quality& v);
void from_json(const Json& j, Quality& v);
void to_json(Json& j, const Monitor& v);
void from_json(const Json& j, Monitor& v);
void to_json(Json& j, const DeskInfo& v);
void from_json(const Json& j, DeskInfo& v);
void to_json(Json& j, const Input& v);
void from_json(const Json& j, Input& v);
void to_json(Json& j, const Diag& v);
void from_json(const Json& j, Diag& v);

// The answers of Desktop::Ask.
inline constexpr const char* kAskAllowed = "allowed";
inline constexpr const char* kAskDenied = "denied";
inline constexpr const char* kAskNoAnswer = "no-answer";

// The user's screen, input and clipboard as a session sees them. A session
// calls it from several threads at once, so implementations must be safe for
// concurrent calls. Each stream has one reader; a none channel (the default
// Chan) is allowed and simply never fires.
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Asks whether the named technician may connect: kAskAllowed, kAskDenied,
  // or kAskNoAnswer (also when the time-out passes or ctx is cancelled).
  virtual std::string Ask(const Context& ctx, const std::string& viewer, Duration timeout) = 0;
  // Non-empty: show that a session is live with this text; empty: remove it.
  virtual void Banner(const std::string& text) = 0;
  // Each new clipboard text of the local user, once per change.
  virtual Chan<std::string> ClipboardChanges() = 0;
  // Releases everything; called once, when the session ends.
  virtual Error Close() = 0;
  virtual Diag Diagnostics() = 0;
  // A new DeskInfo whenever the desktop's facts change. Closing it tells the
  // reader to stop watching all of this desktop's streams.
  virtual Chan<DeskInfo> Events() = 0;
  // The current facts; cheap.
  virtual DeskInfo Info() = 0;
  // Performs one input event on the captured monitor.
  virtual Error Input(const ::tendra::Input& event) = 0;
  // Waits until the next frame is due and returns it; nothing (and no error)
  // when there is nothing to send. Returns promptly when ctx is cancelled.
  virtual Result<std::optional<Frame>> NextFrame(const Context& ctx) = 0;
  // The next frame must be a full picture.
  virtual void RequestKeyframe() = 0;
  // Sends the secure attention sequence.
  virtual Error SecureAttention() = 0;
  // The text must not come back through ClipboardChanges.
  virtual Error SetClipboard(const std::string& text) = 0;
  virtual Error SetMonitor(int index) = 0;
  virtual void SetQuality(const Quality& q) = 0;
  // Fires (any value) when the local user asks to end the session.
  virtual Chan<bool> UserDisconnect() = 0;
};

// Optional: a desktop that can tell the cursor's shape. Found with
// dynamic_cast on the Desktop.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The name of each new cursor shape.
  virtual Chan<std::string> CursorChanges() = 0;
};

}  // namespace tendra
