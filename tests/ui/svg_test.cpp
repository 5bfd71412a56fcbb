/*
 * Checks the exact SVG text that PanelSVG, svgSpan, svgColor and svgEsc produce, comparing whole
 * strings, so a changed attribute order, space or number of decimals fails a test. Small builders
 * fill in PanelOp values, and sceneOf puts them in a scene. The expected side is built the same
 * way: document() supplies the frame around the definitions and elements a test spells out, and
 * span() supplies one run of text. The later tests call the colour, escaping and span helpers
 * directly, without a scene.
 */
#include "ui/svg.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tendra {
namespace {

// The defs element is left open here on purpose: document() appends the gradients to it and then
// writes the closing tag. Text without a class gets the first font list, and class="mono" selects
// the second.
const std::string kStyle =
    "<defs><style>text{font-family:\"Segoe UI Variable Text\",\"Segoe UI\",Inter,system-ui,sans-serif}"
    ".mono{font-family:\"Cascadia Mono\",\"Cascadia Code\",Consolas,\"JetBrains Mono\",monospace}</style>";

// Width and height are whole numbers without decimals, unlike the coordinates inside the body. The
// defs argument holds only gradient elements and may be empty, because the style and both defs
// tags are added here.
std::string document(int w, int h, const std::string& defs, const std::string& body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(w) + "\" height=\"" +
         std::to_string(h) + "\" viewBox=\"0 0 " + std::to_string(w) + " " + std::to_string(h) + "\">" + kStyle +
         defs + "</defs>" + body + "</svg>";
}

// The size is fixed at 100 by 50, so tests that use this helper compare against document(100, 50,
// ...).
PanelScene sceneOf(std::vector<PanelOp> ops) {
  PanelScene s;
  s.W = 100;
  s.H = 50;
  s.Ops = std::move(ops);
  return s;
}

// A color2 of 0 means a solid fill. A non-zero value makes the fill a gradient from color to
// color2, which then needs an entry in defs.
PanelOp fillOp(PanelRect r, double round, uint32_t color, uint32_t color2 = 0) {
  PanelOp op;
  op.Kind = "fill";
  op.R = r;
  op.Round = round;
  op.Color = color;
  op.Color2 = color2;
  return op;
}

// Align, Mono and Tracking keep their defaults, and tests that need them set them afterwards. With
// follow set, the operation continues the text before it instead of starting an element of its
// own.
PanelOp textOp(PanelRect r, std::string text, double size, int weight, uint32_t color, bool follow = false) {
  PanelOp op;
  op.Kind = "text";
  op.R = r;
  op.Text = std::move(text);
  op.Size = size;
  op.Weight = weight;
  op.Color = color;
  op.Follow = follow;
  return op;
}

PanelOp circleOp(PanelRect r, uint32_t color) {
  PanelOp op;
  op.Kind = "circle";
  op.R = r;
  op.Color = color;
  return op;
}

// Everything except the weight is pasted in as given. Callers pass size and tracking already
// written with two decimals, text already escaped, and the weight as it should appear in the
// output, so 400 where the operation holds 0.
std::string span(const std::string& size, int weight, const std::string& tracking, const std::string& fill,
                 const std::string& text) {
  return "<tspan font-size=\"" + size + "\" font-weight=\"" + std::to_string(weight) + "\" letter-spacing=\"" +
         tracking + "\" fill=\"" + fill + "\" xml:space=\"preserve\">" + text + "</tspan>";
}

TEST(PanelSVGTest, EmptySceneHasOnlyRootStyleAndEnd) {
  PanelScene s;
  s.W = 532;
  s.H = 418;
  s.Animate = true;
  // A hit area and the Animate flag must leave no trace in the SVG, so the expected document has
  // empty defs and an empty body.
  s.Hits.push_back(PanelHit{"drag", {0, 0, 10, 10}, false, true});
  EXPECT_EQ(PanelSVG(s, {}), document(532, 418, "", ""));
}

// The solid fill in the middle must not use up a number, so the third operation refers to g2 and
// not g3. Numbering also has to restart on each call, which the repeated comparison at the end
// proves.
TEST(PanelSVGTest, GradientsAreNumberedPerDocumentInOperationOrder) {
  PanelScene s = sceneOf({
      fillOp({1, 2, 3, 4}, 5, 0xFF000000, 0xFFFFFFFF),
      fillOp({0.5, 0.25, 7, 8}, 0, 0x40FFFFFF),  // solid: no gradient
      fillOp({0, 0, 10, 10}, 0, 0x80FF0000, 0x800000FF),
  });
  // The line from y1=0 to y2=1 with equal x values runs the gradient from top to bottom, with
  // Color at the top and Color2 at the bottom. Alpha is the top byte of the colour divided by 255:
  // 0x80 is 128 / 255 = 0.502.
  const std::string defs =
      "<linearGradient id=\"g1\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" "
      "stop-color=\"rgba(0,0,0,1.000)\"/><stop offset=\"1\" stop-color=\"rgba(255,255,255,1.000)\"/>"
      "</linearGradient>"
      "<linearGradient id=\"g2\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\"><stop offset=\"0\" "
      "stop-color=\"rgba(255,0,0,0.502)\"/><stop offset=\"1\" stop-color=\"rgba(0,0,255,0.502)\"/>"
      "</linearGradient>";
  const std::string body =
      "<rect x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" rx=\"5.00\" fill=\"url(#g1)\"/>"
      "<rect x=\"0.50\" y=\"0.25\" width=\"7.00\" height=\"8.00\" rx=\"0.00\" fill=\"rgba(255,255,255,0.251)\"/>"
      "<rect x=\"0.00\" y=\"0.00\" width=\"10.00\" height=\"10.00\" rx=\"0.00\" fill=\"url(#g2)\"/>";
  EXPECT_EQ(PanelSVG(s, {}), document(100, 50, defs, body));
  // A second document starts counting again.
  EXPECT_EQ(PanelSVG(s, {}), document(100, 50, defs, body));
}

// The first operation alone decides position, anchor and font class. Centred in {10, 20, 100, 40}
// the anchor is x = 10 + 100 / 2 = 60 and y = 20 + 40 / 2 = 40. The followers carry odd rectangles
// to show that these are ignored, while their size, weight, tracking and colour still reach their
// own tspan.
TEST(PanelSVGTest, TextChainBecomesOneElementPlacedByItsFirstOperation) {
  PanelOp lead = textOp({10, 20, 100, 40}, "Velto", 13.5, 700, 0xFFE8EEFC);
  lead.Align = 1;
  PanelOp second = textOp({999, 999, 1, 1}, " is connected", 13.5, 0, 0xFFE8EEFC, true);
  second.Align = 2;  // ignored for followers
  // Mono on a follower has no effect either: the expected text element has no class attribute.
  second.Mono = true;
  PanelOp third = textOp({-5, -5, 3, 3}, "· Dana", 13.5, 400, 0xFF9AA8C7, true);
  third.Tracking = 1.5;
  // The circle ends the chain, so the text element must be closed before it is drawn. Its box is
  // 10 by 20, which gives the centre (5, 10) and, from the shorter side, the radius 5.
  PanelScene s = sceneOf({lead, second, third, circleOp({0, 0, 10, 20}, 0xFF22C55E)});

  const std::string body =
      "<text x=\"60.00\" y=\"40.00\" text-anchor=\"middle\" dominant-baseline=\"central\">" +
      span("13.50", 700, "0.00", "rgba(232,238,252,1.000)", "Velto") +
      span("13.50", 400, "0.00", "rgba(232,238,252,1.000)", " is connected") +
      span("13.50", 400, "1.50", "rgba(154,168,199,1.000)", "· Dana") +
      "</text><circle cx=\"5.00\" cy=\"10.00\" r=\"5.00\" fill=\"rgba(34,197,94,1.000)\"/>";
  EXPECT_EQ(PanelSVG(s, {}), document(100, 50, "", body));
}

// A follower needs a text operation directly before it, or an unbroken run of followers leading
// back to one. Otherwise it has no element to join and is dropped, while the operations around it
// are still drawn.
TEST(PanelSVGTest, FollowerOutsideAChainIsLeftOut) {
  const PanelOp stray = textOp({0, 0, 10, 10}, "stray", 12, 400, 0xFFFFFFFF, true);
  const PanelOp dot = circleOp({0, 0, 4, 4}, 0xFFFFFFFF);
  const std::string dotSVG = "<circle cx=\"2.00\" cy=\"2.00\" r=\"2.00\" fill=\"rgba(255,255,255,1.000)\"/>";
  struct Case {
    const char* name;
    std::vector<PanelOp> ops;
    std::string body;
  };
  const Case cases[] = {
      {"first in the list", {stray, dot}, dotSVG},
      {"after a non-text operation", {dot, stray}, dotSVG},
      {"after a chain broken by a circle",
       {textOp({0, 0, 10, 10}, "a", 12, 400, 0xFFFFFFFF), dot, stray},
       "<text x=\"0.00\" y=\"5.00\" text-anchor=\"start\" dominant-baseline=\"central\">" +
           span("12.00", 400, "0.00", "rgba(255,255,255,1.000)", "a") + "</text>" + dotSVG},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PanelSVG(sceneOf(c.ops), {}), document(100, 50, "", c.body)) << c.name;
  }
}

