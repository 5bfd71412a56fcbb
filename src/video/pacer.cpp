/*
 * Next drives each tick: wait, capture, then encodeOne, which decides whether the picture is worth
 * sending and uses JPEG whenever encodeVideo reports a bridge. The encoder search runs beside
 * this, on its own thread or through Go, and hands over its result in vstate_ and venc_ for a
 * later tick to pick up. Capturing, encoding and opening encoders happen without mu_, so state is
 * copied out under the lock and checked again afterwards. Where both locks are held, encMu_ is
 * taken first.
 */
#include "video/pacer.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "video/encoders.h"
#include "video/jpeg.h"
#include "video/quality.h"

namespace tendra {

namespace {

// fps must not be 0; Next replaces an unset quality before it calls this. 30 gives about 33 ms.
Duration tickInterval(int fps) { return Duration(std::chrono::seconds(1)) / fps; }

}  // namespace

// Close comes first: it moves vstate_ away from starting, so a search stops after its current
// attempt. The join waits for that attempt, because the task uses this object.
Pacer::~Pacer() {
  Close();
  if (searchThread_.joinable()) searchThread_.join();
}

void Pacer::SetQuality(const Quality& q) {
  Quality c = Clamp(q);
  std::lock_guard lock(mu_);
  // Compared after clamping, so a request that clamps to the stored values forces nothing.
  if (c.Codec != q_.Codec || c.Scale != q_.Scale || c.JPEG != q_.JPEG) {
    forceKF_ = true;
    keyGen_++;
  }
  q_ = c;
}

void Pacer::Unchanged() {
  std::lock_guard lock(mu_);
  unchanged_ = true;
}

void Pacer::RequestKeyframe() {
  std::lock_guard lock(mu_);
  forceKF_ = true;
  keyGen_++;
}

void Pacer::keyServed(uint64_t keyGen) {
  // A request made during the encoding moved keyGen_ on, say from 5 to 6; serving 5 then leaves
  // forceKF_ set for the next picture.
  if (keyGen == keyGen_) forceKF_ = false;
}

Result<Frame> Pacer::Next(const Context& ctx) {
  for (;;) {
    Duration interval;
    // Stays at the maximum before the first tick, so that one does not wait.
    Duration elapsed = Duration::max();
    {
      std::lock_guard lock(mu_);
      if (q_.FPS == 0) q_ = Clamp(DefaultQuality);
      bool fast = q_.Codec == kCodecNameH264 && vstate_ == kVideoRunning && vencName_ == kHardwareEncoderName;
      interval = tickInterval(fast ? q_.FPS : std::min(q_.FPS, kMaxSoftwareFPS));
      // A clock that stands still (or a tick scheduled ahead) waits one
      // interval at most.
      if (last_ != SteadyTime{}) elapsed = std::max(Duration::zero(), mono() - last_);
    }
    if (elapsed < interval) {
      bool waited = Wait ? Wait(ctx, interval - elapsed) : !ctx.SleepFor(interval - elapsed);
      if (!waited) {
        if (Error err = ctx.Err()) return err;
        return NewError("the wait for the next frame was ended");
      }
    }

    Quality q;
    {
      std::lock_guard lock(mu_);
      SteadyTime t = mono();
      SteadyTime next = last_ + interval;
      // Keep the cadence after a small delay; after falling a whole interval
      // behind, start afresh instead of firing a burst of catch-up ticks.
      last_ = (last_ != SteadyTime{} && t - next < interval) ? next : t;
      // The quality of now, not of before the wait: a change that asked for
      // a key frame must be the one that frame is encoded with.
      q = q_;
      bool fast = q.Codec == kCodecNameH264 && vstate_ == kVideoRunning && vencName_ == kHardwareEncoderName;
      if (!fast) q.FPS = std::min(q.FPS, kMaxSoftwareFPS);
    }

    {
      std::lock_guard lock(mu_);
      unchanged_ = false;  // only this capture may say so
    }
    Result<std::optional<RGBAView>> pic = Capture(ctx);
    if (!pic.ok()) return pic.error();
    // last_ has already moved on, so the loop waits for the next tick instead of spinning.
    if (!pic->has_value()) continue;
    Result<std::optional<Frame>> out = encodeOne(**pic, q);
    if (!out.ok()) return out.error();
    if (out->has_value()) return std::move(**out);
  }
}

Result<std::optional<Frame>> Pacer::encodeOne(const RGBAView& pic, const Quality& q) {
  bool reuse;
  uint32_t seen;
  {
    std::lock_guard lock(mu_);
    reuse = unchanged_ && haveSeen_;
    unchanged_ = false;
    seen = seenSum_;
  }
  uint32_t sum = reuse ? seen : fingerprint_.Of(pic);
  {
    std::lock_guard lock(mu_);
    seenSum_ = sum;
    haveSeen_ = true;
  }
  bool same, video, key;
  int settle;
  uint64_t keyGen;
  {
    std::lock_guard lock(mu_);
    // lastSum_ belongs to the last picture encoded, not the last one captured, so a new picture
    // whose encoding failed still counts as changed.
    same = sum == lastSum_;
    if (!same) settle_ = kSettleFrames;
    video = q.Codec == kCodecNameH264 && !Video.empty() && vstate_ != kVideoGivenUp;
    Duration keyEvery = (video && vstate_ == kVideoRunning) ? Duration(kH264KeyInterval)
                                                             : Duration(std::chrono::seconds(q.Keyint));
    key = forceKF_ || lastKey_ == SteadyTime{} || mono() - lastKey_ >= keyEvery;
    settle = settle_;
    keyGen = keyGen_;
  }
  // An unchanged picture goes on only for a due key frame or a settling pass: one change is
  // followed by up to four H.264 repeats.
  if (same && !key && !(video && settle > 0)) return std::optional<Frame>();

  if (video) {
    bool bridge = false;
    auto out = encodeVideo(pic, q, sum, same, key, keyGen, &bridge);
    if (!bridge) return out;
  }

  // JPEG: while no encoder runs, and for good once all failed.
  if (same && !key) return std::optional<Frame>();
  // settle_ is left alone here, so an encoder found later still gets its settling passes, even on
  // a still screen.
  Result<Frame> frame = Enc->Encode(pic, q, key);
  if (!frame.ok()) return frame.error();
  setName(Enc->Name());
  {
    std::lock_guard lock(mu_);
    lastSum_ = sum;
    if (key) {
      lastKey_ = mono();
      keyServed(keyGen);
    }
  }
  return std::optional<Frame>(std::move(frame).value());
}

Result<std::optional<Frame>> Pacer::encodeVideo(const RGBAView& pic, const Quality& q, uint32_t sum, bool same,
                                                bool key, uint64_t keyGen, bool* bridge) {
  RGBAView src = pic;
  if (q.Scale < kNoScaleAbove) src = videoScale_.Scale(pic, q.Scale);
  // H.264 takes even sizes only: the odd last row or column is left out.
  const int w = src.Width() & ~1, h = src.Height() & ~1;
  if (w == 0 || h == 0) {
    *bridge = true;
    return std::optional<Frame>();
  }
  src.Bounds.MaxX = src.Bounds.MinX + w;
  src.Bounds.MaxY = src.Bounds.MinY + h;

  std::shared_ptr<VideoEncoder> enc, stale;
  int state;
  {
    std::lock_guard lock(mu_);
    enc = venc_;
    state = vstate_;
    // A size change detaches the encoder here and closes it below, once mu_ is released, to keep
    // the lock order. It does not enter vfailed_, so the new search may open the same kind again.
    if (enc && (vencW_ != w || vencH_ != h)) {
      stale = std::exchange(enc, nullptr);
      venc_.reset();
      vstate_ = state = kVideoNone;
    }
  }
  if (stale) {
    std::lock_guard encLock(encMu_);
    stale->Close();
  }
  if (state == kVideoNone) startVideo(w, h, q);
  // Tests the local copy, so even a search that Go ran at once takes effect only from the next
  // tick.
  if (!enc) {
    *bridge = true;
    return std::optional<Frame>();
  }

  bool fresh;
  std::string factory;
  Result<VideoOutput> out = NewError("not encoded");
  {
    // Held for the whole encoding, so Close cannot close the encoder in the middle of it.
    std::lock_guard encLock(encMu_);
    {
      std::lock_guard lock(mu_);
      if (venc_ != enc) return std::optional<Frame>();  // closed or replaced meanwhile
      fresh = std::exchange(vfresh_, false);
      factory = vencName_;
    }
    out = enc->Encode(src, VideoParams{key || fresh, q.FPS, kbps(q), q.Congested});
  }

  if (!out.ok()) {
    bool ours;
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(fmt::format("{}: stopped: {}", factory, out.error()));
      // Later searches skip this factory; with the state back at none, the next picture to reach
      // encodeVideo starts one.
      vfailed_.insert(factory);
      ours = venc_ == enc;  // else Close took it and closes it
      if (ours) {
        venc_.reset();
        vstate_ = kVideoNone;
      }
    }
    if (ours) {
      std::lock_guard encLock(encMu_);
      enc->Close();
    }
    return std::optional<Frame>();
  }

