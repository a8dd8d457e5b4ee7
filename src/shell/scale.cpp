#include "shell/scale.h"

#include <charconv>
#include <cmath>

#include <X11/Xlib.h>

#include "picture/formats/header_text.h"

namespace trovix::shell {
namespace {

// Blanks around a resource's name and value, within its line.
std::string_view trim(std::string_view text) { return trovix::trim(text, " \t\r"); }

}  // namespace

std::optional<float> parse_xft_dpi(std::string_view resources) {
    std::optional<float> dpi;
    while (!resources.empty()) {
        const std::size_t end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources.remove_prefix(end == std::string_view::npos ? resources.size() : end + 1);

        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "Xft.dpi") continue;
        const std::string_view value = trim(line.substr(colon + 1));
        float parsed = 0.0f;
        const auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (error != std::errc() || rest != value.data() + value.size()) continue;
        if (!std::isfinite(parsed) || parsed <= 0.0f) continue;
        dpi = parsed;
    }
    return dpi;
}

float scale_from_dpi(std::optional<float> dpi) {
    if (!dpi) return 1.0f;
    const float scale = *dpi / 96.0f;
    if (!(scale >= 0.5f && scale <= 8.0f)) return 1.0f;
    return scale;
}

std::optional<float> read_x11_xft_dpi() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return std::nullopt;
    std::optional<float> dpi;
    // Owned by the display connection; null when no resources are loaded.
    if (const char* resources = XResourceManagerString(display)) dpi = parse_xft_dpi(resources);
    XCloseDisplay(display);
    return dpi;
}

}  // namespace trovix::shell
