// The control channel: channel routing, the "ctl" protocol, the "mv"
// pointer channel, the desktop watcher, statistics and quality.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "rtc/sdp_text.h"
#include "session/live.h"
#include "video/quality.h"

namespace tendra {

namespace {

inline constexpr size_t kMaxTypedBytes = 2000;
inline constexpr size_t kMaxClipboardBytes = 1000000;
inline constexpr size_t kMaxVlogBytes = 300;
inline constexpr int kMaxWheel = 2400;
inline constexpr Duration kVlogEvery = std::chrono::seconds(10);
inline constexpr Duration kStatsLongest = std::chrono::seconds(60);

const std::set<std::string> kCursorNames = {
    "default", "text",      "pointer",   "wait",        "progress",    "crosshair", "help",
    "not-allowed", "move", "ns-resize", "ew-resize", "nwse-resize", "nesw-resize", "none"};

// An incoming control message; every key but "t" may be absent.
struct CtlIn {
  std::string T;
  std::string Code;
  bool Down = false;
  int B = 0;
  int DX = 0;
  int DY = 0;
  int I = 0;
  std::string Text;
  int FPS = 0;
  int Quality = 0;
  double Scale = 0;
  int MaxKbps = 0;
};

void from_json(const Json& j, CtlIn& m) {
  RequireObject(j, "control message");
  ReadKey(j, "t", m.T);
  ReadKey(j, "code", m.Code);
  ReadKey(j, "down", m.Down);
  // Numbers are narrowed to int keeping their side of every limit below, so
  // that 4294967296 is no button rather than button 0. Amounts are rounded;
  // a fraction in what names a button or a monitor makes the message unreadable.
  ReadClamped(j, "b", m.B, Fraction::Refuse);
  ReadClamped(j, "dx", m.DX, Fraction::Round);
  ReadClamped(j, "dy", m.DY, Fraction::Round);
  ReadClamped(j, "i", m.I, Fraction::Refuse);
  ReadKey(j, "text", m.Text);
  ReadClamped(j, "fps", m.FPS, Fraction::Round);
  ReadClamped(j, "quality", m.Quality, Fraction::Round);
  ReadKey(j, "scale", m.Scale);
  // The ceiling is held to what an encoder may be asked for.
  ReadClamped(j, "maxKbps", m.MaxKbps, Fraction::Round, std::numeric_limits<int>::min(), kMaxKbpsLimit);
}

struct Move {
  double X = 0;
  double Y = 0;
};

void from_json(const Json& j, Move& m) {
  RequireObject(j, "move");
  ReadKey(j, "x", m.X);
  ReadKey(j, "y", m.Y);
}

std::string firstBytes(const std::string& s, size_t n) { return s.size() <= n ? s : s.substr(0, n); }

// What may wait for the "mv" and "ctl" handlers while they are behind.
// Moves go first: beyond kMoveQueue a new move is dropped, but the newest
// dropped one is made once the queue has drained (latestMove), so that the
// pointer still ends where the technician left it. Beyond kCtlQueue a new
// control message is dropped too, except the release of a key or button
// whose press was let in, so that nothing stays pressed on the user's
// desktop, and the viewer's first goodbye. Such releases are bounded by
// kMaxHeld, because a press that would exceed it is dropped.
inline constexpr QueueLoad kMoveQueue{64, 64 << 10};
inline constexpr QueueLoad kCtlQueue{256, 4 << 20};
// The file service's data frames may be dropped when its handler is far
// behind (the stack cannot slow the viewer down); the upload then takes no
// more data and ends incomplete, to be resumed from what it has. Its
// requests pass that bound, up to this many waiting, so that a
// "put-end" or "cancel" is never lost and no transfer waits for ever.
inline constexpr int64_t kFilesRequestsWaiting = 64;
inline constexpr size_t kMaxFilesRequestBytes = 64 << 10;
inline constexpr size_t kMaxHeld = 64;
// Presses and releases are small; a larger message is not read for one.
inline constexpr size_t kMaxInputMessageBytes = 512;

bool fits(const QueueLoad& bound, const QueueLoad& waiting, size_t bytes) {
  return waiting.Messages == 0 || (waiting.Messages < bound.Messages && waiting.Bytes + bytes <= bound.Bytes);
}

// The newest move that found the "mv" queue full. The queued moves are older,
// so it is made after the last of them; a move let in later supersedes it.
struct latestMove {
  std::mutex mu;
  int64_t queued = 0;  // let in, not yet made
  std::optional<std::string> dropped;
};

// Admits "ctl" messages and remembers which keys and buttons the admitted
// messages leave pressed.
class pressGate {
 public:
  bool admit(const DataChannelMessage& m, const QueueLoad& waiting) {
    const bool room = fits(kCtlQueue, waiting, m.Data.size());
    std::string key;
    bool down = false;
    const std::string t = readInput(m, key, down);
    std::lock_guard lock(mu_);
    if (t == "bye") {
      if (!room && byeTaken_) return false;
      byeTaken_ = true;
      return true;
    }
    if (key.empty()) return room;
    if (down) {
      if (!room || (held_.size() >= kMaxHeld && !held_.count(key))) return false;
      held_.insert(key);
      return true;
    }
    return held_.erase(key) > 0 || room;
  }

