#pragma once
// The desktop's scale factor: physical pixels per point.

#include <optional>
#include <string_view>

namespace trovix::shell {

// The value of the Xft.dpi resource in an X resource manager string (lines of
// "name:\tvalue"), the last one when there are several; nothing when it is
// absent or not a plausible positive number.
std::optional<float> parse_xft_dpi(std::string_view resources);

// Scale factor from Xft.dpi as desktops set it (96 dpi is 1). Values that no
// screen has (below 0.5 or above 8) are taken as 1: fonts rasterised at such
// sizes would not fit in a font atlas.
float scale_from_dpi(std::optional<float> dpi);

// Reads Xft.dpi from the X server named by DISPLAY. X11 windows are never
// scaled by SDL, so the program sizes them itself.
std::optional<float> read_x11_xft_dpi();

}  // namespace trovix::shell
