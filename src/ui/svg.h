// Writes a scene as a standalone SVG document, for screenshots of every
// screen without a window.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ui/scene.h"

namespace tendra {

// Image name -> PNG file bytes.
using PanelImages = std::map<std::string, std::vector<uint8_t>, std::less<>>;

// The whole document on one line. Hits and Animate are not represented; an
// image missing from images is left out.
std::string PanelSVG(const PanelScene& scene, const PanelImages& images);

// "rgba(r,g,b,a)" with alpha as a fraction with three decimals.
std::string svgColor(uint32_t argb);

// Escapes & < > and the double quote, in one pass. Texts come from outside,
// so what XML 1.0 forbids (C0 controls but tab, line feed and carriage return;
// U+FFFE, U+FFFF) is dropped and each undecodable byte becomes U+FFFD; valid
// text is written as it is.
std::string svgEsc(std::string_view text);

// One <tspan> with the text operation's font size, weight, tracking and colour.
std::string svgSpan(const PanelOp& op);

}  // namespace tendra
