// The screen driven frame by frame in a Dear ImGui context without a window:
// a fake folder chooser, a fake texture maker, key presses injected into the
// frame, and real folders on disk. What a frame drew is read back from its
// draw data: the text from the font glyphs' texture coordinates, the picture
// from the draw command that uses its texture.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "files/listing.h"
#include "path/path.h"
#include "screen/update.h"

namespace trovix {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// ---------------------------------------------------------------- fixtures

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trovix-screen-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    std::string text_file(std::string_view name, std::string_view content = "not a picture\n") const {
        std::string full = *this / name;
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }

    // A farbfeld picture of one colour: the magic, width and height as
    // big-endian 32-bit numbers, then 16-bit big-endian RGBA samples.
    std::string picture(std::string_view name, std::uint32_t width, std::uint32_t height,
                        std::uint16_t grey = 0x8080) const {
        std::string full = *this / name;
        std::ofstream out(full, std::ios::binary);
        out << "farbfeld";
        for (std::uint32_t v : {width, height}) {
            const char be[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
            out.write(be, 4);
        }
        std::string row;
        row.reserve(std::size_t{width} * 8);
        for (std::uint32_t x = 0; x < width; ++x) {
            for (int channel = 0; channel < 3; ++channel) row += {char(grey >> 8), char(grey)};
            row += {char(0xFF), char(0xFF)};
        }
        for (std::uint32_t y = 0; y < height; ++y) out.write(row.data(), static_cast<std::streamsize>(row.size()));
        return full;
    }

    // Files in the folder's listing order, which is the order the review walks.
    std::vector<Path> listing() const { return load_images(path_); }

private:
    std::string path_;
};

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------- fakes

struct MadeTexture {
    std::string name;
    std::size_t width;
    std::size_t height;
    ImTextureID id;
};

class FakeTextures final : public TextureMaker {
public:
    Texture make_texture(std::string_view name, Picture picture) override {
        auto id = reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(0x1000 + made.size()));
        made.push_back({std::string(name), picture.width, picture.height, id});
        return {id, picture.width, picture.height};
    }
    std::vector<MadeTexture> made;
};

void fake_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {}

// ---------------------------------------------------------------- what a frame drew

// One row of text as it appears on screen, whatever items and fonts drew it.
struct DrawnText {
    std::string text;
    float x;
    float y;                     // the text's top, the same for every font on one row
    std::string monospace_text;  // the part drawn in the monospace font
    float pen_x;                 // where the row's last glyph ends
};

struct DrawnImage {
    ImTextureID id;
    ImVec2 min;
    ImVec2 max;
    bool premultiplied;  // between the blending callback and the reset
};

struct Drawn {
    std::vector<DrawnText> lines;
    std::vector<DrawnImage> images;
    std::vector<MadeTexture> textures;
    bool repaint_requested = false;
    bool focus_ring = false;

    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const auto& line : lines) all.push_back(line.text);
        return all;
    }
    const DrawnText* find(std::string_view part) const {
        for (const auto& line : lines) {
            if (line.text.find(part) != std::string::npos) return &line;
        }
        return nullptr;
    }
    bool shows(std::string_view part) const { return find(part) != nullptr; }
};

std::string to_utf8(unsigned codepoint) {
    std::string out;
    if (codepoint < 0x80) {
        out += char(codepoint);
    } else if (codepoint < 0x800) {
        out += {char(0xC0 | (codepoint >> 6)), char(0x80 | (codepoint & 0x3F))};
    } else {
        out += {char(0xE0 | (codepoint >> 12)), char(0x80 | ((codepoint >> 6) & 0x3F)), char(0x80 | (codepoint & 0x3F))};
    }
    return out;
}

// Recognises glyphs in the draw data by their texture coordinates: every glyph
// of every font has its own place in the atlas. Glyphs on one row make one
// line, the gaps between them turned into as many blanks as fit.
class GlyphReader {
public:
    GlyphReader(const ImFontAtlas& atlas, const ImFont* monospace) : monospace_(monospace) {
        for (const ImFont* font : atlas.Fonts) {
            for (const ImFontGlyph& glyph : font->Glyphs) {
                if (glyph.Visible) glyphs_[{glyph.U0, glyph.V0, glyph.U1, glyph.V1}] = {font, &glyph};
            }
        }
    }

