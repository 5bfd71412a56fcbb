/*
 * Reads and rewrites session descriptions as plain text, without building a model of them.
 * chooseH264 picks the H.264 payload type to answer with, SDPFingerprint extracts the certificate
 * fingerprint, and adjustAnswer edits a finished answer line by line. The functions keep no state
 * between calls. Media sections are identified by their position among the "m=" lines, counted
 * from 0, both in the choice made from the offer and in the edit of the answer.
 */
#include "rtc/sdp_text.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tendra {

namespace {

constexpr std::string_view kTransportCCExtension = "transport-wide-cc";
// 32 bytes as two hex digits each, with 31 colons between them: 64 + 31 = 95.
constexpr size_t kSHA256FingerprintLength = 95;
constexpr int kMaxPayloadType = 127;  // seven bits in the RTP header

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "a=rtpmap:102 H264/90000" → 102 and "H264/90000"; -1 when malformed.
int leadingNumber(std::string_view s, std::string_view* rest) {
  int v = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for int also ends here. A minus sign is accepted, so callers must still
  // check the range; rest is left untouched on failure.
  if (ec != std::errc() || p == s.data()) return -1;
  *rest = s.substr(static_cast<size_t>(p - s.data()));
  return v;
}

// The value of key in "k1=v1;k2=v2", lower case; "" when absent.
std::string fmtpParam(std::string_view fmtp, std::string_view key) {
  // Lowers keys and values alike, so the key passed in must be lower case to match.
  std::string params = lower(fmtp);
  size_t pos = 0;
  while (pos <= params.size()) {
    size_t end = params.find(';', pos);
    if (end == std::string::npos) end = params.size();
    std::string_view item = std::string_view(params).substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return std::string(item.substr(eq + 1));
    pos = end + 1;
  }
  return "";
}

}  // namespace

std::vector<std::string> sdpLines(std::string_view sdp) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    // Accepts both CRLF and bare LF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

// Collects the payload types and their parameters first and chooses afterwards, because an fmtp
// line may stand before its rtpmap line and the order of kH264Profiles outranks the order in the
// offer. Returns nothing without an enabled video section or a matching format.
std::optional<H264Choice> chooseH264(std::string_view offer) {
  int mline = -1;
  int videoMLine = -1;
  std::vector<std::pair<int, std::string>> h264;  // payload type, fmtp
  std::vector<int> h264Types;
  std::vector<std::pair<int, std::string>> fmtps;
  for (const std::string& line : sdpLines(offer)) {
    if (startsWith(line, "m=")) {
      mline++;
      if (videoMLine >= 0) break;  // only the first enabled video section counts
      // A port of 0 marks a disabled section, so the first digit must be 1 to 9. Skipped sections
      // still count: after an audio section and a disabled video one, the next video section has
      // index 2.
      if (startsWith(line, "m=video ") && line.size() > 8 && line[8] >= '1' && line[8] <= '9') videoMLine = mline;
      continue;
    }
    if (videoMLine < 0 || mline != videoMLine) continue;
    std::string_view rest;
    if (startsWith(line, "a=rtpmap:")) {
      int pt = leadingNumber(std::string_view(line).substr(9), &rest);
      // The rest keeps the space after the number, hence the leading one here.
      if (pt >= 0 && pt <= kMaxPayloadType && upper(rest) == " H264/90000") h264Types.push_back(pt);
    } else if (startsWith(line, "a=fmtp:")) {
      int pt = leadingNumber(std::string_view(line).substr(7), &rest);
      if (pt >= 0 && !rest.empty() && rest.front() == ' ') fmtps.emplace_back(pt, std::string(rest.substr(1)));
    }
  }
  if (videoMLine < 0) return std::nullopt;
  for (std::string_view profile : kH264Profiles) {
    for (int pt : h264Types) {
      for (const auto& [fpt, fmtp] : fmtps) {
        if (fpt != pt) continue;
        // A missing packetization-mode means mode 0, so such a format is passed over too.
        if (fmtpParam(fmtp, "packetization-mode") != "1") continue;
        if (fmtpParam(fmtp, "profile-level-id") != profile) continue;
        return H264Choice{videoMLine, pt, fmtp, std::string(profile)};
      }
    }
  }
  return std::nullopt;
}

