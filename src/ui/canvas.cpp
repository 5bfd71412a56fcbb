/*
 * Draws a scene operation by operation with Cairo, and its text with Pango, into a pixel buffer
 * owned by the caller. Draw clears the buffer and hands the operations in order to impl::draw,
 * which scales each from logical units to device pixels and turns it into a filled or stroked
 * path, a picture or text. Fonts, their metrics and converted pictures are made on first use and
 * kept in impl until the canvas dies. Text operations also share textEnd, which lets one text
 * continue where an earlier one ended, so the order of the operations matters.
 */
#include "ui/canvas.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <set>

#include "core/utf8.h"

namespace tendra {

namespace {

// Both ends of a quarter circle are among its points, so they lie 90 / 14, about 6.4 degrees,
// apart. Four corners give the 60 of kRoundRectPoints.
constexpr int kArcPoints = 15;
// The layout box used for measuring: wide enough for any one line.
constexpr double kMeasureWidth = 10000;
// Drawn text boxes are this much wider than the measured text.
constexpr float kTextSlack = 4;

enum class fontClass { regular, semibold, bold, mono };

fontClass classOf(const PanelOp& op) {
  if (op.Mono) return fontClass::mono;
  if (op.Weight >= 700) return fontClass::bold;
  if (op.Weight >= 600) return fontClass::semibold;
  return fontClass::regular;
}

// Takes straight 0xAARRGGBB, which Cairo premultiplies itself: 0x80FF0000 is full red at alpha 128
// / 255, about 0.5.
void setColor(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0, (argb & 0xFF) / 255.0,
                        (argb >> 24) / 255.0);
}

void addColorStop(cairo_pattern_t* p, double offset, uint32_t argb) {
  cairo_pattern_add_color_stop_rgba(p, offset, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                                    (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
}

// pts must not be empty, since the first point is read unchecked; the callers see to that. The new
// path drops whatever an earlier operation left behind, such as the current point of a text.
void polygonPath(cairo_t* cr, const std::vector<PtF>& pts, bool closed) {
  cairo_new_path(cr);
  cairo_move_to(cr, pts[0].X, pts[0].Y);
  for (size_t i = 1; i < pts.size(); ++i) cairo_line_to(cr, pts[i].X, pts[i].Y);
  if (closed) cairo_close_path(cr);
}

void fillPolygon(cairo_t* cr, const std::vector<PtF>& pts, uint32_t color) {
  if (pts.size() < 3) return;
  polygonPath(cr, pts, true);
  setColor(cr, color);
  cairo_fill(cr);
}

void setPen(cairo_t* cr, uint32_t color, float width) {
  setColor(cr, color);
  cairo_set_line_width(cr, width);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::vector<PtF> roundRect(float x, float y, float w, float h, float r) {
  // A radius of 30 in a 100 x 20 box becomes 10, and a negative one 0, which leaves 15 equal
  // points at each corner.
  r = std::max(0.0f, std::min({r, w / 2, h / 2}));
  struct corner {
    float cx, cy;
    double a0;
  };
  const double q = std::numbers::pi / 2;
  const corner corners[] = {
      {x + w - r, y + h - r, 0}, {x + r, y + h - r, q}, {x + r, y + r, 2 * q}, {x + w - r, y + r, 3 * q}};
  std::vector<PtF> pts;
  pts.reserve(kRoundRectPoints);
  for (const corner& c : corners) {
    for (int i = 0; i < kArcPoints; ++i) {
      const double a = c.a0 + i * q / (kArcPoints - 1);
      pts.push_back({static_cast<float>(c.cx + r * std::cos(a)), static_cast<float>(c.cy + r * std::sin(a))});
    }
  }
  return pts;
}

std::vector<PtF> circle(float cx, float cy, float r) {
  std::vector<PtF> pts;
  pts.reserve(kCirclePoints);
  for (int i = 0; i < kCirclePoints; ++i) {
    const double a = i * 2 * std::numbers::pi / kCirclePoints;
    pts.push_back({static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
  }
  return pts;
}

FontFamilies DefaultFontFamilies() {
  FontFamilies f;
  f.Regular = {"Segoe UI Variable Text", "Segoe UI", "Tahoma", "Arial", "Inter", "DejaVu Sans"};
  f.Semibold = {"Segoe UI Variable Text Semibold", "Segoe UI Semibold", "Segoe UI", "Tahoma", "Arial", "Inter",
                "DejaVu Sans"};
  f.Mono = {"Cascadia Mono SemiBold", "Cascadia Mono", "Consolas", "Courier New", "JetBrains Mono",
            "DejaVu Sans Mono"};
  return f;
}

struct SceneCanvas::impl {
  ImageLookup lookup;
  FontFamilies families;
  PangoFontMap* fontMap = nullptr;
  PangoContext* pango = nullptr;
  std::set<std::string> installed;  // lower-case family names
  // (⌊pixel size · 10⌋, class) -> font; an absent one is cached as null.
  std::map<std::tuple<int, int>, PangoFontDescription*> fonts;
  // name -> Cairo surface over premultiplied pixels; absent cached as null.
  std::map<std::string, cairo_surface_t*, std::less<>> images;
  // Keyed by pointers that fonts owns; this works because no description is freed before the
  // destructor.
  std::map<PangoFontDescription*, std::pair<double, double>> fontMetrics;  // ascent, descent
  // Where a Follow text starts, in device pixels; 0 means that no text has set it in this drawing.
  float textEnd = 0;

  impl(ImageLookup l, FontFamilies f) : lookup(std::move(l)), families(std::move(f)) {
    fontMap = pango_cairo_font_map_new();
    pango = pango_font_map_create_context(fontMap);
    // Unhinted metrics, so that measured widths scale with the size.
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(pango, opts);
    cairo_font_options_destroy(opts);
    PangoFontFamily** fams = nullptr;
    int n = 0;
    pango_font_map_list_families(fontMap, &fams, &n);
    for (int i = 0; i < n; ++i) installed.insert(lower(pango_font_family_get_name(fams[i])));
    g_free(fams);
  }

  ~impl() {
    for (auto& [k, f] : fonts)
      if (f) pango_font_description_free(f);
    for (auto& [k, s] : images)
      if (s) cairo_surface_destroy(s);
    g_object_unref(pango);
    g_object_unref(fontMap);
  }

  const std::string* firstInstalled(const std::vector<std::string>& list) const {
    for (const auto& name : list)
      if (installed.contains(lower(name))) return &name;
    return nullptr;
  }

  // The key holds the size in tenths of a pixel: size 11 at scale 1.25 is 13.75 and gives 137.
  // Sizes within the same tenth share the font made for the first of them.
  PangoFontDescription* font(const PanelOp& op, double scale) {
    const double px = scale * op.Size;
    const fontClass cls = classOf(op);
    const auto key = std::make_tuple(static_cast<int>(std::floor(px * 10)), static_cast<int>(cls));
    if (auto it = fonts.find(key); it != fonts.end()) return it->second;
    // Bold has no list of its own and uses the regular families with a bold weight.
    const std::vector<std::string>& list = cls == fontClass::mono       ? families.Mono
                                           : cls == fontClass::semibold ? families.Semibold
                                                                        : families.Regular;
    PangoFontDescription* desc = nullptr;
    // With no installed family or a size of 0 or less, desc stays null and is cached as such;
    // measure then returns 0 and text draws nothing.
    if (const std::string* family = firstInstalled(list); family != nullptr && px > 0) {
      desc = pango_font_description_new();
      pango_font_description_set_family(desc, family->c_str());
      // An absolute size is in pixels, not points, so no DPI setting is applied on top of scale.
      pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
      // Families without their own bold face get the weight from fontconfig.
      pango_font_description_set_weight(desc, cls == fontClass::bold ? PANGO_WEIGHT_BOLD
                                              : cls == fontClass::regular ? PANGO_WEIGHT_NORMAL
                                                                          : PANGO_WEIGHT_SEMIBOLD);
    }
    fonts.emplace(key, desc);
    return desc;
  }

  // The caller owns the returned layout and must unref it. Single paragraph mode keeps line breaks
  // in the text from starting new lines.
  PangoLayout* layout(PangoFontDescription* f, const std::string& text, double width) {
    PangoLayout* l = pango_layout_new(pango);
    pango_layout_set_font_description(l, f);
    pango_layout_set_single_paragraph_mode(l, TRUE);
    pango_layout_set_width(l, static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
    pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
    return l;
  }

  float measure(PangoFontDescription* f, const std::string& text) {
    if (f == nullptr || text.empty()) return 0;
    PangoLayout* l = layout(f, text, kMeasureWidth);
    PangoRectangle logical{};
    pango_layout_get_extents(l, nullptr, &logical);
    g_object_unref(l);
    return static_cast<float>(logical.width) / PANGO_SCALE;
  }

  // One line in the box, vertically centred: the middle between the font's
  // ascent and descent sits on the box's middle, as SVG's central baseline.
  // cut: an overlong text ends with an ellipsis inside the box.
  void drawText(cairo_t* cr, PangoFontDescription* f, const std::string& text, uint32_t color, float x, float y,
                float w, float h, bool cut = true) {
    if (f == nullptr || text.empty() || w <= 0) return;
    PangoLayout* l = layout(f, text, cut ? w : kMeasureWidth);
    const auto [ascent, descent] = metrics(f);
    // With y 10, h 20, ascent 12 and descent 4 the baseline is 10 + 10 + 4 = 24: the text spans 12
    // to 28, centred on 20.
    const double baseline = y + h / 2.0 + (ascent - descent) / 2;
    setColor(cr, color);
    cairo_move_to(cr, x, baseline - static_cast<double>(pango_layout_get_baseline(l)) / PANGO_SCALE);
    pango_layout_set_width(l, cut ? static_cast<int>(w * PANGO_SCALE) : -1);
    pango_cairo_show_layout(cr, l);
    g_object_unref(l);
  }

  std::pair<double, double> metrics(PangoFontDescription* f) {
    if (auto it = fontMetrics.find(f); it != fontMetrics.end()) return it->second;
    PangoFontMetrics* m = pango_context_get_metrics(pango, f, nullptr);
    const std::pair<double, double> v{static_cast<double>(pango_font_metrics_get_ascent(m)) / PANGO_SCALE,
                                      static_cast<double>(pango_font_metrics_get_descent(m)) / PANGO_SCALE};
    pango_font_metrics_unref(m);
    fontMetrics.emplace(f, v);
    return v;
  }

  // A picture that is absent or unusable is cached as null, so lookup is not asked for it again.
  cairo_surface_t* image(const std::string& name) {
    if (auto it = images.find(name); it != images.end()) return it->second;
    cairo_surface_t* surface = nullptr;
    std::shared_ptr<const DecodedImage> img = lookup ? lookup(name) : nullptr;
    // The buffer must hold every row before the loop below reads it; the size is multiplied as
    // size_t to keep it from overflowing int.
    if (img && img->W > 0 && img->H > 0 && img->RGBA.size() >= static_cast<size_t>(img->W) * img->H * 4) {
      surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, img->W, img->H);
      if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        surface = nullptr;
      } else {
        // Cairo requires the flush before its pixels are written directly and the mark_dirty
        // after.
        cairo_surface_flush(surface);
        uint8_t* dst = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int yy = 0; yy < img->H; ++yy) {
          auto* row = reinterpret_cast<uint32_t*>(dst + static_cast<size_t>(yy) * stride);
          const uint8_t* src = img->RGBA.data() + static_cast<size_t>(yy) * img->W * 4;
          for (int xx = 0; xx < img->W; ++xx) {
            const uint32_t a = src[4 * xx + 3];
            // Rounded product: c 200 at a 128 gives (25600 + 127) / 255 = 100. At a 255 c is
            // unchanged, and the result never exceeds a, as premultiplied colour requires.
            auto pm = [a](uint32_t c) { return (c * a + 127) / 255; };
            row[xx] = (a << 24) | (pm(src[4 * xx]) << 16) | (pm(src[4 * xx + 1]) << 8) | pm(src[4 * xx + 2]);
          }
        }
        cairo_surface_mark_dirty(surface);
      }
    }
    images.emplace(name, surface);
    return surface;
  }

  void text(cairo_t* cr, const PanelOp& op, double s, float x, float y, float w, float h) {
    PangoFontDescription* f = font(op, s);
    if (f == nullptr) return;
    // Tracked text is placed character by character, each measured alone, so that a fixed gap can
    // follow it; this branch neither reads nor sets textEnd.
    if (op.Tracking > 0) {
      const float t = static_cast<float>(op.Tracking * s);
      std::vector<std::pair<std::string, float>> chars;
      float total = 0;
      for (size_t pos = 0; pos < op.Text.size();) {
        const DecodedRune r = DecodeRune(op.Text, pos);
        std::string ch = op.Text.substr(pos, r.Size);
        pos += r.Size;
        const float cw = measure(f, ch);
        total += cw + t;
        chars.emplace_back(std::move(ch), cw);
      }
      // total includes a gap after the last character, which is taken off for the alignment: three
      // of 10 with gaps of 2 fill 34, so in a box of 100 they start at 33.
      if (op.Align == kAlignCenter) x += (w - (total - t)) / 2;
      else if (op.Align == kAlignEnd) x = x + w - (total - t);
      for (const auto& [ch, cw] : chars) {
        drawText(cr, f, ch, op.Color, x, y, cw + kTextSlack, h, false);
        x += cw + t;
      }
      return;
    }
    const float m = measure(f, op.Text);
    int align = op.Align;
    // A text ending at 70 puts this one at x 70, in a box of its own width, where alignment has no
    // effect. When textEnd is 0 the operation's own box and alignment apply.
    if (op.Follow && textEnd > 0) {
      x = textEnd;
      w = m + kTextSlack;
      align = kAlignStart;
    }
    textEnd = x + m;
    if (align == kAlignCenter && m < w) textEnd = (x + (w - m) / 2) + m;
    // Text that is not narrower than its box starts at the left edge and is cut to the box's
    // width. Where it is narrower, the slack keeps rounding of the width from cutting it.
    if (align == kAlignCenter && m < w) drawText(cr, f, op.Text, op.Color, x + (w - m) / 2, y, m + kTextSlack, h);
    else if (align == kAlignEnd && m < w) drawText(cr, f, op.Text, op.Color, x + w - m, y, m + kTextSlack, h);
    else drawText(cr, f, op.Text, op.Color, x, y, w, h);
  }

  void draw(cairo_t* cr, const PanelOp& op, double s) {
    const float x = static_cast<float>(op.R.X * s), y = static_cast<float>(op.R.Y * s);
    const float w = static_cast<float>(op.R.W * s), h = static_cast<float>(op.R.H * s);
    // A pen is never thinner than one device pixel: width 0.5 at scale 1 gives 1.
    const float pen = static_cast<float>(std::max(1.0, op.Width * s));
    if (op.Kind == kOpFill) {
      const auto pts = roundRect(x, y, w, h, static_cast<float>(op.Round * s));
      if (op.Color2 == 0) {
        fillPolygon(cr, pts, op.Color);
        return;
      }
      // Runs from top to bottom and ends one pixel past the box, so with h 30 the bottom edge is
      // 30 / 31 of the way to Color2.
      cairo_pattern_t* grad = cairo_pattern_create_linear(x, y, x, y + h + 1);
      if (cairo_pattern_status(grad) != CAIRO_STATUS_SUCCESS) {
        cairo_pattern_destroy(grad);
        fillPolygon(cr, pts, op.Color);
        return;
      }
      addColorStop(grad, 0, op.Color);
      addColorStop(grad, 1, op.Color2);
      cairo_pattern_set_extend(grad, CAIRO_EXTEND_REFLECT);
      polygonPath(cr, pts, true);
      cairo_set_source(cr, grad);
      cairo_fill(cr);
      cairo_pattern_destroy(grad);
    } else if (op.Kind == kOpOutline) {
      const auto pts = roundRect(x, y, w, h, static_cast<float>(op.Round * s));
      polygonPath(cr, pts, true);
      setPen(cr, op.Color, pen);
      cairo_stroke(cr);
    } else if (op.Kind == kOpLine) {
      if (op.Pts.size() < 2) return;
      std::vector<PtF> pts;
      for (const PanelPoint& p : op.Pts) pts.push_back({static_cast<float>(p.X * s), static_cast<float>(p.Y * s)});
      polygonPath(cr, pts, false);
      setPen(cr, op.Color, pen);
      cairo_stroke(cr);
    } else if (op.Kind == kOpArc) {
      // An empty box would mean a scale of 0, which puts the Cairo context into an error state and
      // stops all later drawing.
      if (w <= 0 || h <= 0) return;
      const double a0 = op.Start * std::numbers::pi / 180, a1 = (op.Start + op.Sweep) * std::numbers::pi / 180;
      cairo_new_path(cr);
      cairo_save(cr);
      cairo_translate(cr, x + w / 2.0, y + h / 2.0);
      cairo_scale(cr, w / 2.0, h / 2.0);
      // cairo_arc only turns towards larger angles: from 0 to -90 degrees it would go 270 degrees
      // the other way round, so a negative sweep needs the other call.
      if (op.Sweep >= 0) cairo_arc(cr, 0, 0, 1, a0, a1);
      else cairo_arc_negative(cr, 0, 0, 1, a0, a1);
      cairo_restore(cr);  // the pen stays round whatever the box
      setPen(cr, op.Color, pen);
      cairo_stroke(cr);
    } else if (op.Kind == kOpCircle) {
      fillPolygon(cr, circle(x + w / 2, y + h / 2, std::min(w, h) / 2), op.Color);
    } else if (op.Kind == kOpImage) {
      cairo_surface_t* img = image(op.Image);
      if (img == nullptr) return;
      const int iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
      // The picture is fitted whole and centred: 200 x 100 in a 50 x 50 box gives k = 0.25, drawn
      // 50 x 25 and 12.5 down.
      const double k = std::min(w / static_cast<double>(iw), h / static_cast<double>(ih));
      if (k <= 0) return;
      cairo_save(cr);
      cairo_translate(cr, x + (w - k * iw) / 2, y + (h - k * ih) / 2);
      cairo_scale(cr, k, k);
      cairo_set_source_surface(cr, img, 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
      cairo_rectangle(cr, 0, 0, iw, ih);
      cairo_fill(cr);
      cairo_restore(cr);
    } else if (op.Kind == kOpText) {
      text(cr, op, s, x, y, w, h);
    }
  }
};

SceneCanvas::SceneCanvas(ImageLookup lookup, FontFamilies families)
    : d_(std::make_unique<impl>(std::move(lookup), std::move(families))) {}

// The lambda holds a copy of the set, so the caller's may go away; the pictures themselves are
// shared.
SceneCanvas::SceneCanvas(const PanelImageSet& images, FontFamilies families)
    : SceneCanvas(
          [images](const std::string& name) -> std::shared_ptr<const DecodedImage> {
            auto it = images.find(name);
            return it == images.end() ? nullptr : it->second;
          },
          std::move(families)) {}

SceneCanvas::~SceneCanvas() = default;

void SceneCanvas::Draw(const PanelScene& scene, double scale, uint8_t* pixels, int width, int height, int stride) {
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pixels, CAIRO_FORMAT_ARGB32, width, height, stride);
  // A size or stride that Cairo rejects leaves the buffer untouched.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  cairo_t* cr = cairo_create(surface);
  // CLEAR wipes what the buffer held; with OVER alone the scene would blend into the previous
  // picture.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_GOOD);
  cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
  // Without this the first Follow text would continue from the previous drawing.
  d_->textEnd = 0;
  for (const PanelOp& op : scene.Ops) d_->draw(cr, op, scale);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);
}

float SceneCanvas::Measure(const PanelOp& op, double scale, const std::string& text) {
  return d_->measure(d_->font(op, scale), text);
}

}  // namespace tendra