    void read(const ImDrawList& list, const ImDrawCmd& cmd, std::vector<DrawnText>& lines) const {
        for (unsigned i = 0; i + 5 < cmd.ElemCount;) {
            // A glyph is two triangles over four vertices, the first at the top
            // left and the third at the bottom right.
            const ImDrawVert& a = list.VtxBuffer[list.IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset];
            const ImDrawVert& c = list.VtxBuffer[list.IdxBuffer[cmd.IdxOffset + i + 2] + cmd.VtxOffset];
            auto found = glyphs_.find({a.uv.x, a.uv.y, c.uv.x, c.uv.y});
            if (found == glyphs_.end()) {
                i += 3;
                continue;
            }
            i += 6;
            const auto [font, glyph] = found->second;
            const float x = a.pos.x - glyph->X0;
            const float y = a.pos.y - glyph->Y0;
            const std::string utf8 = to_utf8(glyph->Codepoint);

            auto line = std::find_if(lines.begin(), lines.end(),
                                     [&](const DrawnText& l) { return std::abs(l.y - y) < 0.5f; });
            if (line == lines.end()) {
                lines.push_back({"", x, y, "", x});
                line = lines.end() - 1;
            }
            const float blank = font->FindGlyph(' ')->AdvanceX;
            const long blanks = std::lround((x - line->pen_x) / blank);
            if (blanks > 0) line->text.append(static_cast<std::size_t>(blanks), ' ');
            line->text += utf8;
            if (font == monospace_) line->monospace_text += utf8;
            line->pen_x = x + glyph->AdvanceX;
        }
    }

private:
    const ImFont* monospace_;
    std::map<std::array<float, 4>, std::pair<const ImFont*, const ImFontGlyph*>> glyphs_;
};

// ---------------------------------------------------------------- the screen

class Screen {
public:
    explicit Screen(ImVec2 display_size = {500.0f, 500.0f}) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        io.DisplaySize = display_size;
        io.Fonts->AddFontDefault();
        ImFontConfig larger;
        larger.SizePixels = 20.0f;
        monospace_ = io.Fonts->AddFontDefault(&larger);
        unsigned char* pixels;
        int width, height;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
        reader_.emplace(*io.Fonts, monospace_);
    }
    ~Screen() { ImGui::DestroyContext(context_); }
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // One frame with the given key presses.
    const Drawn& frame(PressedKeys keys = {}) {
        ImGuiIO& io = ImGui::GetIO();
        io.DeltaTime = 1.0f / 60.0f;
        io.MousePos = mouse_;
        io.MouseDown[0] = mouse_down_;
        io.KeyCtrl = ctrl_;

        FrameContext context;
        context.keys = keys;
        context.textures = &textures_;
        context.monospace_font = monospace_;
        context.premultiplied_blending = fake_premultiplied_blending;
        context.focus = focus;
        context.actions = std::exchange(actions, ButtonActions{});
        context.accessible = &tree;
        context.choose_folder = [this]() -> std::optional<Path> {
            ++chooser_calls;
            if (chooser_answers.empty()) return std::nullopt;
            std::optional<Path> answer = chooser_answers.front();
            chooser_answers.pop_front();
            return answer;
        };

        const std::size_t index_before = app.current_index;
        const std::size_t textures_before = textures_.made.size();
        ImGui::NewFrame();
        update(app, context);
        ImGui::Render();

        drawn_ = read_draw_data();
        drawn_.textures.assign(textures_.made.begin() + static_cast<std::ptrdiff_t>(textures_before),
                               textures_.made.end());
        drawn_.repaint_requested = context.repaint_requested;
        drawn_.focus_ring = draws_in_colour(ImGui::GetColorU32(ImGuiCol_NavHighlight));
        focus = context.focus;
        // Every frame that moves the position asks for the next one at once,
        // and no other frame does.
        EXPECT_EQ(context.repaint_requested, app.current_index != index_before)
            << "position " << index_before << " -> " << app.current_index;
        return drawn_;
    }

    const Drawn& press_x() { return frame({.x = true, .c = false}); }
    const Drawn& press_c() { return frame({.x = false, .c = true}); }

    // A click of the primary button on the text `label` of the last frame: one
    // frame with the button down, one with it released.
    const Drawn& click(std::string_view label) {
        const DrawnText* line = drawn_.find(label);
        EXPECT_NE(line, nullptr) << "no " << label << " on screen";
        if (line == nullptr) return drawn_;
        mouse_ = ImVec2(line->x + 2.0f, line->y + 4.0f);
        mouse_down_ = true;
        frame();
        mouse_down_ = false;
        return frame();
    }

    // Chooses a folder through the given button; `answer` is what the chooser gives.
    const Drawn& choose(std::string_view button, std::optional<Path> answer) {
        chooser_answers.push_back(std::move(answer));
        const int calls = chooser_calls;
        const Drawn& drawn = click(button);
        EXPECT_EQ(chooser_calls, calls + 1);
        return drawn;
    }

    void hold_ctrl(bool held) { ctrl_ = held; }
    void resize(ImVec2 display_size) { ImGui::GetIO().DisplaySize = display_size; }

    MyApp app;
    std::deque<std::optional<Path>> chooser_answers;
    int chooser_calls = 0;
    // Kept from frame to frame, as the shell keeps them.
    std::optional<FolderButton> focus;
    AccessibleTree tree;
    // A screen reader's actions for the next frame.
    ButtonActions actions;

