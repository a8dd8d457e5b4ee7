#include "shell/fonts.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fontconfig/fontconfig.h>

namespace trovix::shell {
namespace {

// Latin with its extensions, Greek, Cyrillic, the punctuation and symbols that
// file names commonly hold, and U+FFFD, which stands for bytes that are not
// UTF-8 in displayed paths.
constexpr ImWchar text_ranges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
    0x0250, 0x02FF,  // IPA extensions, spacing modifiers
    0x0300, 0x036F,  // combining diacritical marks
    0x0370, 0x03FF,  // Greek and Coptic
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x1E00, 0x1FFF,  // Latin Extended Additional, Greek Extended
    0x2000, 0x206F,  // general punctuation
    0x20A0, 0x20CF,  // currency symbols
    0x2100, 0x218F,  // letterlike symbols, number forms
    0x2190, 0x21FF,  // arrows
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

struct FontFile {
    std::string path;
    int index = 0;
};

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// The best installed font for a fontconfig pattern such as "monospace", when
// it covers `required` and is in a format Dear ImGui's rasteriser reads.
std::optional<FontFile> find_font(const char* pattern_text, FcChar32 required) {
    Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>(pattern_text)));
    if (!pattern) return std::nullopt;
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(nullptr, pattern.get(), &result));
    if (!match || result != FcResultMatch) return std::nullopt;

    FcChar8* file = nullptr;
    FcChar8* format = nullptr;
    FcCharSet* charset = nullptr;
    int index = 0;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch) return std::nullopt;
    if (FcPatternGetString(match.get(), FC_FONTFORMAT, 0, &format) != FcResultMatch) return std::nullopt;
    const std::string format_name(reinterpret_cast<const char*>(format));
    if (format_name != "TrueType" && format_name != "CFF") return std::nullopt;
    if (FcPatternGetCharSet(match.get(), FC_CHARSET, 0, &charset) != FcResultMatch ||
        !FcCharSetHasChar(charset, required)) {
        return std::nullopt;
    }
    FcPatternGetInteger(match.get(), FC_INDEX, 0, &index);
    return FontFile{reinterpret_cast<const char*>(file), index};
}

// The whole file in memory from ImGui::MemAlloc, which the atlas then owns.
// Reading it here keeps a vanished file from reaching the atlas's assertions.
std::optional<std::pair<void*, int>> read_font(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::vector<char> bytes;
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    // Every TrueType and CFF font starts with a table directory of 12 bytes.
    if (failed || bytes.size() < 12 || bytes.size() > 256u * 1024 * 1024) return std::nullopt;
    void* data = ImGui::MemAlloc(bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(data));
    return std::pair{data, static_cast<int>(bytes.size())};
}

ImFont* add_font(const std::optional<FontFile>& font, float pixels, const ImWchar* ranges, bool merge) {
    if (!font) return nullptr;
    auto data = read_font(font->path);
    if (!data) return nullptr;
    ImFontConfig config;
    config.FontNo = font->index;
    config.MergeMode = merge;
    config.OversampleH = 2;
    config.OversampleV = 1;
    return ImGui::GetIO().Fonts->AddFontFromMemoryTTF(data->first, data->second, pixels, &config, ranges);
}

// Chinese, Japanese and Korean glyphs come from a separate font when one is
// installed. Only the common characters are rasterised: the full sets would
// take seconds and a font atlas of hundreds of megabytes at start.
const ImWchar* cjk_ranges() {
    static ImVector<ImWchar> ranges = [] {
        ImFontGlyphRangesBuilder builder;
        ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
        builder.AddRanges(atlas.GetGlyphRangesJapanese());
        builder.AddRanges(atlas.GetGlyphRangesChineseSimplifiedCommon());
        const ImWchar hangul_jamo[] = {0x3131, 0x3163, 0};
        builder.AddRanges(hangul_jamo);
        ImVector<ImWchar> built;
        builder.BuildRanges(&built);
        return built;
    }();
    return ranges.Data;
}

void add_cjk(float pixels) {
    // U+4E00 is the first unified ideograph; a font without it is no CJK font.
    static const std::optional<FontFile> cjk = find_font("sans-serif:lang=zh-cn", 0x4E00);
    add_font(cjk, pixels, cjk_ranges(), true);
}

ImFont* add_style(const char* pattern, float pixels) {
    static_cast<void>(FcInit());
    ImFont* font = add_font(find_font(pattern, 'A'), pixels, text_ranges, false);
    if (font == nullptr) return nullptr;
    add_cjk(pixels);
    return font;
}

ImFont* add_built_in(float pixels) {
    ImFontConfig config;
    config.SizePixels = pixels;
    return ImGui::GetIO().Fonts->AddFontDefault(&config);
}

}  // namespace

Fonts build_fonts(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    const float pixels = text_points * scale;
    Fonts fonts;
    fonts.proportional = add_style("sans-serif", pixels);
    if (fonts.proportional == nullptr) fonts.proportional = add_built_in(pixels);
    fonts.monospace = add_style("monospace", pixels);
    if (fonts.monospace == nullptr) fonts.monospace = add_built_in(pixels);
    // The first font added is the default one.
    io.FontDefault = fonts.proportional;
    io.FontGlobalScale = 1.0f / scale;
    if (!io.Fonts->Build()) {
        // A font file that fontconfig accepted but the rasteriser does not.
        io.Fonts->Clear();
        fonts.proportional = fonts.monospace = add_built_in(pixels);
        io.FontDefault = fonts.proportional;
    }
    return fonts;
}

}  // namespace trovix::shell
