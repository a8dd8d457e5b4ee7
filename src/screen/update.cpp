#include "screen/update.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "files/copy.h"
#include "files/listing.h"
#include "picture/loading.h"
#include "path/path.h"

namespace trovix {
namespace {

// Width of the shown picture in points; the height follows its proportions.
constexpr std::uint64_t picture_width_points = 400;

// A label that wraps at the panel's width.
void wrapped_label(const char* text, const char* text_end = nullptr) {
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text, text_end);
    ImGui::PopTextWrapPos();
}

// A label in a row: it does not wrap, so a long path runs past the window's
// right edge and is cut off there.
void row_label(std::string_view text, ImFont* font = nullptr) {
    if (font != nullptr) ImGui::PushFont(font);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    if (font != nullptr) ImGui::PopFont();
}

// Tells the screen reader of the item just drawn, with where it was drawn.
// The name is assigned into the item of the last frame, which usually holds
// the same text already.
AccessibleItem* tell(FrameContext& frame, const char* id, AccessibleRole role, std::string_view name) {
    if (frame.accessible == nullptr) return nullptr;
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    AccessibleItem& item = frame.accessible->tell();
    item.id.assign(id);
    item.role = role;
    item.name.assign(name);
    item.description.clear();
    item.x = min.x;
    item.y = min.y;
    item.width = max.x - min.x;
    item.height = max.y - min.y;
    item.focused = false;
    item.button.reset();
    item.picture_width = item.picture_height = 0;
    return &item;
}

// Tab walks the buttons in screen order and wraps; Shift+Tab walks back. The
// first Tab takes the first button, the first Shift+Tab the last. Escape,
// taken last, leaves nothing focused, as at start.
void move_focus(FrameContext& frame) {
    for (int step = 0; step < std::abs(frame.keys.focus_steps); ++step) {
        const bool forward = frame.keys.focus_steps > 0;
        if (!frame.focus) {
            frame.focus = forward ? FolderButton::source : FolderButton::destination;
        } else {
            frame.focus = *frame.focus == FolderButton::source ? FolderButton::destination : FolderButton::source;
        }
    }
    if (frame.keys.escape) frame.focus.reset();
}

// The focus ring: the toolkit's own highlight colour, just outside the button.
void draw_focus_ring() {
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 pad(2.0f, 2.0f);
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - pad.x, min.y - pad.y), ImVec2(max.x + pad.x, max.y + pad.y),
                                        ImGui::GetColorU32(ImGuiCol_NavHighlight), style.FrameRounding, 0, 2.0f);
}

// One folder button: a click, the key that presses the focused button, and a
// screen reader's action all do the same.
bool folder_button(const char* label, FolderButton which, FrameContext& frame) {
    const char* id = which == FolderButton::source ? "source_button" : "destination_button";
    const bool clicked = ImGui::Button(label);
    const bool focused = frame.focus == which;
    if (focused) draw_focus_ring();
    if (AccessibleItem* item = tell(frame, id, AccessibleRole::push_button, label)) {
        item->focused = focused;
        item->button = which;
    }
    return clicked || (focused && frame.keys.activate) || frame.actions.pressed(which);
}

// One folder row: the button, and, once a folder is chosen, its name tag and
// path to the right of it. Returns whether a folder is set.
bool folder_row(const char* button, FolderButton which, const char* tag, std::optional<Path>& folder,
                FrameContext& frame) {
    if (folder_button(button, which, frame) && frame.choose_folder) {
        // The chooser blocks this frame until it closes; nothing keeps the
        // earlier choice unless the user cancelled.
        if (std::optional<Path> chosen = frame.choose_folder()) folder = std::move(*chosen);
    }
    if (!folder) return false;
    ImGui::SameLine();
    ImGui::BeginGroup();
    row_label(tag);
    ImGui::SameLine();
    const std::string path = display_text(*folder);
    row_label(path, frame.monospace_font);
    ImGui::EndGroup();
    const char* id = which == FolderButton::source ? "source_folder" : "destination_folder";
    if (AccessibleItem* item = tell(frame, id, AccessibleRole::label, tag)) item->name.append(" ").append(path);
    return true;
}

// The position moves only through here: every move asks for one more frame at
// once. Frames otherwise come only with input, so without it the screen would
// still show the file just dealt with (or nothing, after a file that could not
// be read), and the next key would act on a file the user has not seen.
void advance(MyApp& app, FrameContext& frame) {
    ++app.current_index;
    frame.repaint_requested = true;
}