private:
    static bool draws_in_colour(ImU32 colour) {
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            for (const ImDrawVert& vertex : data->CmdLists[l]->VtxBuffer) {
                if (vertex.col == colour) return true;
            }
        }
        return false;
    }

    Drawn read_draw_data() const {
        Drawn drawn;
        const ImDrawData* data = ImGui::GetDrawData();
        const ImTextureID font_texture = ImGui::GetIO().Fonts->TexID;
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList& list = *data->CmdLists[l];
            bool premultiplied = false;
            for (const ImDrawCmd& cmd : list.CmdBuffer) {
                if (cmd.UserCallback == fake_premultiplied_blending) {
                    premultiplied = true;
                } else if (cmd.UserCallback == ImDrawCallback_ResetRenderState) {
                    premultiplied = false;
                } else if (cmd.UserCallback != nullptr || cmd.ElemCount == 0) {
                    continue;
                } else if (cmd.TextureId == font_texture) {
                    reader_->read(list, cmd, drawn.lines);
                } else {
                    ImVec2 min(1e30f, 1e30f), max(-1e30f, -1e30f);
                    for (unsigned i = 0; i < cmd.ElemCount; ++i) {
                        const ImVec2 p = list.VtxBuffer[list.IdxBuffer[cmd.IdxOffset + i] + cmd.VtxOffset].pos;
                        min = ImVec2(std::min(min.x, p.x), std::min(min.y, p.y));
                        max = ImVec2(std::max(max.x, p.x), std::max(max.y, p.y));
                    }
                    drawn.images.push_back({cmd.TextureId, min, max, premultiplied});
                }
            }
        }
        std::sort(drawn.lines.begin(), drawn.lines.end(),
                  [](const DrawnText& a, const DrawnText& b) { return a.y < b.y; });
        return drawn;
    }

    ImGuiContext* context_;
    ImFont* monospace_ = nullptr;
    std::optional<GlyphReader> reader_;
    FakeTextures textures_;
    Drawn drawn_;
    ImVec2 mouse_{-1.0f, -1.0f};
    bool mouse_down_ = false;
    bool ctrl_ = false;
};

// ---------------------------------------------------------------- the folder panel

TEST(FolderPanel, StartsWithTheTwoButtonsAndNoImages) {
    Screen screen;
    const Drawn& drawn = screen.frame();
    EXPECT_THAT(drawn.texts(), ElementsAre("Open source folder", "Open destination folder", "0 images"));
    EXPECT_THAT(drawn.images, IsEmpty());
    EXPECT_EQ(screen.chooser_calls, 0);

    // Ten points of space above the count, on top of the usual spacing.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float row = drawn.lines[1].y - drawn.lines[0].y;
    const float above_count = drawn.lines[2].y - drawn.lines[1].y;
    EXPECT_FLOAT_EQ(above_count - row, 10.0f + style.ItemSpacing.y - style.FramePadding.y);
}