 private:
  // The type of a small message and, for "k" and "mb", which key or button
  // and whether it is pressed.
  static std::string readInput(const DataChannelMessage& m, std::string& key, bool& down) {
    if (!m.IsString || m.Data.size() > kMaxInputMessageBytes) return "";
    auto in = DecodeJSON<CtlIn>(m.Data);
    if (!in.ok()) return "";
    if (in->T == "k") key = "k " + in->Code;
    if (in->T == "mb" && in->B >= 0 && in->B <= 2) key = "mb " + std::to_string(in->B);
    down = in->Down;
    return in->T;
  }

  std::mutex mu_;
  std::set<std::string> held_;
  bool byeTaken_ = false;
};

Json monitorsJSON(const std::vector<Monitor>& monitors, bool nullWhenEmpty) {
  if (monitors.empty()) return nullWhenEmpty ? Json() : Json::array();
  return Json(monitors);
}

}  // namespace

void live::onChannel(const std::shared_ptr<rtcChannel>& ch) {
  std::weak_ptr<live> weak = weak_from_this();
  const std::string label = ch->Label();
  if (label == "ctl") {
    {
      std::lock_guard lock(mu_);
      ctl_ = ch;
    }
    ch->OnOpen([weak] {
      if (auto s = weak.lock()) {
        s->hello();
        s->desk_->RequestKeyframe();
      }
    });
    ch->OnAdmit([gate = std::make_shared<pressGate>()](const DataChannelMessage& m, const QueueLoad& waiting) {
      return gate->admit(m, waiting);
    });
    ch->OnMessage([weak](const DataChannelMessage& m) {
      auto s = weak.lock();
      if (!s || !m.IsString) return;
      auto parsed = ParseJSON(m.Data);
      if (parsed.ok()) s->onCtl(*parsed);
    });
  } else if (label == "mv") {
    auto latest = std::make_shared<latestMove>();
    ch->OnAdmit([latest](const DataChannelMessage& m, const QueueLoad& waiting) {
      std::lock_guard lock(latest->mu);
      if (!fits(kMoveQueue, waiting, m.Data.size())) {
        if (m.Data.size() <= kMaxInputMessageBytes) latest->dropped = m.Data;
        return false;
      }
      latest->queued++;
      latest->dropped.reset();
      return true;
    });
    ch->OnMessage([weak, latest](const DataChannelMessage& m) {
      std::optional<std::string> newest;
      {
        std::lock_guard lock(latest->mu);
        if (--latest->queued == 0) newest = std::exchange(latest->dropped, std::nullopt);
      }
      auto s = weak.lock();
      if (!s) return;
      s->move(m.Data);
      if (newest) s->move(*newest);
    });
  } else if (label == "screen") {
    std::lock_guard lock(mu_);
    screen_ = ch;
  } else if (label == "files") {
    openFiles(ch);
  } else {
    ch->Close();
  }
}

void live::move(const std::string& data) {
  auto mv = DecodeJSON<Move>(data);
  if (!mv.ok() || mv->X < 0 || mv->X > 1 || mv->Y < 0 || mv->Y > 1) return;
  touch();
  Input in;
  in.Kind = "move";
  in.X = mv->X;
  in.Y = mv->Y;
  (void)desk_->Input(in);
}

namespace {

class filesChannel : public Channel {
 public:
  explicit filesChannel(std::shared_ptr<rtcChannel> ch) : ch_(std::move(ch)) {}
  uint64_t BufferedAmount() const override { return ch_->BufferedAmount(); }
  Error Send(std::span<const uint8_t> data) override { return ch_->Send(data); }
  Error SendText(const std::string& text) override { return ch_->SendText(text); }