bool has_entry_at_position(const MyApp& app) { return app.current_index < app.images.size(); }

void review(MyApp& app, FrameContext& frame) {
    Result<Picture> loaded = load_image(app.images[app.current_index]);
    // A picture 0 pixels wide cannot be scaled to the display width; it is
    // passed over like a file that cannot be read. One 0 pixels high is drawn
    // 0 points high, and its key help and keys work as for any other.
    if (!loaded || loaded->width == 0) {
        advance(app, frame);
        return;
    }

    const Texture texture = frame.textures->make_texture("Image A", std::move(*loaded));
    // Multiplied before dividing, in 64 bits: a 1000 × 333 picture is 133
    // points high, not 133.2 rounded some other way.
    const std::uint64_t height_points =
        static_cast<std::uint64_t>(texture.height) * picture_width_points / static_cast<std::uint64_t>(texture.width);
    const ImVec2 size(static_cast<float>(picture_width_points), static_cast<float>(height_points));

    // The picture's colours are premultiplied; the renderer's usual blending
    // would darken its transparent edges.
    ImDrawList* draw_list = ImGui::GetWindowDrawList();
    if (frame.premultiplied_blending != nullptr) draw_list->AddCallback(frame.premultiplied_blending, nullptr);
    ImGui::Image(texture.id, size, ImVec2(0.0f, 0.0f), ImVec2(1.0f, 1.0f), ImVec4(1.0f, 1.0f, 1.0f, 1.0f),
                 ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    if (frame.premultiplied_blending != nullptr) draw_list->AddCallback(ImDrawCallback_ResetRenderState, nullptr);

    if (AccessibleItem* item = tell(frame, "picture", AccessibleRole::image, display_text(final_name(app.images[app.current_index]).value_or("")))) {
        item->description.assign(std::to_string(texture.width)).append(" \u00d7 ").append(std::to_string(texture.height)).append(" pixels");
        item->picture_width = texture.width;
        item->picture_height = texture.height;
    }

    constexpr const char* key_help = "Keep (x) | Copy (c)";
    wrapped_label(key_help);
    tell(frame, "key_help", AccessibleRole::label, key_help);

    // X first, then C on the position as X left it: with both in one frame the
    // shown file is kept and the next one, never shown, is copied.
    if (frame.keys.pressed(Key::x)) advance(app, frame);
    if (frame.keys.pressed(Key::c) && has_entry_at_position(app)) {
        copy_image(app.images[app.current_index], *app.destination_folder);
        advance(app, frame);
    }
}

}  // namespace

void update(MyApp& app, FrameContext& frame) {
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    // One panel over the whole window that never scrolls: a tall picture runs
    // off the bottom instead.
    constexpr ImGuiWindowFlags panel_flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                             ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollbar |
                                             ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoCollapse |
                                             ImGuiWindowFlags_NoSavedSettings |
                                             ImGuiWindowFlags_NoBringToFrontOnFocus;
    ImGui::Begin("##panel", nullptr, panel_flags);
    if (frame.accessible != nullptr) frame.accessible->start_frame();
    move_focus(frame);

    if (folder_row("Open source folder", FolderButton::source, "Source:", app.source_folder, frame)) {
        // Listed anew on every frame, so the count and the review always work
        // on the folder as it is now, including in the frame it was chosen.
        app.images = load_images(*app.source_folder);
    }
    folder_row("Open destination folder", FolderButton::destination, "Destination:", app.destination_folder, frame);

    ImGui::Dummy(ImVec2(0.0f, 10.0f));

    if (app.source_folder && app.destination_folder && same_folder(*app.source_folder, *app.destination_folder)) {
        constexpr const char* warning = "WARNING:  Folders are identical";
        wrapped_label(warning);
        tell(frame, "warning", AccessibleRole::label, warning);
    } else {
        const std::string count = std::to_string(app.images.size()) + " images";
        wrapped_label(count.c_str(), count.c_str() + count.size());
        tell(frame, "count", AccessibleRole::label, count);
        if (app.destination_folder && has_entry_at_position(app)) review(app, frame);
    }

    if (frame.accessible != nullptr) frame.accessible->end_frame();
    ImGui::End();
}

}  // namespace trovix