TEST(FolderPanel, ChosenSourceIsShownAndListedInTheSameFrame) {
    TempFolder source;
    source.text_file("only.txt");
    Screen screen;
    screen.frame();
    const Drawn& drawn = screen.choose("Open source folder", source.path());

    EXPECT_EQ(screen.app.source_folder, source.path());
    EXPECT_THAT(screen.app.images, ElementsAre(source / "only.txt"));
    ASSERT_EQ(drawn.lines.size(), 3u);
    EXPECT_EQ(drawn.lines[0].text, "Open source folder  Source: " + source.path());
    EXPECT_EQ(drawn.lines[2].text, "1 images");
    // The path, and only the path, in the monospace style.
    EXPECT_EQ(drawn.lines[0].monospace_text, source.path());
}

TEST(FolderPanel, DestinationAloneShowsItsRowAndNoReview) {
    // The destination is only shown, never listed: it need not exist.
    Screen screen;
    screen.frame();
    const Drawn& drawn = screen.choose("Open destination folder", "/dst");
    EXPECT_THAT(drawn.texts(),
                ElementsAre("Open source folder", "Open destination folder  Destination: /dst", "0 images"));
    EXPECT_EQ(screen.app.destination_folder, "/dst");
    EXPECT_FALSE(screen.app.source_folder);
}

TEST(FolderPanel, CancellingTheChooserKeepsTheEarlierFolder) {
    TempFolder source;
    Screen screen;
    screen.frame();
    screen.choose("Open source folder", source.path());
    const Drawn& drawn = screen.choose("Open source folder", std::nullopt);
    EXPECT_EQ(screen.app.source_folder, source.path());
    EXPECT_TRUE(drawn.shows("Source: " + source.path()));
}

TEST(FolderPanel, CountFollowsTheFolderWithoutAnyAction) {
    TempFolder source;
    Screen screen;
    screen.app.source_folder = source.path();
    EXPECT_TRUE(screen.frame().shows("0 images"));
    const std::string added = source.text_file("a.txt");
    source.text_file("b.txt");
    EXPECT_TRUE(screen.frame().shows("2 images"));
    ::unlink(added.c_str());
    EXPECT_TRUE(screen.frame().shows("1 images"));
}

TEST(FolderPanel, IdenticalFoldersShowOnlyTheWarning) {
    TempFolder source, other;
    source.picture("a.ff", 4, 4);
    Screen screen;
    screen.frame();
    screen.choose("Open source folder", source.path());
    const Drawn& warned = screen.choose("Open destination folder", source.path() + "/");
    EXPECT_EQ(warned.lines.back().text, "WARNING:  Folders are identical");
    EXPECT_FALSE(warned.shows("images"));
    EXPECT_THAT(warned.textures, IsEmpty());

    // No key is looked at while the warning stands.
    screen.frame({.x = true, .c = true});
    EXPECT_EQ(screen.app.current_index, 0u);
    EXPECT_THAT(names_in(source.path()), ElementsAre("a.ff"));

    // Another destination brings the count and the review back in that frame.
    const Drawn& back = screen.choose("Open destination folder", other.path());
    EXPECT_TRUE(back.shows("1 images"));
    EXPECT_EQ(back.textures.size(), 1u);
    EXPECT_FALSE(back.shows("WARNING"));
}

TEST(FolderPanel, PanelLabelsWrapAndRowLabelsDoNot) {
    Screen screen({320.0f, 500.0f});
    const std::string long_path = "/" + std::string(200, 'd');
    screen.app.destination_folder = long_path;
    const Drawn& drawn = screen.frame();
    // The path is cut at the window's edge, on the row of its button.
    const DrawnText* row = drawn.find("Destination:");
    ASSERT_NE(row, nullptr);
    EXPECT_THAT(row->text, HasSubstr("Destination: /ddd"));
    EXPECT_EQ(drawn.lines.size(), 3u);

    TempFolder same;
    screen.app.source_folder = same.path();
    screen.app.destination_folder = same.path();
    screen.resize({150.0f, 500.0f});
    const Drawn& warned = screen.frame();
    const DrawnText* first = warned.find("WARNING:");
    const DrawnText* second = warned.find("identical");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_GT(second->y, first->y);
}

// ---------------------------------------------------------------- keyboard focus

