/*
 * Turns the limits of a Spec into durations and converts the desktop records to and from JSON.
 * Each to_json starts from a fresh object and writes the keys that the matching from_json reads,
 * so the two must change together. A from_json first calls RequireObject and then reads key by key
 * into the record it is given. DeskInfo and Diag hold Monitor records, which pass through the
 * Monitor pair.
 */
#include "records/desktop.h"

namespace tendra {

// Zero and negative values choose the default: 0 gives 1800 seconds, half an hour, while 60 stays
// 60.
Duration IdleLimit(const Spec& spec) {
  int s = spec.IdleSeconds > 0 ? spec.IdleSeconds : kDefaultIdleSeconds;
  return std::chrono::seconds(s);
}

// Worked out without regard to IdleLimit, so a Spec may give a total shorter than its idle limit;
// unset, it is 14400 seconds, four hours.
Duration MaxLimit(const Spec& spec) {
  int s = spec.MaxSeconds > 0 ? spec.MaxSeconds : kDefaultMaxSeconds;
  return std::chrono::seconds(s);
}

void to_json(Json& j, const Quality& v) {
  j = Json::object();
  j["fps"] = v.FPS;
  j["quality"] = v.JPEG;
  j["scale"] = v.Scale;
  j["keyint"] = v.Keyint;
  j["maxKbps"] = v.MaxKbps;
  // These three are left out when empty, so a missing "codec" stands for JPEG and a missing
  // "congested" for false.
  PutOmitEmpty(j, "codec", v.Codec);
  PutOmitEmpty(j, "kbps", v.Kbps);
  PutOmitEmpty(j, "congested", v.Congested);
}

void from_json(const Json& j, Quality& v) {
  RequireObject(j, "Quality");
  ReadKey(j, "fps", v.FPS);
  ReadKey(j, "quality", v.JPEG);
  ReadKey(j, "scale", v.Scale);
  ReadKey(j, "keyint", v.Keyint);
  ReadKey(j, "maxKbps", v.MaxKbps);
  ReadKey(j, "codec", v.Codec);
  ReadKey(j, "kbps", v.Kbps);
  ReadKey(j, "congested", v.Congested);
}

// X and Y are not written, so a Monitor that has been through JSON does not bring its position
// back.
void to_json(Json& j, const Monitor& v) {
  j = Json::object();
  j["i"] = v.I;
  j["name"] = v.Name;
  j["w"] = v.W;
  j["h"] = v.H;
  j["primary"] = v.Primary;
}

void from_json(const Json& j, Monitor& v) {
  RequireObject(j, "Monitor");
  ReadKey(j, "i", v.I);
  ReadKey(j, "name", v.Name);
  ReadKey(j, "w", v.W);
  ReadKey(j, "h", v.H);
  ReadKey(j, "primary", v.Primary);
}

void to_json(Json& j, const DeskInfo& v) {
  j = Json::object();
  j["desktop"] = v.Desktop;
  j["session"] = v.Session;
  j["user"] = v.User;
  j["monitors"] = v.Monitors;
  j["mon"] = v.Monitor;
  j["encoder"] = v.Encoder;
  j["os"] = v.OS;
}

void from_json(const Json& j, DeskInfo& v) {
  RequireObject(j, "DeskInfo");
  ReadKey(j, "desktop", v.Desktop);
  ReadKey(j, "session", v.Session);
  ReadKey(j, "user", v.User);
  ReadKey(j, "monitors", v.Monitors);
  ReadKey(j, "mon", v.Monitor);
  ReadKey(j, "encoder", v.Encoder);
  ReadKey(j, "os", v.OS);
}

// A pointer move to the left edge has x equal to 0 and so carries no "x"; a key release likewise
// carries no "down". Readers have to take a missing key as the empty value.
void to_json(Json& j, const Input& v) {
  j = Json::object();
  j["kind"] = v.Kind;
  PutOmitEmpty(j, "code", v.Code);
  PutOmitEmpty(j, "down", v.Down);
  PutOmitEmpty(j, "button", v.Button);
  PutOmitEmpty(j, "dx", v.DX);
  PutOmitEmpty(j, "dy", v.DY);
  PutOmitEmpty(j, "x", v.X);
  PutOmitEmpty(j, "y", v.Y);
  PutOmitEmpty(j, "text", v.Text);
}

void from_json(const Json& j, Input& v) {
  RequireObject(j, "Input");
  ReadKey(j, "kind", v.Kind);
  ReadKey(j, "code", v.Code);
  ReadKey(j, "down", v.Down);
  ReadKey(j, "button", v.Button);
  ReadKey(j, "dx", v.DX);
  ReadKey(j, "dy", v.DY);
  ReadKey(j, "x", v.X);
  ReadKey(j, "y", v.Y);
  ReadKey(j, "text", v.Text);
}

void to_json(Json& j, const Diag& v) {
  j = Json::object();
  j["time"] = v.Time;
  PutOmitEmpty(j, "agentVersion", v.AgentVersion);
  PutOmitEmpty(j, "os", v.OS);
  j["consoleSession"] = v.ConsoleSession;
  j["helperSession"] = v.HelperSession;
  j["desktop"] = v.Desktop;
  j["user"] = v.User;
  // Readers of this snapshot expect null, not [], when there are no monitors.
  j["monitors"] = nullptr;
  // The first push_back turns the null into an array, so null remains only for an empty list.
  for (const auto& m : v.Monitors) j["monitors"].push_back(m);
  j["capture"] = v.Capture;
  PutOmitEmpty(j, "captureError", v.CaptureError);
  j["framesCaptured"] = v.Frames;
  j["encoder"] = v.Encoder;
  // Lists from here on go out only when they hold something, unlike "monitors" above, which is
  // present either way.
  PutOmitEmpty(j, "encoderAttempts", v.EncoderAttempts);
  PutOmitEmpty(j, "mfHardwareEncoders", v.MFHardware);
  PutOmitEmpty(j, "mfSoftwareEncoders", v.MFSoftware);
  PutOmitEmpty(j, "mfError", v.MFError);
  PutOmitEmpty(j, "openh264", v.OpenH264);
  PutOmitEmpty(j, "sasPolicy", v.SASPolicy);
  j["helperLaunches"] = v.HelperLaunches;
  PutOmitEmpty(j, "helperError", v.HelperError);
  PutOmitEmpty(j, "log", v.Log);
}

void from_json(const Json& j, Diag& v) {
  RequireObject(j, "Diag");
  ReadKey(j, "time", v.Time);
  ReadKey(j, "agentVersion", v.AgentVersion);
  ReadKey(j, "os", v.OS);
  ReadKey(j, "consoleSession", v.ConsoleSession);
  ReadKey(j, "helperSession", v.HelperSession);
  ReadKey(j, "desktop", v.Desktop);
  ReadKey(j, "user", v.User);
  ReadKey(j, "monitors", v.Monitors);
  ReadKey(j, "capture", v.Capture);
  ReadKey(j, "captureError", v.CaptureError);
  ReadKey(j, "framesCaptured", v.Frames);
  ReadKey(j, "encoder", v.Encoder);
  ReadKey(j, "encoderAttempts", v.EncoderAttempts);
  ReadKey(j, "mfHardwareEncoders", v.MFHardware);
  ReadKey(j, "mfSoftwareEncoders", v.MFSoftware);
  ReadKey(j, "mfError", v.MFError);
  ReadKey(j, "openh264", v.OpenH264);
  ReadKey(j, "sasPolicy", v.SASPolicy);
  ReadKey(j, "helperLaunches", v.HelperLaunches);
  ReadKey(j, "helperError", v.HelperError);
  ReadKey(j, "log", v.Log);
}

}  // namespace tendra
