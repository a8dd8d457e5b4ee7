#pragma once
// The two text styles, found through fontconfig and rasterised at the
// physical pixel size so that text stays crisp at any scale factor.

#include <imgui.h>

namespace trovix::shell {

// Text size in points of both styles.
inline constexpr float text_points = 14.0f;

struct Fonts {
    ImFont* proportional = nullptr;  // the default style
    ImFont* monospace = nullptr;
};

// Clears io.Fonts and fills it anew for `scale` physical pixels per point,
// and sets io.FontGlobalScale so that sizes stay in points. A style whose
// font cannot be found falls back to Dear ImGui's built-in font.
Fonts build_fonts(float scale);

}  // namespace trovix::shell