TEST(PanelSVGTest, MissingImageIsSkippedAndKnownImageIsBase64) {
  PanelOp missing;
  missing.Kind = "image";
  missing.R = {1, 2, 3, 4};
  missing.Image = "nope";
  // Copying keeps the rectangle the same, so the two operations differ only in the image name, and
  // only the lookup in PanelImages can explain why one is drawn.
  PanelOp logo = missing;
  logo.Image = "logo";
  PanelScene s = sceneOf({missing, circleOp({0, 0, 4, 4}, 0xFF000000), logo});
  // Four bytes are one full base64 group of three plus a single byte, so the result YWJjZA== also
  // covers the padding.
  const PanelImages images{{"logo", {'a', 'b', 'c', 'd'}}};
  const std::string body =
      "<circle cx=\"2.00\" cy=\"2.00\" r=\"2.00\" fill=\"rgba(0,0,0,1.000)\"/>"
      "<image x=\"1.00\" y=\"2.00\" width=\"3.00\" height=\"4.00\" preserveAspectRatio=\"xMidYMid meet\" "
      "href=\"data:image/png;base64,YWJjZA==\"/>";
  EXPECT_EQ(PanelSVG(s, images), document(100, 50, "", body));
}

TEST(PanelSVGTest, ElementsPerKind) {
  PanelOp outline;
  outline.Kind = "outline";
  outline.R = {1.5, 2.25, 3, 4};
  outline.Round = 2;
  outline.Color = 0x24FFFFFF;
  outline.Width = 1;

  PanelOp line;
  line.Kind = "line";
  line.Pts = {{1, 2}, {3.456, 4}, {-0.5, 10}};
  line.Color = 0xFF9AA8C7;
  line.Width = 1.6;

  // The box gives the centre (10, 10) and the radius 10. Angles are in degrees and grow clockwise
  // on the screen because y points down: 0 is (20, 10), 90 is (10, 20) and 180 is (0, 10).
  auto arc = [](double start, double sweep) {
    PanelOp op;
    op.Kind = "arc";
    op.R = {0, 0, 20, 20};
    op.Start = start;
    op.Sweep = sweep;
    op.Color = 0xFF3B82F6;
    op.Width = 2;
    return op;
  };

  // Starting from a valid circle leaves the unknown Kind as the only reason for the empty output.
  PanelOp unknown = circleOp({0, 0, 1, 1}, 0xFFFFFFFF);
  unknown.Kind = "blur";

  struct Case {
    const char* name;
    PanelOp op;
    std::string svg;
  };
  // The large-arc flag, the first of the two after the rotation, is set only when the size of the
  // sweep exceeds 180, whatever its sign: 270 and -270 give 1, exactly 180 gives 0. Numbers are
  // rounded to two decimals, so 3.456 becomes 3.46. The circle in {10, 0, 30, 8} has its centre at
  // 10 + 30 / 2 = 25 and the radius 8 / 2 = 4.
  const Case cases[] = {
      {"outline", outline,
       "<rect x=\"1.50\" y=\"2.25\" width=\"3.00\" height=\"4.00\" rx=\"2.00\" fill=\"none\" "
       "stroke=\"rgba(255,255,255,0.141)\" stroke-width=\"1.00\"/>"},
      {"line", line,
       "<polyline points=\"1.00,2.00 3.46,4.00 -0.50,10.00\" fill=\"none\" stroke=\"rgba(154,168,199,1.000)\" "
       "stroke-width=\"1.60\" stroke-linecap=\"round\" stroke-linejoin=\"round\"/>"},
      {"three-quarter arc takes the large arc", arc(0, 270),
       "<path d=\"M 20.00 10.00 A 10.00 10.00 0 1 1 10.00 0.00\" fill=\"none\" stroke=\"rgba(59,130,246,1.000)\" "
       "stroke-width=\"2.00\" stroke-linecap=\"round\"/>"},
      {"half arc takes the small arc", arc(180, 180),
       "<path d=\"M 0.00 10.00 A 10.00 10.00 0 0 1 20.00 10.00\" fill=\"none\" stroke=\"rgba(59,130,246,1.000)\" "
       "stroke-width=\"2.00\" stroke-linecap=\"round\"/>"},
      {"negative sweep over 180 is large", arc(90, -270),
       "<path d=\"M 10.00 20.00 A 10.00 10.00 0 1 1 0.00 10.00\" fill=\"none\" stroke=\"rgba(59,130,246,1.000)\" "
       "stroke-width=\"2.00\" stroke-linecap=\"round\"/>"},
      {"circle uses the smaller side", circleOp({10, 0, 30, 8}, 0x00000000),
       "<circle cx=\"25.00\" cy=\"4.00\" r=\"4.00\" fill=\"rgba(0,0,0,0.000)\"/>"},
      {"unknown kind draws nothing", unknown, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PanelSVG(sceneOf({c.op}), {}), document(100, 50, "", c.svg)) << c.name;
  }
}

