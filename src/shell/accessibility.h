#pragma once
// The window as a screen reader sees it: an application on the desktop's
// accessibility bus (AT-SPI, spoken to directly over GDBus) holding one frame,
// whose children are what the last frame drew.
//
// The bus connection lives on a thread of its own and never calls into the
// screen. Reading the tree is answered from the last published frame, so a
// screen reader walking the window wakes no frame; an action on a button
// reaches the frame loop through the callback given at start.
//
// Without a session bus, or with one that does not answer, nothing happens:
// the bridge never starts a bus, and the window never waits for one.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "screen/accessible.h"

namespace trovix::shell {

// What the bridge is told of the window besides its items.
struct WindowFacts {
    // The window holds the keyboard focus.
    bool active = false;
    // The window's place on screen in pixels (0, 0 where the display server
    // does not tell), its size in points, and pixels per point.
    int x = 0;
    int y = 0;
    float width = 0.0f;
    float height = 0.0f;
    float scale = 1.0f;

    bool operator==(const WindowFacts&) const = default;
};

struct AccessibleWindow {
    AccessibleItems items;
    WindowFacts facts;
};

class AccessibilityBridge {
public:
    // `press` is called on the bridge's thread when a screen reader presses a
    // button; it must be safe to call from there.
    AccessibilityBridge(std::string title, std::function<void(FolderButton)> press);
    ~AccessibilityBridge();
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    // The frame just drawn; called on the frame loop's thread. Costs a
    // comparison when nothing changed.
    void publish(const AccessibleItems& items, const WindowFacts& facts);

    struct State;

private:
    std::unique_ptr<State> state_;
    std::thread thread_;
};

}  // namespace trovix::shell