TEST(KeyboardFocus, TabWalksTheButtonsAndWrapsEscapeGivesItUp) {
    Screen screen;
    EXPECT_FALSE(screen.frame().focus_ring);
    EXPECT_FALSE(screen.focus);
    struct Step {
        PressedKeys keys;
        std::optional<FolderButton> focus;
    };
    const Step steps[] = {
        {{.focus_steps = 1}, FolderButton::source},
        {{.focus_steps = 1}, FolderButton::destination},
        {{.focus_steps = 1}, FolderButton::source},
        {{.focus_steps = -1}, FolderButton::destination},
        {{.focus_steps = 2}, FolderButton::destination},
        {{.escape = true}, std::nullopt},
        {{.focus_steps = -1}, FolderButton::destination},
        {{.focus_steps = 1, .escape = true}, std::nullopt},
    };
    for (const Step& step : steps) {
        const bool ring = screen.frame(step.keys).focus_ring;
        EXPECT_EQ(screen.focus, step.focus);
        EXPECT_EQ(ring, step.focus.has_value());
        EXPECT_EQ(screen.chooser_calls, 0);
    }
}

TEST(KeyboardFocus, ReturnOrSpacePressesTheFocusedButtonInThatFrame) {
    TempFolder source, destination;
    source.text_file("a.txt");
    Screen screen;
    // Nothing focused: nothing pressed.
    screen.frame({.activate = true});
    EXPECT_EQ(screen.chooser_calls, 0);

    screen.chooser_answers.push_back(source.path());
    const Drawn& chosen = screen.frame({.focus_steps = 1, .activate = true});
    EXPECT_EQ(screen.chooser_calls, 1);
    EXPECT_TRUE(chosen.shows("1 images"));

    screen.chooser_answers.push_back(destination.path());
    screen.frame({.focus_steps = 1});
    screen.frame({.activate = true});
    EXPECT_EQ(screen.chooser_calls, 2);
    EXPECT_EQ(screen.app.destination_folder, destination.path());
    // The focus stays where it was.
    EXPECT_EQ(screen.focus, FolderButton::destination);
}

// ---------------------------------------------------------------- what a screen reader is told

struct Told {
    AccessibleRole role;
    std::string name;
    bool focused = false;
};

std::vector<Told> told(const AccessibleTree& tree) {
    std::vector<Told> all;
    for (const AccessibleItem& item : tree.items()) all.push_back({item.role, item.name, item.focused});
    return all;
}

MATCHER_P3(IsTold, role, name, focused, "") { return arg.role == role && arg.name == name && arg.focused == focused; }

TEST(ScreenReader, TheTreeFollowsWhatTheFrameDrew) {
    using enum AccessibleRole;
    TempFolder source, destination;
    source.picture("only.ff", 30, 20);
    Screen screen;
    screen.frame();
    EXPECT_THAT(told(screen.tree), ElementsAre(IsTold(push_button, "Open source folder", false),
                                               IsTold(push_button, "Open destination folder", false),
                                               IsTold(label, "0 images", false)));
    EXPECT_EQ(screen.tree.items()[0].button, FolderButton::source);
    EXPECT_EQ(screen.tree.items()[1].button, FolderButton::destination);

    // A screen reader's action presses the button in the next frame, as a click does.
    screen.chooser_answers.push_back(source.path());
    screen.actions.source = true;
    screen.frame();
    screen.chooser_answers.push_back(destination.path());
    screen.actions.destination = true;
    screen.frame({.focus_steps = 1});
    EXPECT_EQ(screen.chooser_calls, 2);
    EXPECT_THAT(told(screen.tree),
                ElementsAre(IsTold(push_button, "Open source folder", true), IsTold(label, "Source: " + source.path(), false),
                            IsTold(push_button, "Open destination folder", false),
                            IsTold(label, "Destination: " + destination.path(), false), IsTold(label, "1 images", false),
                            IsTold(image, "only.ff", false), IsTold(label, "Keep (x) | Copy (c)", false)));
    const AccessibleItem& picture = screen.tree.items()[5];
    EXPECT_EQ(picture.description, "30 \u00d7 20 pixels");
    EXPECT_EQ(picture.picture_width, 30u);
    EXPECT_EQ(picture.picture_height, 20u);
    // Where the picture was drawn: 400 points wide, in proportion.
    const DrawnImage& drawn = screen.frame().images.at(0);
    EXPECT_FLOAT_EQ(picture.x, drawn.min.x);
    EXPECT_FLOAT_EQ(picture.y, drawn.min.y);
    EXPECT_FLOAT_EQ(picture.width, 400.0f);
    EXPECT_FLOAT_EQ(picture.height, 266.0f);
    // Every item in screen order, each below or beside the one before.
    for (std::size_t i = 1; i < screen.tree.items().size(); ++i) {
        const AccessibleItem& a = screen.tree.items()[i - 1];
        const AccessibleItem& b = screen.tree.items()[i];
        EXPECT_TRUE(b.y > a.y || (b.y == a.y && b.x > a.x)) << b.name;
        EXPECT_GT(b.width, 0.0f) << b.name;
    }

    // Past the last file the picture and the key help leave the tree.
    screen.press_x();
    screen.frame();
    EXPECT_EQ(screen.tree.items().size(), 5u);
    EXPECT_EQ(screen.tree.items().back().name, "1 images");

    // The warning takes the count's place.
    screen.app.destination_folder = source.path();
    screen.frame();
    EXPECT_EQ(screen.tree.items().back().name, "WARNING:  Folders are identical");
}