// The box {10, 20, 100, 10} puts x at its left edge 10, its middle 60 or its right edge 110, and y
// at 20 + 10 / 2 = 25. An Align outside 0 to 2, here 7, falls back to start.
TEST(PanelSVGTest, TextAnchorComesFromAlign) {
  struct Case {
    int align;
    bool mono;
    std::string open;
  };
  const Case cases[] = {
      {0, false, "<text x=\"10.00\" y=\"25.00\" text-anchor=\"start\" dominant-baseline=\"central\">"},
      {1, false, "<text x=\"60.00\" y=\"25.00\" text-anchor=\"middle\" dominant-baseline=\"central\">"},
      {2, false, "<text x=\"110.00\" y=\"25.00\" text-anchor=\"end\" dominant-baseline=\"central\">"},
      {7, false, "<text x=\"10.00\" y=\"25.00\" text-anchor=\"start\" dominant-baseline=\"central\">"},
      {1, true, "<text class=\"mono\" x=\"60.00\" y=\"25.00\" text-anchor=\"middle\" dominant-baseline=\"central\">"},
  };
  for (const Case& c : cases) {
    PanelOp op = textOp({10, 20, 100, 10}, "123 456 789", 44, 600, 0xFFE8EEFC);
    op.Align = c.align;
    op.Mono = c.mono;
    op.Tracking = 3;
    const std::string body =
        c.open + span("44.00", 600, "3.00", "rgba(232,238,252,1.000)", "123 456 789") + "</text>";
    EXPECT_EQ(PanelSVG(sceneOf({op}), {}), document(100, 50, "", body)) << c.align << " " << c.mono;
  }
}