 private:
  std::shared_ptr<rtcChannel> ch_;
};

}  // namespace

void live::openFiles(const std::shared_ptr<rtcChannel>& ch) {
  std::weak_ptr<live> weak = weak_from_this();
  auto fs = std::make_shared<FileServer>();
  fs->Ch = std::make_shared<filesChannel>(ch);
  fs->Roots = cfg_.Roots ? cfg_.Roots : DefaultRoots;
  fs->Places = cfg_.Places ? cfg_.Places : DefaultPlaces;
  fs->Report = [weak](const FileEvent& fe) {
    auto s = weak.lock();
    if (!s) return;
    RemoteEvent ev;
    ev.Type = "file";
    ev.Dir = fe.Dir;
    ev.Name = fe.Name;
    ev.Path = fe.Path;
    ev.Size = fe.Size;
    ev.OK = fe.OK;
    ev.Error = fe.Err;
    s->report(ev);
  };
  if (cfg_.TestFiles) cfg_.TestFiles(*fs);
  {
    std::lock_guard lock(mu_);
    if (stopped_) {
      ch->Close();
      return;
    }
    files_.push_back(fs);
  }
  std::weak_ptr<FileServer> weakFiles = fs;
  ch->OnClose([weakFiles] {
    if (auto f = weakFiles.lock()) f->Close();
  });
  auto requests = std::make_shared<std::atomic<int64_t>>(0);  // admitted text messages not yet handled
  ch->OnAdmit([requests, weakFiles](const DataChannelMessage& m, const QueueLoad& waiting) {
    if (!m.IsString) {
      if (DefaultAdmit(m, waiting)) return true;
      // The upload it belongs to must not go on with a hole in it.
      if (auto f = weakFiles.lock()) {
        f->DroppedFrame(std::span(reinterpret_cast<const uint8_t*>(m.Data.data()), m.Data.size()));
      }
      return false;
    }
    if (!DefaultAdmit(m, waiting) && (m.Data.size() > kMaxFilesRequestBytes || *requests >= kFilesRequestsWaiting)) {
      return false;
    }
    ++*requests;
    return true;
  });
  // Weak both: the channel is the file service's own, and a strong hold here
  // would make a cycle that outlives the session.
  ch->OnMessage([weak, weakFiles, requests](const DataChannelMessage& m) {
    if (m.IsString) --*requests;
    auto s = weak.lock();
    auto fs = weakFiles.lock();
    if (!s || !fs) return;
    s->touch();
    if (m.IsString) {
      fs->HandleText(m.Data);
    } else {
      fs->HandleBinary(std::span(reinterpret_cast<const uint8_t*>(m.Data.data()), m.Data.size()));
    }
  });
}

namespace {

// The message {"t": type, key: text} in at most budget bytes: the text is cut
// as far as needed, at the start of a character.
std::string messageWithin(const char* type, const char* key, const std::string& text, uint64_t budget) {
  std::string cut = text, msg;
  for (;;) {
    msg = DumpJSON(Json{{"t", type}, {key, cut}});
    if (msg.size() <= budget || cut.empty()) return msg;
    // Escapes make the message longer than its text: cut in proportion.
    size_t n = size_t(double(cut.size()) * double(budget) / double(msg.size()));
    if (n >= cut.size()) n = cut.size() - 1;
    while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) n--;
    cut.resize(n);
  }
}

}  // namespace

void live::sendCtl(const Json& msg) {
  std::shared_ptr<rtcChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = ctl_;
  }
  if (!ch || !ch->IsOpen()) return;
  (void)ch->SendText(DumpJSON(msg));
}

// A message larger than the channel takes is refused whole, and the viewer
// would never see the copy. A long text is cut to the most the channel may
// take: first the size our answer offers, then the 64 KiB every peer takes.
void live::sendClip(const std::string& text) {
  std::shared_ptr<rtcChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = ctl_;
    // The text already on the clipboard is told as soon as the desktop
    // starts, often before the viewer has opened its channel: the newest
    // such text waits for the hello.
    if (!ch || !ch->IsOpen()) {
      unsentClip_ = text;
      return;
    }
  }
  if (!ch->SendText(DumpJSON(Json{{"t", "clip"}, {"text", text}}))) return;
  for (uint64_t budget : {kMaxMessageSize, kMinMessageSize}) {
    if (!ch->SendText(messageWithin("clip", "text", text, budget))) return;
  }
}