// Returns the fingerprint in upper case. The same value may be repeated, for instance once per
// section; a different second value, another hash or a wrong length gives "", as does a text
// without a fingerprint.
std::string SDPFingerprint(std::string_view sdp) {
  // Multi-line, so that ^ and $ match at every line.
  static const RE2 fingerprintLine(R"((?m)^a=fingerprint:(\S+) ([0-9A-Fa-f:]+)\s*$)");
  re2::StringPiece input(sdp.data(), sdp.size());
  std::string name, value, found;
  while (RE2::FindAndConsume(&input, fingerprintLine, &name, &value)) {
    if (upper(name) != "SHA-256") return "";
    value = upper(value);
    if (value.size() != kSHA256FingerprintLength) return "";
    if (!found.empty() && found != value) return "";
    found = value;
  }
  return found;
}

std::string adjustAnswer(std::string_view answer, const AnswerVideo& video) {
  std::string out;
  const int mline = video.MLine;
  const std::string remb = "a=rtcp-fb:" + std::to_string(video.PayloadType) + " goog-remb";
  // The trailing space keeps payload type 10 from matching a line for 102.
  const std::string rtpmap = "a=rtpmap:" + std::to_string(video.PayloadType) + " ";
  const std::string msid = video.StreamID + " " + video.TrackID;
  auto lines = sdpLines(answer);
  // Whether the section already has the line, wherever it stands.
  bool hasRemb = false, hasMaxMessage = false;
  int index = -1;
  // A first pass over the whole answer, because an existing line may stand after the place where
  // the second pass would insert it.
  for (const std::string& line : lines) {
    if (startsWith(line, "m=")) index++;
    if (index == mline && line == remb) hasRemb = true;
    if (startsWith(line, "a=max-message-size:")) hasMaxMessage = true;
  }
  index = -1;
  bool inTarget = false;
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& line = lines[i];
    if (startsWith(line, "m=")) {
      index++;
      inTarget = index == mline;
    }
    if (line.empty() && i + 1 == lines.size()) break;
    // This line and the header extension below go together, in every section, so that the answer
    // no longer agrees to transport-wide feedback.
    if (startsWith(line, "a=rtcp-fb:") && line.find(" transport-cc") != std::string::npos) continue;
    if (startsWith(line, "a=extmap:") && line.find(kTransportCCExtension) != std::string::npos) continue;
    size_t msidAt = line.find("msid:");
    if (inTarget && !video.StreamID.empty() && msidAt != std::string::npos &&
        (startsWith(line, "a=msid:") || startsWith(line, "a=ssrc:"))) {
      // Keeps everything up to and including "msid:" (5 characters) and replaces the rest:
      // "a=ssrc:42 msid:x y" becomes "a=ssrc:42 msid:" plus our stream and track IDs.
      out += line.substr(0, msidAt + 5) + msid + "\r\n";
    } else {
      out += line;
      out += "\r\n";
    }
    // Goes right after the format's rtpmap line; setting the flag keeps it to one insertion.
    if (inTarget && !hasRemb && startsWith(line, rtpmap)) {
      out += remb + "\r\n";
      hasRemb = true;
    }
    // Without the line each side takes the other to read 64 KiB messages at
    // most, too little for a long folder listing.
    if (!hasMaxMessage && startsWith(line, "a=sctp-port:")) {
      out += fmt::format("a=max-message-size:{}\r\n", kMaxMessageSize);
      hasMaxMessage = true;
    }
  }
  return out;
}

}  // namespace tendra
