#pragma once
// What the accessibility bridge's parts share: the bus's names for the
// window's objects, and the bridge's state. The objects answer requests from
// the bus (accessibility_objects.cpp) as the interfaces they implement say
// (accessibility_interfaces.cpp); the bridge keeps the connection and
// announces changes (accessibility.cpp).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "shell/accessibility.h"

namespace trovix::shell {

inline constexpr const char* subtree_path = "/org/a11y/atspi/accessible";
inline constexpr const char* root_path = "/org/a11y/atspi/accessible/root";
inline constexpr const char* null_path = "/org/a11y/atspi/null";
inline constexpr const char* frame_node = "frame";

// AT-SPI's numbers for the roles and states used here (atspi-constants.h).
enum : guint32 { role_frame = 23, role_image = 27, role_label = 29, role_push_button = 43, role_application = 75 };
enum : unsigned {
    state_active = 1,
    state_enabled = 8,
    state_focusable = 11,
    state_focused = 12,
    state_sensitive = 24,
    state_showing = 25,
    state_visible = 30,
};
enum : guint32 { coordinates_on_screen = 0, coordinates_in_window = 1 };

inline constexpr const char* accessible_interface = "org.a11y.atspi.Accessible";
inline constexpr const char* application_interface = "org.a11y.atspi.Application";
inline constexpr const char* action_interface = "org.a11y.atspi.Action";
inline constexpr const char* component_interface = "org.a11y.atspi.Component";
inline constexpr const char* image_interface = "org.a11y.atspi.Image";
inline constexpr const char* cache_interface = "org.a11y.atspi.Cache";

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// One object of the tree as a request names it: the application, its frame,
// or an item of the last frame.
struct Node {
    enum class Kind { application, frame, item } kind = Kind::application;
    const AccessibleItem* item = nullptr;
    int index = 0;  // among the frame's children
};

inline std::string path_of(std::string_view node) { return std::string(subtree_path) + "/" + std::string(node); }

// The objects' side of the bus: the interfaces they implement, and the
// answers to requests, read from the state's last published frame.
extern const char* const atspi_introspection;
extern const GDBusSubtreeVTable atspi_subtree_vtable;
extern const GDBusInterfaceVTable atspi_cache_vtable;

struct AccessibilityBridge::State {
    std::string title;
    std::function<void(FolderButton)> press;

    // The last published frame, read by requests from the bus.
    std::mutex mutex;
    AccessibleWindow current;
    bool connected = false;          // registered on an accessibility bus
    bool stopping = false;           // the window is closing
    bool announcement_due = false;   // an announcement is queued on the bridge's thread

    // The rest belongs to the bridge's thread.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GCancellable* cancellable = nullptr;
    GDBusNodeInfo* interfaces = nullptr;
    GDBusConnection* session = nullptr;
    GDBusConnection* bus = nullptr;  // the accessibility bus
    guint bus_watch = 0;
    guint subtree = 0;
    guint cache = 0;
    std::string unique_name;
    std::string desktop_name;
    std::string desktop_path = null_path;
    int application_id = 0;
    AccessibleWindow announced;

    GDBusInterfaceInfo* interface(const char* name) const;
    // Under the lock.
    std::optional<Node> node_at(const char* object_path) const;
    GVariant* reference(std::string_view node) const;
    GVariant* parent_of(const Node& node) const;
    std::vector<std::string> children_of(const Node& node) const;
    std::string name_of(const Node& node) const;
    static guint32 role_of(const Node& node);
    static const char* role_name(guint32 role);
    std::uint64_t states_of(const Node& node) const;
    static std::vector<const char*> interfaces_of(const Node& node);
    // In pixels, on screen or in the window.
    Rect extents_of(const Node& node, guint32 coordinates) const;

    // The bridge's thread.
    void run();
    void connect_to_accessibility_bus(const char* address);
    void register_objects();
    void disconnect();
    void announce();
    void emit(const std::string& node, const char* interface_name, const char* member, const char* detail,
              int detail1, GVariant* data) const;
};

}  // namespace trovix::shell
