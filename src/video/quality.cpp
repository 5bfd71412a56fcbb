/*
 * Forces stream settings into their ranges, replacing bad values instead of rejecting them, and
 * resolves the two bitrate fields to one number.
 */
#include "video/quality.h"

#include <algorithm>

namespace tendra {

Quality Clamp(Quality q) {
  if (q.FPS <= 0) q.FPS = 1;
  q.FPS = std::min(q.FPS, kMaxFPS);
  q.JPEG = std::clamp(q.JPEG, kMinJPEGQuality, kMaxJPEGQuality);
  // Written so that NaN also lands on the minimum.
  if (!(q.Scale > kMinScale)) q.Scale = kMinScale;
  if (q.Scale > 1.0) q.Scale = 1.0;
  if (q.Keyint <= 0) q.Keyint = 1;
  q.MaxKbps = std::clamp(q.MaxKbps, 0, kMaxKbpsLimit);
  q.Kbps = std::clamp(q.Kbps, 0, kMaxKbpsLimit);
  // A clamped quality therefore names h264 or carries an empty codec name.
  if (q.Codec != kCodecNameH264) q.Codec.clear();
  return q;
}

int kbps(const Quality& q) {
  if (q.Kbps > 0) return q.Kbps;
  if (q.MaxKbps > 0) return q.MaxKbps;
  return kDefaultKbps;
}

}  // namespace tendra