// ---------------------------------------------------------------- the review

struct SizeCase {
    std::uint32_t width;
    std::uint32_t height;
    float shown_height;
};

class ReviewSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ReviewSize, PictureIs400PointsWideInProportion) {
    const SizeCase& size = GetParam();
    TempFolder source, destination;
    source.picture("p.ff", size.width, size.height);
    Screen screen;
    screen.app.source_folder = source.path();
    screen.app.destination_folder = destination.path();

    const Drawn& drawn = screen.frame();
    ASSERT_EQ(drawn.textures.size(), 1u);
    EXPECT_EQ(drawn.textures[0].name, "Image A");
    EXPECT_EQ(drawn.textures[0].width, size.width);
    EXPECT_EQ(drawn.textures[0].height, size.height);
    ASSERT_EQ(drawn.images.size(), 1u);
    const DrawnImage& image = drawn.images[0];
    EXPECT_EQ(image.id, drawn.textures[0].id);
    EXPECT_FLOAT_EQ(image.max.x - image.min.x, 400.0f);
    EXPECT_FLOAT_EQ(image.max.y - image.min.y, size.shown_height);
    EXPECT_TRUE(image.premultiplied);
    // Below the count, at the left margin.
    EXPECT_GT(image.min.y, drawn.find("1 images")->y);
    EXPECT_FLOAT_EQ(image.min.x, ImGui::GetStyle().WindowPadding.x);
    // The key help under the picture, when the window is tall enough for it.
    if (size.shown_height < 400.0f) {
        const DrawnText* help = drawn.find("Keep (x) | Copy (c)");
        ASSERT_NE(help, nullptr);
        EXPECT_GE(help->y, image.max.y);
    }
    // The keys work whatever the picture's size.
    screen.press_x();
    EXPECT_EQ(screen.app.current_index, 1u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReviewSize,
                         // Cut off, never rounded: 133.2 gives 133, 266.7 gives 266. A 3000 × 4000
                         // picture gives 533 like 300 × 400, at a fraction of the decoding time.
                         ::testing::Values(SizeCase{1920, 1080, 225.0f}, SizeCase{1000, 333, 133.0f},
                                           SizeCase{300, 400, 533.0f}, SizeCase{3, 2, 266.0f},
                                           SizeCase{401, 1, 0.0f}, SizeCase{1000, 2, 0.0f},
                                           SizeCase{1, 2000, 800000.0f}, SizeCase{400, 400, 400.0f},
                                           SizeCase{5, 0, 0.0f}));

// Three pictures told apart by their widths, in a fresh source folder, and a
// destination folder.
class Review : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::uint32_t i = 0; i < 3; ++i) source.picture("p" + std::to_string(i) + ".ff", 10 + i, 2, 0x1000 * i);
        order = source.listing();
        screen.app.source_folder = source.path();
        screen.app.destination_folder = destination.path();
    }
    std::size_t shown_width(const Drawn& drawn) const {
        return drawn.textures.size() == 1 ? drawn.textures[0].width : 0;
    }
    // The width of the picture at a listing position.
    std::size_t width_at(std::size_t position) const {
        return 10 + static_cast<std::size_t>(order[position][order[position].size() - 4] - '0');
    }
    std::string name_at(std::size_t position) const { return std::string(*final_name(order[position])); }

    TempFolder source, destination;
    std::vector<Path> order;
    Screen screen;
};

