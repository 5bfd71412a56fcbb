/*
 * Pins down the JSON text of the desktop session records and the limits worked out from a Spec.
 * Filled records go through DumpJSON and the text is compared whole, so key names, key order and
 * left-out keys all count. Hand-written text goes the other way through DecodeJSON, which must
 * give either the expected fields or an error. The limit functions are called directly on a Spec.
 * The tests share no state and can run in any order.
 */
#include "records/desktop.h"

#include <gtest/gtest.h>

#include <functional>

namespace tendra {
namespace {

TEST(SessionRecords, JSONForms) {
  Quality video{30, 70, 1, 4, 6000, "h264", 2500, true};
  // The position 1920, -40 is not zero, so its absence from the expected text shows that x and y
  // are left out on purpose and not because they are empty.
  Monitor second{1, "HDMI-1", 1280, 1024, 1920, -40, false};
  Input move;
  move.Kind = "move";
  Input wheel;
  wheel.Kind = "wheel";
  wheel.DY = -120;
  Input key;
  key.Kind = "key";
  key.Code = "KeyA";
  key.Down = true;
  Input button;
  button.Kind = "button";
  button.Button = 2;
  button.X = 0.5;
  DeskInfo info;
  info.Desktop = "Default";
  // Above 2147483647, the largest signed 32-bit value, so a session number handled as signed would
  // come out negative.
  info.Session = 4000000000u;
  info.User = "ann";
  info.Monitors = {second};
  info.Monitor = 1;
  info.Encoder = "JPEG";
  info.OS = "Debian GNU/Linux 12";
  Diag bare;
  bare.Time = "2026-12-15T08:00:00Z";
  // Starts from bare, so fields not set below, such as capture and helperLaunches, keep their
  // defaults and must still appear in the text.
  Diag full = bare;
  full.AgentVersion = "1.0.0";
  full.OS = "Linux";
  full.Monitors = {second};
  full.CaptureError = "grab failed";
  // 2 to the power 40 is 1099511627776, which would be lost in a 32-bit counter.
  full.Frames = int64_t{1} << 40;
  full.EncoderAttempts = {"x264: ok"};
  full.MFHardware = {"vaapi"};
  full.MFSoftware = {"libx264"};
  full.MFError = "none";
  full.OpenH264 = "absent";
  full.SASPolicy = "3";
  full.HelperError = "e";
  full.Log = {"a", "b"};

  struct Case {
    const char* name;
    Json json;
    const char* want;
  };
  const Case cases[] = {
      {"zero quality keeps its five plain keys", Quality{},
       R"({"fps":0,"keyint":0,"maxKbps":0,"quality":0,"scale":0.0})"},
      {"video quality", video,
       R"({"codec":"h264","congested":true,"fps":30,"kbps":2500,"keyint":4,"maxKbps":6000,"quality":70,"scale":1.0})"},
      {"monitor position is never sent", second, R"({"h":1024,"i":1,"name":"HDMI-1","primary":false,"w":1280})"},
      {"move to the top-left corner has neither x nor y", move, R"({"kind":"move"})"},
      {"input with nothing set keeps kind", Input{}, R"({"kind":""})"},
      {"wheel", wheel, R"({"dy":-120,"kind":"wheel"})"},
      {"key", key, R"({"code":"KeyA","down":true,"kind":"key"})"},
      {"button 2 at half width", button, R"({"button":2,"kind":"button","x":0.5})"},
      {"desk info", info,
       R"({"desktop":"Default","encoder":"JPEG","mon":1,"monitors":[{"h":1024,"i":1,"name":"HDMI-1","primary":false,"w":1280}],"os":"Debian GNU/Linux 12","session":4000000000,"user":"ann"})"},
      {"desk info without monitors", DeskInfo{},
       R"({"desktop":"","encoder":"","mon":0,"monitors":[],"os":"","session":0,"user":""})"},
      {"bare diag: optional keys out, monitors null", bare,
       R"({"capture":"","consoleSession":0,"desktop":"","encoder":"","framesCaptured":0,"helperLaunches":0,"helperSession":0,"monitors":null,"time":"2026-12-15T08:00:00Z","user":""})"},
      {"full diag", full,
       R"({"agentVersion":"1.0.0","capture":"","captureError":"grab failed","consoleSession":0,"desktop":"","encoder":"","encoderAttempts":["x264: ok"],"framesCaptured":1099511627776,"helperError":"e","helperLaunches":0,"helperSession":0,"log":["a","b"],"mfError":"none","mfHardwareEncoders":["vaapi"],"mfSoftwareEncoders":["libx264"],"monitors":[{"h":1024,"i":1,"name":"HDMI-1","primary":false,"w":1280}],"openh264":"absent","os":"Linux","sasPolicy":"3","time":"2026-12-15T08:00:00Z","user":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJSON(c.json), c.want) << c.name;
}

TEST(SessionRecords, ReadsBackWhatItWritesIgnoringCase) {
  // 0.8 has no exact binary form, so the equality below holds only if the text carries enough
  // digits to give back the same double.
  Quality video{30, 70, 0.8, 4, 6000, "h264", 2500, true};
  auto q = DecodeJSON<Quality>(DumpJSON(video));
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(*q, video);

  // Keys match in any mix of cases, and the unknown key is skipped without an error.
  auto in = DecodeJSON<Input>(R"({"KIND":"text","Text":"hé","X":0.25,"extra":1})");
  ASSERT_TRUE(in.ok()) << in.error().Message();
  EXPECT_EQ(in->Kind, "text");
  EXPECT_EQ(in->Text, "hé");
  EXPECT_EQ(in->X, 0.25);

  // A null list reads as an empty one, which matches the null that a bare Diag writes for its
  // monitors.
  auto d = DecodeJSON<Diag>(R"({"Monitors":null,"framesCaptured":7,"MFHARDWAREENCODERS":["a"]})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_TRUE(d->Monitors.empty());
  EXPECT_EQ(d->Frames, 7);
  EXPECT_EQ(d->MFHardware, std::vector<std::string>{"a"});

  auto info = DecodeJSON<DeskInfo>(R"({"mon":2,"monitors":[{"i":2,"name":"x","x":99}]})");
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(info->Monitor, 2);
  ASSERT_EQ(info->Monitors.size(), 1u);
  EXPECT_EQ(info->Monitors[0].X, 0) << "a position is never read from the wire";

  EXPECT_FALSE(DecodeJSON<Quality>(R"({"fps":"fast"})").ok());
  // Numbers that do not fit their field are refused, not wrapped or cut.
  for (const char* bad : {R"({"fps":4294967296})", R"({"maxKbps":3000000000})", R"({"fps":1.5})",
                          R"({"quality":true})", R"({"kbps":1e300})"}) {
    // Wrapped to 32 bits, 4294967296 would become 0; cut to an integer, 1.5 would become 1. Either
    // would pass as a plausible setting.
    EXPECT_FALSE(DecodeJSON<Quality>(bad).ok()) << bad;
  }
  EXPECT_FALSE(DecodeJSON<DeskInfo>(R"({"session":-1})").ok());
  // A fraction of zero is still a whole number, so 2500.0 fits an integer field, and a plain 1
  // fits the floating-point scale.
  auto whole = DecodeJSON<Quality>(R"({"kbps":2500.0,"scale":1})");
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->Kbps, 2500);
  EXPECT_EQ(whole->Scale, 1.0);
  // A record is read from an object only; an array is an error even though it is valid JSON.
  EXPECT_FALSE(DecodeJSON<Input>("[1]").ok());
}

TEST(SessionRecords, SessionLimitsDefaultWhenNotPositive) {
  struct Case {
    int idle, max;
    std::chrono::seconds wantIdle, wantMax;
  };
  // Negative values give the same defaults as zero: 1800 seconds is half an hour and 14400 is four
  // hours. Positive values pass through unchanged.
  const Case cases[] = {
      {0, 0, std::chrono::seconds(1800), std::chrono::seconds(14400)},
      {-5, -1, std::chrono::seconds(1800), std::chrono::seconds(14400)},
      {60, 120, std::chrono::seconds(60), std::chrono::seconds(120)},
  };
  for (const auto& c : cases) {
    Spec s;
    s.IdleSeconds = c.idle;
    s.MaxSeconds = c.max;
    EXPECT_EQ(IdleLimit(s), c.wantIdle) << c.idle;
    EXPECT_EQ(MaxLimit(s), c.wantMax) << c.max;
  }
}

}  // namespace
}  // namespace tendra
