/*
 * Turns a list of drawing operations into SVG markup, walking it once in order so that later
 * shapes paint over earlier ones. Two strings grow side by side: visible elements go to the body,
 * while gradients go to the definitions, which must come out ahead of it. Most operations yield
 * one element, but a text operation also takes in the followers right behind it. Colours and text
 * pass through shared helpers that format and escape them.
 */
#include "ui/svg.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/utf8.h"

namespace tendra {

namespace {

constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";

// Leaves <defs> open on purpose: gradients are appended behind the style, and PanelSVG writes the
// closing tag.
constexpr std::string_view kStyleBlock =
    "<defs><style>text{font-family:\"Segoe UI Variable Text\",\"Segoe UI\",Inter,system-ui,"
    "sans-serif}.mono{font-family:\"Cascadia Mono\",\"Cascadia Code\",Consolas,\"JetBrains Mono\","
    "monospace}</style>";

constexpr int kDefaultWeight = 400;

bool isFollower(const PanelOp& op) { return op.Kind == kOpText && op.Follow; }

// GLib allocates the encoded string, so it is copied and then released with g_free, not with free
// or delete.
std::string base64(const std::vector<uint8_t>& bytes) {
  gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// XML 1.0 allows tab, line feed and carriage return among the C0 controls,
// and no U+FFFE or U+FFFF.
bool xmlForbidden(char32_t r) {
  return (r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF;
}

// The fill goes in unescaped, so it must be a ready SVG paint: a colour from svgColor or a
// url(#...) reference.
void writeRect(std::string& body, const PanelRect& r, double round, std::string_view fill) {
  fmt::format_to(std::back_inserter(body),
                 "<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" rx=\"{:.2f}\" "
                 "fill=\"{}\"/>",
                 r.X, r.Y, r.W, r.H, round, fill);
}

// A zero Color2 means a plain fill. Otherwise a vertical gradient runs from Color at the top to
// Color2 at the bottom. The counter is shared by the whole document and raised before use, so ids
// run g1, g2 and so on, and each rectangle refers to its own gradient.
void writeFill(std::string& defs, std::string& body, const PanelOp& op, int& gradients) {
  if (op.Color2 == 0) {
    writeRect(body, op.R, op.Round, svgColor(op.Color));
    return;
  }
  ++gradients;
  fmt::format_to(std::back_inserter(defs),
                 "<linearGradient id=\"g{}\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" "
                 "stop-color=\"{}\"/><stop offset=\"1\" stop-color=\"{}\"/></linearGradient>",
                 gradients, svgColor(op.Color), svgColor(op.Color2));
  writeRect(body, op.R, op.Round, fmt::format("url(#g{})", gradients));
}

// SVG centres a stroke on the shape's edge, so half of Width falls outside R.
void writeOutline(std::string& body, const PanelOp& op) {
  const PanelRect& r = op.R;
  fmt::format_to(std::back_inserter(body),
                 "<rect x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" rx=\"{:.2f}\" "
                 "fill=\"none\" stroke=\"{}\" stroke-width=\"{:.2f}\"/>",
                 r.X, r.Y, r.W, r.H, op.Round, svgColor(op.Color), op.Width);
}

void writeLine(std::string& body, const PanelOp& op) {
  std::string points;
  for (size_t i = 0; i < op.Pts.size(); ++i) {
    if (i > 0) points += ' ';
    fmt::format_to(std::back_inserter(points), "{:.2f},{:.2f}", op.Pts[i].X, op.Pts[i].Y);
  }
  fmt::format_to(std::back_inserter(body),
                 "<polyline points=\"{}\" fill=\"none\" stroke=\"{}\" stroke-width=\"{:.2f}\" "
                 "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>",
                 points, svgColor(op.Color), op.Width);
}

// Angles are in degrees from three o'clock and grow clockwise, because y points down. In a 20 by
// 20 box at the origin, Start 0 and Sweep 270 draw from (20, 10) round to (10, 0).
void writeArc(std::string& body, const PanelOp& op) {
  const PanelRect& r = op.R;
  const double cx = r.X + r.W / 2;
  const double cy = r.Y + r.H / 2;
  const double radius = std::min(r.W, r.H) / 2;
  const double a0 = op.Start * std::numbers::pi / 180;
  const double a1 = (op.Start + op.Sweep) * std::numbers::pi / 180;
  // Two arcs of one radius join the same end points in the same direction of travel; this flag
  // picks the longer one. A sweep of 270 needs 1, a sweep of 90 needs 0.
  const int largeArc = std::abs(op.Sweep) > 180 ? 1 : 0;
  fmt::format_to(std::back_inserter(body),
                 "<path d=\"M {:.2f} {:.2f} A {:.2f} {:.2f} 0 {} 1 {:.2f} {:.2f}\" fill=\"none\" "
                 "stroke=\"{}\" stroke-width=\"{:.2f}\" stroke-linecap=\"round\"/>",
                 cx + radius * std::cos(a0), cy + radius * std::sin(a0), radius, radius, largeArc,
                 cx + radius * std::cos(a1), cy + radius * std::sin(a1), svgColor(op.Color), op.Width);
}

void writeCircle(std::string& body, const PanelOp& op) {
  const PanelRect& r = op.R;
  fmt::format_to(std::back_inserter(body), "<circle cx=\"{:.2f}\" cy=\"{:.2f}\" r=\"{:.2f}\" fill=\"{}\"/>",
                 r.X + r.W / 2, r.Y + r.H / 2, std::min(r.W, r.H) / 2, svgColor(op.Color));
}

// The PNG bytes are embedded as a data URI, so the document needs no other file. The picture keeps
// its proportions and is centred in R, which may leave bars of empty space.
void writeImage(std::string& body, const PanelOp& op, const PanelImages& images) {
  auto it = images.find(op.Image);
  if (it == images.end()) return;
  const PanelRect& r = op.R;
  fmt::format_to(std::back_inserter(body),
                 "<image x=\"{:.2f}\" y=\"{:.2f}\" width=\"{:.2f}\" height=\"{:.2f}\" "
                 "preserveAspectRatio=\"xMidYMid meet\" href=\"data:image/png;base64,{}\"/>",
                 r.X, r.Y, r.W, r.H, base64(it->second));
}

// Writes the chain that starts at ops[i] as one text element and returns the
// index of the first operation after it.
size_t writeTextChain(std::string& body, const std::vector<PanelOp>& ops, size_t i) {
  const PanelOp& lead = ops[i];
  const PanelRect& r = lead.R;
  std::string_view anchor = "start";
  double x = r.X;
  if (lead.Align == kAlignCenter) {
    anchor = "middle";
    x = r.X + r.W / 2;
  } else if (lead.Align == kAlignEnd) {
    anchor = "end";
    x = r.X + r.W;
  }
  fmt::format_to(std::back_inserter(body),
                 "<text{} x=\"{:.2f}\" y=\"{:.2f}\" text-anchor=\"{}\" dominant-baseline=\"central\">{}",
                 lead.Mono ? " class=\"mono\"" : "", x, r.Y + r.H / 2, anchor, svgSpan(lead));
  ++i;
  // Stops at the first operation that is not a follower, even another text, which then leads its
  // own chain.
  for (; i < ops.size() && isFollower(ops[i]); ++i) body += svgSpan(ops[i]);
  body += "</text>";
  return i;
}

}  // namespace

// For example, 0xF719223A gives rgba(25,34,58,0.969), since 0xF7 is 247 and 247 / 255 rounds to
// 0.969.
std::string svgColor(uint32_t argb) {
  return fmt::format("rgba({},{},{},{:.3f})", (argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF,
                     static_cast<double>(argb >> 24) / 255);
}

std::string svgEsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // Decoding by rune rather than by byte is what lets U+FFFE and U+FFFF be recognised. The index
    // moves on before the check, so a dropped rune cannot stall the loop.
    const DecodedRune d = DecodeRune(text, i);
    const std::string_view bytes = text.substr(i, d.Size);
    i += d.Size;
    if (xmlForbidden(d.Rune)) continue;
    switch (d.Rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // An undecodable byte; an encoded U+FFFD is three bytes and kept as it is.
      case kReplacementChar: out += d.Size == 1 ? EncodeRune(kReplacementChar) : std::string(bytes); break;
      default: out += bytes;
    }
  }
  return out;
}

// A weight of 0 stands for unset and becomes 400. Preserved white space matters in chains, where a
// space at the end of one span separates it from the next.
std::string svgSpan(const PanelOp& op) {
  return fmt::format(
      "<tspan font-size=\"{:.2f}\" font-weight=\"{}\" letter-spacing=\"{:.2f}\" fill=\"{}\" "
      "xml:space=\"preserve\">{}</tspan>",
      op.Size, op.Weight == 0 ? kDefaultWeight : op.Weight, op.Tracking, svgColor(op.Color),
      svgEsc(op.Text));
}

std::string PanelSVG(const PanelScene& scene, const PanelImages& images) {
  std::string defs(kStyleBlock);
  std::string body;
  int gradients = 0;
  const std::vector<PanelOp>& ops = scene.Ops;
  // The loop has no increment of its own because a text chain uses up several operations: with a
  // lead at 3 and followers at 4 and 5, the next index is 6.
  for (size_t i = 0; i < ops.size();) {
    const PanelOp& op = ops[i];
    if (op.Kind == kOpText) {
      // A follower reached here does not continue a chain: it is left out.
      if (op.Follow) {
        ++i;
      } else {
        i = writeTextChain(body, ops, i);
      }
      continue;
    }
    if (op.Kind == kOpFill) {
      writeFill(defs, body, op, gradients);
    } else if (op.Kind == kOpOutline) {
      writeOutline(body, op);
    } else if (op.Kind == kOpLine) {
      writeLine(body, op);
    } else if (op.Kind == kOpArc) {
      writeArc(body, op);
    } else if (op.Kind == kOpCircle) {
      writeCircle(body, op);
    } else if (op.Kind == kOpImage) {
      writeImage(body, op, images);
    }
    ++i;
  }
  return fmt::format("<svg xmlns=\"{}\" width=\"{}\" height=\"{}\" viewBox=\"0 0 {} {}\">{}</defs>{}</svg>",
                     kSVGNamespace, scene.W, scene.H, scene.W, scene.H, defs, body);
}

}  // namespace tendra