void live::hello() {
  DeskInfo info = desk_->Info();
  sendCtl(Json{{"t", "hello"},
               {"desktop", info.Desktop},
               {"encoder", info.Encoder},
               {"mon", info.Monitor},
               {"monitors", monitorsJSON(info.Monitors, false)},
               {"os", info.OS},
               {"session", info.Session},
               {"user", info.User}});
  std::string cursor;
  uint8_t codec;
  std::optional<std::string> clip;
  {
    std::lock_guard lock(mu_);
    cursor = cursor_;
    codec = lastCodec_;
    clip.swap(unsentClip_);
  }
  if (!cursor.empty()) sendCtl(Json{{"t", "cursor"}, {"c", cursor}});
  if (clip) sendClip(*clip);
  // Frames may go out before the control channel opens, and the announcement
  // of their codec with them: say it again, so the viewer knows what is live.
  if (codec != 0) sendCtl(codecMessage(codec));
}

void live::sayBye(const std::string& reason) {
  // A CRM's reason may be longer than any message the viewer takes: then
  // the viewer gets as much of it as every peer takes.
  std::shared_ptr<rtcChannel> ch;
  {
    std::lock_guard lock(mu_);
    ch = ctl_;
  }
  if (ch && ch->IsOpen()) (void)ch->SendText(messageWithin("bye", "reason", reason, kMinMessageSize));
  std::this_thread::sleep_for(cfg_.ByePause > Duration::zero() ? cfg_.ByePause : kByePause);
}

void live::onCtl(const Json& raw) {
  CtlIn m;
  try {
    from_json(raw, m);
  } catch (const std::exception&) {
    return;  // a message that does not decode is ignored
  }
  if (m.T == "k") {
    touch();
    Input in;
    in.Kind = "key";
    in.Code = m.Code;
    in.Down = m.Down;
    (void)desk_->Input(in);
  } else if (m.T == "mb") {
    touch();
    if (m.B < 0 || m.B > 2) return;
    Input in;
    in.Kind = "button";
    in.Button = m.B;
    in.Down = m.Down;
    (void)desk_->Input(in);
  } else if (m.T == "wh") {
    touch();
    Input in;
    in.Kind = "wheel";
    in.DX = std::clamp(m.DX, -kMaxWheel, kMaxWheel);
    in.DY = std::clamp(m.DY, -kMaxWheel, kMaxWheel);
    (void)desk_->Input(in);
  } else if (m.T == "type") {
    touch();
    Input in;
    in.Kind = "text";
    in.Text = firstBytes(m.Text, kMaxTypedBytes);
    (void)desk_->Input(in);
  } else if (m.T == "cad") {
    touch();
    if (Error err = desk_->SecureAttention()) {
      sendCtl(Json{{"t", "err"}, {"msg", "Ctrl+Alt+Del did not go through: " + err.Message()}});
    }
  } else if (m.T == "mon") {
    if (Error err = desk_->SetMonitor(m.I)) sendCtl(Json{{"t", "err"}, {"msg", err.Message()}});
    DeskInfo info = desk_->Info();
    sendCtl(Json{{"t", "mons"}, {"mon", info.Monitor}, {"monitors", monitorsJSON(info.Monitors, true)}});
    desk_->RequestKeyframe();
  } else if (m.T == "clip") {
    (void)desk_->SetClipboard(firstBytes(m.Text, kMaxClipboardBytes));
  } else if (m.T == "q") {
    int ceiling;
    std::shared_ptr<RateController> controller;
    {
      std::lock_guard lock(mu_);
      q_.FPS = m.FPS;
      q_.JPEG = m.Quality;
      q_.Scale = m.Scale;
      q_.Keyint = 1;
      if (m.MaxKbps > 0) q_.MaxKbps = m.MaxKbps;
      ceiling = q_.MaxKbps;
      controller = rc_;
    }
    if (controller) controller->SetMax(ceiling);
    applyQuality();
  } else if (m.T == "diag") {
    startDiag();
  } else if (m.T == "vlog") {
    {
      std::lock_guard lock(mu_);
      auto now = steadyNow();
      if (lastVlog_ && now - *lastVlog_ < kVlogEvery) return;
      lastVlog_ = now;
    }
    std::string text = firstBytes(m.Text, kMaxVlogBytes);
    for (auto& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = ' ';
    }
    log("remote viewer: " + text);
  } else if (m.T == "bye") {
    end(kEndViewer);
  }
}