// Colours are packed as alpha, red, green, blue from the top byte down. 0xF719223A splits into F7,
// 19, 22 and 3A, that is 247 / 255 = 0.969 and 25, 34, 58. Alpha keeps three decimals even when it
// is 0 or 1.
TEST(SvgColorTest, Formats) {
  struct Case {
    uint32_t color;
    const char* want;
  };
  const Case cases[] = {
      {0xF719223A, "rgba(25,34,58,0.969)"},
      {0xFFFFFFFF, "rgba(255,255,255,1.000)"},
      {0x00000000, "rgba(0,0,0,0.000)"},
      {0x06000000, "rgba(0,0,0,0.024)"},
      {0x0A2563EB, "rgba(37,99,235,0.039)"},
  };
  for (const Case& c : cases) EXPECT_EQ(svgColor(c.color), c.want) << std::hex << c.color;
}

// Input counts as plain text, never as markup, so an ampersand that already starts an entity is
// escaped again. The ampersands that escaping itself adds must not be: "<" becomes "&lt;" and not
// "&amp;lt;". Apostrophes and non-ASCII letters pass unchanged.
TEST(SvgEscTest, EscapesMarkupCharactersOnce) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"A<B & \"C\"", "A&lt;B &amp; &quot;C&quot;"},
      {"&amp;", "&amp;amp;"},
      {"it's > café …", "it's &gt; café …"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(svgEsc(c.in), c.want) << c.in;
}