  setName(enc->Name());
  Time at = now();
  {
    std::lock_guard lock(mu_);
    lastSum_ = sum;
    if (same && settle_ > 0) settle_--;
    // A key frame the encoder chose by itself also restarts the key interval.
    if (key || fresh || out->Key) {
      lastKey_ = mono();
      keyServed(keyGen);
    }
  }
  // No data is not an error: an encoder may skip a picture, as OpenH264 does under rate control.
  if (out->Data.empty()) return std::optional<Frame>();
  Frame f;
  f.Codec = kCodecH264;
  f.Key = out->Key;
  f.Width = w;
  f.Height = h;
  f.Data = std::move(out->Data);
  f.At = at;
  return std::optional<Frame>(std::move(f));
}

void Pacer::startVideo(int w, int h, const Quality& q) {
  std::vector<VideoEncoderFactory> video;
  std::set<std::string> failed;
  {
    std::lock_guard lock(mu_);
    if (vstate_ == kVideoStarting || vstate_ == kVideoGivenUp) return;
    vstate_ = kVideoStarting;
    video = Video;
    failed = vfailed_;
  }
  auto task = [this, video = std::move(video), failed = std::move(failed), w, h, q]() mutable {
    search(std::move(video), std::move(failed), w, h, q);
  };
  if (Go) {
    Go(std::move(task));
    return;
  }
  // The previous search ended before the state could leave "running".
  if (searchThread_.joinable()) searchThread_.join();
  try {
    searchThread_ = std::jthread(std::move(task));
  } catch (const std::system_error& e) {
    // Without a thread there is no search, so JPEG stays for good.
    std::lock_guard lock(mu_);
    attempts_.push_back(fmt::format("encoder search: {}", e.what()));
    if (vstate_ == kVideoStarting) vstate_ = kVideoGivenUp;
  }
}