void live::watch(const Context& ctx) {
  Chan<std::string> cursors;
  if (auto* source = dynamic_cast<CursorSource*>(desk_.get())) cursors = source->CursorChanges();
  Chan<bool> disconnect = desk_->UserDisconnect();
  Chan<std::string> clipboard = desk_->ClipboardChanges();
  Chan<DeskInfo> events = desk_->Events();
  bool stop = false;
  while (!stop && !ctx.Done()) {
    Select sel(ctx);
    sel.Recv<bool>(disconnect, [&](std::optional<bool> v) {
      if (!v) {
        disconnect = Chan<bool>();  // a closed signal stream never fires again
        return;
      }
      end(kEndUser);
      stop = true;
    });
    sel.Recv<std::string>(clipboard, [&](std::optional<std::string> text) {
      if (!text) {
        clipboard = Chan<std::string>();
        return;
      }
      sendClip(firstBytes(*text, kMaxClipboardBytes));
    });
    sel.Recv<DeskInfo>(events, [&](std::optional<DeskInfo> info) {
      if (!info) {
        stop = true;  // the desktop ended its events: stop watching, keep the session
        return;
      }
      sendCtl(Json{{"t", "desk"}, {"desktop", info->Desktop}, {"session", info->Session}, {"user", info->User}});
      sendCtl(Json{{"t", "mons"}, {"mon", info->Monitor}, {"monitors", monitorsJSON(info->Monitors, true)}});
      desk_->RequestKeyframe();
    });
    sel.Recv<std::string>(cursors, [&](std::optional<std::string> name) {
      if (!name) {
        cursors = Chan<std::string>();
        return;
      }
      if (!kCursorNames.count(*name)) return;
      {
        std::lock_guard lock(mu_);
        cursor_ = *name;
      }
      sendCtl(Json{{"t", "cursor"}, {"c", *name}});
    });
    if (sel.Wait() == Select::kDone) return;
  }
}

void live::sendStats() {
  Duration elapsed;
  {
    std::lock_guard lock(mu_);
    auto now = steadyNow();
    elapsed = statsAt_ ? now - *statsAt_ : Duration::zero();
    statsAt_ = now;
  }
  if (elapsed <= Duration::zero() || elapsed > kStatsLongest) {
    frames_.store(0);
    bytes_.store(0);
    return;
  }
  int64_t frameCount = frames_.exchange(0);
  int64_t byteCount = bytes_.exchange(0);
  int targetKbps;
  std::shared_ptr<RateController> controller;
  uint8_t codec;
  {
    std::lock_guard lock(mu_);
    targetKbps = applied_.Kbps;
    controller = rc_;
    codec = lastCodec_;
  }
  double seconds = std::chrono::duration<double>(elapsed).count();
  double sentKbps = static_cast<double>(byteCount) * 8 / seconds / 1000;
  Json msg{{"t", "stats"},
           {"fps", static_cast<int64_t>(static_cast<double>(frameCount) / seconds)},
           {"kbps", sentKbps},
           {"encoder", desk_->Info().Encoder},
           {"codec", codec == kCodecH264 ? "h264" : "jpeg"},
           {"targetKbps", targetKbps},
           {"plis", plis_.load()},
           {"lossKf", lossKF_.load()}};
  if (controller) {
    controller->OnSent(sentKbps);
    controller->Report();
    RateSnapshot snap = controller->Snapshot();
    msg["estKbps"] = snap.REMB;
    msg["lossPct"] = std::round(snap.LossPercent * 10) / 10;
    msg["cuts"] = snap.Cuts;
  }
  if (pace_) msg["paced"] = pace_->paced.load();
  sendCtl(msg);
}

void live::applyQuality() {
  Quality q;
  std::shared_ptr<RateController> controller;
  {
    std::lock_guard lock(mu_);
    q = q_;
    controller = rc_;
  }
  if (controller) {
    RateTarget t = controller->Target(q.FPS);
    q.Kbps = t.Kbps;
    q.FPS = t.FPS;
    q.Congested = controller->Congested();
  }
  bool same;
  {
    std::lock_guard lock(mu_);
    same = q == applied_;
    applied_ = q;
  }
  if (same) return;
  desk_->SetQuality(q);
  if (q.Kbps > 0 && pace_) pace_->SetRate(q.Kbps);
}

}  // namespace tendra