TEST_F(Review, ShowsThePictureAtThePositionBeforeTheKeys) {
    EXPECT_EQ(shown_width(screen.frame()), width_at(0));
    // The key frame still shows the first picture; the frame it asks for shows the next.
    EXPECT_EQ(shown_width(screen.press_x()), width_at(0));
    EXPECT_EQ(shown_width(screen.frame()), width_at(1));
    EXPECT_EQ(screen.app.current_index, 1u);
    EXPECT_TRUE(screen.frame().shows("Keep (x) | Copy (c)"));
}

struct KeyCase {
    const char* name;
    std::size_t start;
    PressedKeys keys;
    bool ctrl;
    std::size_t end;
    std::optional<std::size_t> copied;  // listing position of the copied file
};

class ReviewKeys : public Review, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(ReviewKeys, MoveAndCopy) {
    const KeyCase& key = GetParam();
    screen.app.current_index = key.start;
    screen.hold_ctrl(key.ctrl);
    const Drawn& drawn = screen.frame(key.keys);
    EXPECT_EQ(shown_width(drawn), width_at(key.start));
    EXPECT_EQ(screen.app.current_index, key.end);
    if (key.copied) {
        ASSERT_THAT(names_in(destination.path()), ElementsAre(name_at(*key.copied)));
        EXPECT_EQ(file_bytes(destination / name_at(*key.copied)), file_bytes(order[*key.copied]));
    } else {
        EXPECT_THAT(names_in(destination.path()), IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ReviewKeys,
    ::testing::Values(KeyCase{"none", 0, {}, false, 0, std::nullopt},
                      KeyCase{"x", 0, {.x = true, .c = false}, false, 1, std::nullopt},
                      KeyCase{"c", 0, {.x = false, .c = true}, false, 1, 0},
                      KeyCase{"ctrl_c", 0, {.x = false, .c = true}, true, 1, 0},
                      // X passes over the shown file, C copies the next one, never shown.
                      KeyCase{"x_and_c", 0, {.x = true, .c = true}, false, 2, 1},
                      KeyCase{"c_on_last", 2, {.x = false, .c = true}, false, 3, 2},
                      // On the last file only the pass-over happens.
                      KeyCase{"x_and_c_on_last", 2, {.x = true, .c = true}, false, 3, std::nullopt}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST_F(Review, EndOfTheListLeavesOnlyRowsAndCount) {
    screen.frame();
    for (int i = 0; i < 3; ++i) {
        if (i % 2 == 0) screen.press_x();
        else screen.press_c();
        screen.frame();
    }
    EXPECT_EQ(screen.app.current_index, 3u);
    EXPECT_EQ(names_in(destination.path()).size(), 1u);
    for (PressedKeys keys : {PressedKeys{}, PressedKeys{.x = true, .c = false}, PressedKeys{.x = false, .c = true}}) {
        const Drawn& drawn = screen.frame(keys);
        EXPECT_EQ(drawn.texts().size(), 3u);
        EXPECT_EQ(drawn.texts().back(), "3 images");
        EXPECT_THAT(drawn.textures, IsEmpty());
        EXPECT_EQ(screen.app.current_index, 3u);
    }
    EXPECT_EQ(names_in(destination.path()).size(), 1u);

    // A file added to the source brings the review back at the same position.
    source.picture("p9.ff", 19, 2);
    const Drawn& drawn = screen.frame();
    EXPECT_TRUE(drawn.shows("4 images"));
    ASSERT_EQ(drawn.textures.size(), 1u);
    EXPECT_EQ(drawn.textures[0].name, "Image A");
}

TEST_F(Review, UnreadableFilesArePassedOverUnshown) {
    // Unreadable files placed around the pictures: a text file with a picture's
    // extension, a file with no extension, an empty file and one that cannot be opened.
    source.text_file("text.ff");
    source.text_file("noextension");
    source.text_file("empty.ff", "");
    const std::string locked = source.picture("locked.ff", 5, 5);
    ::chmod(locked.c_str(), 0);
    const bool locked_unreadable = ::access(locked.c_str(), R_OK) != 0;  // root reads anyway
    order = source.listing();

    // Each frame that reaches an unreadable file draws only the rows and the
    // count and moves on, with any key ignored; each picture is shown.
    std::size_t pictures = 0;
    for (std::size_t position = 0; position < order.size(); ++position) {
        ASSERT_EQ(screen.app.current_index, position);
        const std::string name(*final_name(order[position]));
        const bool picture = name.starts_with("p") || (name == "locked.ff" && !locked_unreadable);
        const Drawn& drawn = screen.frame({.x = !picture, .c = !picture});
        if (picture) {
            ++pictures;
            EXPECT_EQ(drawn.textures.size(), 1u) << name;
            EXPECT_TRUE(drawn.shows("Keep (x) | Copy (c)")) << name;
            EXPECT_EQ(screen.app.current_index, position) << name;
            screen.press_x();
        } else {
            EXPECT_THAT(drawn.textures, IsEmpty()) << name;
            EXPECT_THAT(drawn.images, IsEmpty()) << name;
            EXPECT_EQ(drawn.texts().size(), 3u) << name;
            EXPECT_EQ(screen.app.current_index, position + 1) << name;
        }
    }
    EXPECT_EQ(pictures, locked_unreadable ? 3u : 4u);
    EXPECT_THAT(names_in(destination.path()), IsEmpty());
}

TEST_F(Review, PictureZeroPixelsWideIsPassedOver) {
    // A well-formed farbfeld header of 0 × 5.
    TempFolder zero_width_source;
    zero_width_source.picture("zero-width.ff", 0, 5);
    screen.app.source_folder = zero_width_source.path();
    const Drawn& drawn = screen.frame({.x = true, .c = true});
    EXPECT_THAT(drawn.textures, IsEmpty());
    EXPECT_EQ(drawn.find("Keep (x) | Copy (c)"), nullptr);
    EXPECT_EQ(screen.app.current_index, 1u);
    EXPECT_THAT(names_in(destination.path()), IsEmpty());
}

TEST_F(Review, NoDestinationNoReview) {
    screen.app.destination_folder.reset();
    for (PressedKeys keys : {PressedKeys{}, PressedKeys{.x = true, .c = true}}) {
        const Drawn& drawn = screen.frame(keys);
        EXPECT_THAT(drawn.textures, IsEmpty());
        EXPECT_THAT(drawn.texts(), ElementsAre("Open source folder  Source: " + source.path(),
                                               "Open destination folder", "3 images"));
    }
    EXPECT_EQ(screen.app.current_index, 0u);
}

TEST(ReviewAcrossFolders, NewSourceKeepsThePosition) {
    TempFolder ten, twenty_five, five, destination;
    for (int i = 0; i < 25; ++i) {
        if (i < 10) ten.picture("t" + std::to_string(i) + ".ff", 1, 1);
        twenty_five.picture("m" + std::to_string(i) + ".ff", 100 + i, 1);
        if (i < 5) five.picture("f" + std::to_string(i) + ".ff", 1, 1);
    }
    Screen screen;
    screen.frame();
    screen.choose("Open destination folder", destination.path());
    screen.choose("Open source folder", ten.path());
    for (int i = 0; i < 10; ++i) {
        screen.press_x();
        screen.frame();
    }
    EXPECT_EQ(screen.app.current_index, 10u);
    EXPECT_THAT(screen.frame().textures, IsEmpty());

    // The frame of the choice shows the eleventh entry of the new folder.
    const Drawn& more = screen.choose("Open source folder", twenty_five.path());
    EXPECT_EQ(screen.app.current_index, 10u);
    ASSERT_EQ(more.textures.size(), 1u);
    EXPECT_EQ(more.textures[0].width, 100 + static_cast<std::size_t>(std::stoi(
                                                std::string(*final_name(twenty_five.listing()[10])).substr(1))));
    EXPECT_TRUE(more.shows("25 images"));

    const Drawn& fewer = screen.choose("Open source folder", five.path());
    EXPECT_EQ(screen.app.current_index, 10u);
    EXPECT_THAT(fewer.textures, IsEmpty());
    EXPECT_EQ(fewer.texts().back(), "5 images");
}

}  // namespace
}  // namespace trovix
