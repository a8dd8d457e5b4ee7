#pragma once
// What a screen reader is told of the window: the items the last frame drew,
// in screen order. The screen writes it as it draws, so it can never tell of
// something the user does not see; the shell hands it to the accessibility
// bus. Kept free of any platform type.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace trovix {

// The folder buttons, in the order Tab walks them.
enum class FolderButton { source, destination };

enum class AccessibleRole { push_button, label, image };

struct AccessibleItem {
    // Names the item for as long as it stays on screen, whatever its text:
    // a screen reader follows a changed count as the same label.
    std::string id;
    AccessibleRole role = AccessibleRole::label;
    std::string name;
    std::string description;
    // Where it was drawn, in points from the window's top left corner.
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool focused = false;
    // The button that the item's action presses; push buttons only.
    std::optional<FolderButton> button;
    // The shown picture's own size in pixels; images only.
    std::size_t picture_width = 0;
    std::size_t picture_height = 0;

    bool operator==(const AccessibleItem&) const = default;
};

using AccessibleItems = std::vector<AccessibleItem>;

// The items of the last frame. Kept from frame to frame, so that telling an
// unchanged screen again reuses the items' strings instead of making new ones.
class AccessibleTree {
public:
    void start_frame() { told_ = 0; }
    // The next item in screen order, holding what it held in the last frame.
    AccessibleItem& tell() {
        if (told_ == items_.size()) items_.emplace_back();
        return items_[told_++];
    }
    void end_frame() { items_.resize(told_); }
    const AccessibleItems& items() const { return items_; }

private:
    AccessibleItems items_;
    std::size_t told_ = 0;
};

}  // namespace trovix