// Texts come from the CRM: what XML 1.0 forbids is dropped and bytes that are
// not UTF-8 become U+FFFD, so the document stays well-formed.
TEST(SvgEscTest, KeepsTheDocumentWellFormed) {
  using namespace std::string_literals;
  // The input is a std::string, built with the s suffix where needed, because a const char* would
  // end at the NUL in the first case.
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  // Invalid input is replaced byte by byte: the cut sequence E2 80 gives two U+FFFD, and the "<"
  // after it is still escaped. Valid UTF-8 for a forbidden character is dropped without a
  // replacement. The literal "a\x80" "b" is split because b is a hex digit and would otherwise be
  // read as part of the escape.
  const Case cases[] = {
      {"NUL", "Da\0na"s, "Dana"},
      {"C0 controls", "a\x01\x08\x0B\x0C\x1B[2J\x1F", "a[2J"},
      {"tab, line feed and carriage return are allowed", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"a stray continuation byte", "a\x80" "b", "a" + bad + "b"},
      {"a lone lead byte at the end", "caf\xC3", "caf" + bad},
      {"a cut three-byte sequence", "\xE2\x80<", bad + bad + "&lt;"},
      {"an overlong form", "\xC0\xAF", bad + bad},
      {"an encoded surrogate", "\xED\xA0\x80", bad + bad + bad},
      {"U+FFFE and U+FFFF are not characters", "x\xEF\xBF\xBEy\xEF\xBF\xBF", "xy"},
      {"DEL, C1 and astral characters are allowed", "\x7F\xC2\x85\xF0\x9F\x98\x80", "\x7F\xC2\x85\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(svgEsc(c.in), c.want) << c.name;
}

TEST(SvgSpanTest, ZeroWeightIsWrittenAs400AndTextIsEscaped) {
  PanelOp op = textOp({}, "<b>", 12.5, 0, 0xFF9AA8C7);
  op.Tracking = 2;
  EXPECT_EQ(svgSpan(op), span("12.50", 400, "2.00", "rgba(154,168,199,1.000)", "&lt;b&gt;"));
}

}  // namespace
}  // namespace tendra