void Pacer::search(std::vector<VideoEncoderFactory> video, std::set<std::string> failed, int w, int h, Quality q) {
  for (const auto& f : video) {
    if (failed.count(f.Name)) continue;
    {
      std::lock_guard lock(mu_);
      if (vstate_ != kVideoStarting) return;  // closed: no further attempts
    }
    // mu_ is free while an encoder opens, so Next goes on with JPEG and Close is not held up. The
    // state is therefore checked again before the encoder is published.
    Result<std::unique_ptr<VideoEncoder>> made =
        f.New ? f.New(VideoConfig{w, h, q.FPS, kbps(q)}) : Result<std::unique_ptr<VideoEncoder>>(NewError("no constructor"));
    if (made.ok() && made.value()) {
      std::shared_ptr<VideoEncoder> enc = std::move(made).value();
      std::string name = enc->Name();
      bool used = false;
      {
        std::lock_guard lock(mu_);
        if (vstate_ == kVideoStarting) {
          attempts_.push_back(fmt::format("{}: ok ({})", f.Name, name));
          venc_ = enc;
          vencName_ = f.Name;
          vencW_ = w;
          vencH_ = h;
          vstate_ = kVideoRunning;
          vfresh_ = true;
          used = true;
        }
      }
      if (!used) enc->Close();  // the pacer was closed while it opened
      return;
    }
    Error err = made.ok() ? NewError("no encoder") : made.error();
    std::lock_guard lock(mu_);
    attempts_.push_back(fmt::format("{}: {}", f.Name, err));
    vfailed_.insert(f.Name);
  }
  std::lock_guard lock(mu_);
  if (vstate_ != kVideoStarting) return;
  // The second text also covers a list whose factories all failed in earlier searches.
  attempts_.push_back(video.empty() ? kNoVideoEncoders : kAllEncodersFailed);
  vstate_ = kVideoGivenUp;
}

void Pacer::setName(const std::string& name) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = name != encName_;
    encName_ = name;
  }
  // Runs with neither lock held, so the callback may call EncoderName or Attempts without a
  // deadlock.
  if (changed && OnEncoder) OnEncoder(name);
}

std::string Pacer::EncoderName() {
  {
    std::lock_guard lock(mu_);
    if (!encName_.empty()) return encName_;
  }
  return Enc ? Enc->Name() : std::string();
}

std::vector<std::string> Pacer::Attempts() {
  std::lock_guard lock(mu_);
  return attempts_;
}

// Waits for an encoding in progress, through encMu_. Next still works afterwards, with JPEG only,
// and a second call finds no encoder to close.
void Pacer::Close() {
  std::shared_ptr<VideoEncoder> enc;
  {
    std::lock_guard lock(mu_);
    enc = std::exchange(venc_, nullptr);
    vstate_ = kVideoGivenUp;
  }
  if (enc) {
    std::lock_guard encLock(encMu_);
    enc->Close();
  }
}

}  // namespace tendra
