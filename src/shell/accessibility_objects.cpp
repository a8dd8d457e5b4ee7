/*
 * Answers a screen reader's questions about the window from the last published frame. GDBus asks
 * on_enumerate and on_introspect which objects exist and what they offer, and on_dispatch hands it
 * the handlers. A method call then passes through on_method_call to answer_call, which takes the
 * mutex, turns the object path into a Node and picks the answering function by interface; property
 * reads take the same path through answer_property. A Node for an item points into
 * `current.items`, so it is good only while the mutex is held. The State helpers take no lock
 * themselves and rely on their caller for it.
 */
#include <cmath>
#include <cstring>
#include <new>

#include <imgui.h>

#include "shell/accessibility_state.h"

namespace trovix::shell {

using State = AccessibilityBridge::State;

// The result is borrowed from `interfaces`; whoever hands it on must add a reference, as
// on_introspect() does.
GDBusInterfaceInfo* State::interface(const char* name) const {
    return g_dbus_node_info_lookup_interface(interfaces, name);
}

// Turns an object path into a node, or nothing if no such object is on screen. The mutex must be
// held for the call and for as long as the node is used, since an item node points into
// `current.items`.
std::optional<Node> State::node_at(const char* object_path) const {
    const std::string_view path(object_path);
    const std::string_view subtree(subtree_path);
    // Accepts the subtree path, a slash and at least one more character. The length test comes
    // first and keeps the index of the slash in range. The bare subtree path, with or without a
    // final slash, names no node.
    if (path.size() <= subtree.size() + 1 || path.substr(0, subtree.size()) != subtree ||
        path[subtree.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view name = path.substr(subtree.size() + 1);
    if (name == "root") return Node{Node::Kind::application};
    if (name == frame_node) return Node{Node::Kind::frame};
    // The rest of the path is compared whole with each id, so "picture" finds the picture and
    // "picture/x" finds nothing.
    for (std::size_t i = 0; i < current.items.size(); ++i) {
        if (current.items[i].id == name) return Node{Node::Kind::item, &current.items[i], static_cast<int>(i)};
    }
    return std::nullopt;
}

// Bus name and path as one pair, made without checking that the node exists. The result is
// floating: the message or container it is put into takes it over.
GVariant* State::reference(std::string_view node) const {
    return g_variant_new("(so)", unique_name.c_str(), path_of(node).c_str());
}

// The chain runs from item to frame to application to the desktop, whose name and path came with
// the registry's Embed reply.
GVariant* State::parent_of(const Node& node) const {
    switch (node.kind) {
    case Node::Kind::application:
        return g_variant_new("(so)", desktop_name.c_str(), desktop_path.c_str());
    case Node::Kind::frame:
        return reference("root");
    case Node::Kind::item:
        break;
    }
    return reference(frame_node);
}

// The ids of the children in drawing order, which is the order the indexes in GetChildAtIndex,
// GetIndexInParent and the ChildrenChanged signals count in. Items have no children and give an
// empty list.
std::vector<std::string> State::children_of(const Node& node) const {
    std::vector<std::string> children;
    if (node.kind == Node::Kind::application) children.emplace_back(frame_node);
    if (node.kind == Node::Kind::frame) {
        for (const AccessibleItem& item : current.items) children.push_back(item.id);
    }
    return children;
}

// `item` is read only after the switch has dealt with the application and the frame, which have
// none.
std::string State::name_of(const Node& node) const {
    switch (node.kind) {
    case Node::Kind::application:
        return g_get_prgname() != nullptr ? g_get_prgname() : "trovix";
    case Node::Kind::frame:
        return title;
    case Node::Kind::item:
        break;
    }
    return node.item->name;
}

// The node's kind decides first; only items go on to the second switch, which reads the role the
// screen gave them.
guint32 State::role_of(const Node& node) {
    switch (node.kind) {
    case Node::Kind::application:
        return role_application;
    case Node::Kind::frame:
        return role_frame;
    case Node::Kind::item:
        break;
    }
    switch (node.item->role) {
    case AccessibleRole::push_button:
        return role_push_button;
    case AccessibleRole::image:
        return role_image;
    case AccessibleRole::label:
        break;
    }
    return role_label;
}

// Any number not listed, role_label among them, is called a label, matching what role_of() falls
// back to.
const char* State::role_name(guint32 role) {
    switch (role) {
    case role_application:
        return "application";
    case role_frame:
        return "frame";
    case role_push_button:
        return "push button";
    case role_image:
        return "image";
    default:
        return "label";
    }
}

// One bit for each state, at the place its number gives. The application reports no states, and
// the frame is active only while the window holds the keyboard focus.
std::uint64_t State::states_of(const Node& node) const {
    // The 1 must be 64 bits wide before the shift, or a state numbered 32 or higher could not be
    // represented.
    const auto bit = [](unsigned state) { return std::uint64_t{1} << state; };
    if (node.kind == Node::Kind::application) return 0;
    std::uint64_t states = bit(state_enabled) | bit(state_sensitive) | bit(state_showing) | bit(state_visible);
    if (node.kind == Node::Kind::frame && current.facts.active) states |= bit(state_active);
    if (node.kind == Node::Kind::item && node.item->role == AccessibleRole::push_button) {
        states |= bit(state_focusable);
        if (node.item->focused) states |= bit(state_focused);
    }
    return states;
}

// Decides what on_introspect() offers for a node, and GDBus passes on only calls to interfaces
// offered there. An interface answered below but not listed here would never be reached.
std::vector<const char*> State::interfaces_of(const Node& node) {
    std::vector<const char*> names{accessible_interface};
    if (node.kind == Node::Kind::application) {
        names.push_back(application_interface);
        return names;
    }
    names.push_back(component_interface);
    if (node.kind == Node::Kind::item && node.item->role == AccessibleRole::push_button) {
        names.push_back(action_interface);
    }
    if (node.kind == Node::Kind::item && node.item->role == AccessibleRole::image) names.push_back(image_interface);
    return names;
}

// The node's rectangle in pixels, relative to the window, or to the screen if `coordinates` is
// coordinates_on_screen; any other value counts as relative to the window.
Rect State::extents_of(const Node& node, guint32 coordinates) const {
    const float scale = current.facts.scale;
    Rect rect;
    if (node.kind == Node::Kind::item) {
        // Items are measured in points. At scale 1.5 an x of 10.5 gives 15.75, rounded to 16, and
        // a width of 101 gives 151.5, rounded to 152.
        rect = {static_cast<int>(std::lround(node.item->x * scale)), static_cast<int>(std::lround(node.item->y * scale)),
                static_cast<int>(std::lround(node.item->width * scale)),
                static_cast<int>(std::lround(node.item->height * scale))};
    } else {
        // The frame fills the window, so it starts at 0, 0 and takes the window's size.
        rect = {0, 0, static_cast<int>(std::lround(current.facts.width * scale)),
                static_cast<int>(std::lround(current.facts.height * scale))};
    }
    // The window's place is already in pixels, so it is added after scaling: an item at 16 in a
    // window at 200 is at 216 on screen.
    if (coordinates == coordinates_on_screen) {
        rect.x += current.facts.x;
        rect.y += current.facts.y;
    }
    return rect;
}

namespace {

using State = AccessibilityBridge::State;

// Answers questions about an object's place in the tree, role and states. Each branch must answer
// the invocation exactly once, since answering gives it up to GDBus. GDBus checks the arguments
// against the interface description beforehand, so they are unpacked without a test.
void answer_accessible(State& state, const Node& node, const char* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation) {
    if (std::strcmp(method, "GetChildAtIndex") == 0) {
        gint32 index = 0;
        g_variant_get(parameters, "(i)", &index);
        const std::vector<std::string> children = state.children_of(node);
        // The negative test must come before the cast, which would turn -1 into a huge number.
        // With 3 children, 0 to 2 are accepted; -1 and 3 give an error.
        if (index < 0 || static_cast<std::size_t>(index) >= children.size()) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "no child at index %d", index);
            return;
        }
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(@(so))", state.reference(children[index])));
    } else if (std::strcmp(method, "GetChildren") == 0) {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("a(so)"));
        for (const std::string& child : state.children_of(node)) g_variant_builder_add_value(&children, state.reference(child));
        // Packing the builder also ends it and frees what it holds, so it needs no cleanup of its
        // own.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(so))", &children));
    } else if (std::strcmp(method, "GetIndexInParent") == 0) {
        // The frame is the application's only child, hence 0. The application answers -1, as its
        // place on the desktop is not known here.
        const int index = node.kind == Node::Kind::item ? node.index : node.kind == Node::Kind::frame ? 0 : -1;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", index));
    } else if (std::strcmp(method, "GetRelationSet") == 0) {
        // An empty array has no element to show its type, so the type is given explicitly.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ua(so)))",
                                                                        g_variant_new_array(G_VARIANT_TYPE("(ua(so))"), nullptr, 0)));
    } else if (std::strcmp(method, "GetRole") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", State::role_of(node)));
    } else if (std::strcmp(method, "GetRoleName") == 0 || std::strcmp(method, "GetLocalizedRoleName") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", State::role_name(State::role_of(node))));
    } else if (std::strcmp(method, "GetState") == 0) {
        const std::uint64_t states = state.states_of(node);
        GVariantBuilder words;
        g_variant_builder_init(&words, G_VARIANT_TYPE("au"));
        // The 64 states travel as two 32-bit words, the low one first. State 33, for example, is
        // bit 1 of the second word, which adds 2 to it.
        g_variant_builder_add(&words, "u", static_cast<guint32>(states));
        g_variant_builder_add(&words, "u", static_cast<guint32>(states >> 32));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(au)", &words));
    } else if (std::strcmp(method, "GetAttributes") == 0) {
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{ss})", &attributes));
    } else if (std::strcmp(method, "GetApplication") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(so))", state.reference("root")));
    } else if (std::strcmp(method, "GetInterfaces") == 0) {
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const char* name : State::interfaces_of(node)) g_variant_builder_add(&names, "s", name);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &names));
    } else {
        // Even an unknown method needs an answer, or the caller would wait until its call times
        // out.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }
}

// Offers one action, "click", at index 0. answer_call() lets only item nodes through, so
// `node.item` is read here without a test.
void answer_action(State& state, const Node& node, const char* method, GVariant* parameters,
                   GDBusMethodInvocation* invocation) {
    constexpr const char* click = "click";
    if (std::strcmp(method, "GetActions") == 0) {
        // The closing comma makes the text a tuple of one value, the array, as a D-Bus reply body
        // must be a tuple.
        g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("([(%s, '', '')],)", click));
        return;
    }
    // The press is reported from this thread with the mutex still held, so the callback must not
    // call or wait for publish(), which needs the same mutex. The answer is false for an item
    // without a button.
    if (std::strcmp(method, "DoAction") == 0) {
        // Acts as a click in the next frame; the answer does not wait for it.
        if (node.item->button) state.press(*node.item->button);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", node.item->button.has_value()));
        return;
    }
    // What is left is read as taking an index and answers with a string, which stays empty for any
    // index but 0 and for methods not named here.
    gint32 index = 0;
    g_variant_get(parameters, "(i)", &index);
    const char* text = "";
    if (index == 0 && (std::strcmp(method, "GetName") == 0 || std::strcmp(method, "GetLocalizedName") == 0)) text = click;
    if (index == 0 && std::strcmp(method, "GetDescription") == 0) text = "Opens the folder chooser";
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", text));
}

// Serves both the component and the image interface: their methods differ in name but ask for the
// same rectangle, in the same reply format.
void answer_component(State& state, const Node& node, const char* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    if (std::strcmp(method, "GetExtents") == 0 || std::strcmp(method, "GetImageExtents") == 0) {
        guint32 coordinates = 0;
        g_variant_get(parameters, "(u)", &coordinates);
        const Rect r = state.extents_of(node, coordinates);
        // The double brackets make one structure of four numbers, unlike the position and size
        // below, which are two separate values.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("((iiii))", r.x, r.y, r.width, r.height));
    } else if (std::strcmp(method, "GetPosition") == 0 || std::strcmp(method, "GetImagePosition") == 0) {
        guint32 coordinates = 0;
        g_variant_get(parameters, "(u)", &coordinates);
        const Rect r = state.extents_of(node, coordinates);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ii)", r.x, r.y));
    } else if (std::strcmp(method, "GetSize") == 0 || std::strcmp(method, "GetImageSize") == 0) {
        // The size is the same in either coordinate system, so the choice here does not affect the
        // answer.
        const Rect r = state.extents_of(node, coordinates_in_window);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ii)", r.width, r.height));
    } else if (std::strcmp(method, "Contains") == 0) {
        gint32 x = 0, y = 0;
        guint32 coordinates = 0;
        g_variant_get(parameters, "(iiu)", &x, &y, &coordinates);
        const Rect r = state.extents_of(node, coordinates);
        // The right and bottom edges lie outside: from x 10 with width 20, 10 to 29 are inside and
        // 30 is not. An empty rectangle contains no point.
        const bool inside = x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", inside));
    } else if (std::strcmp(method, "GetAccessibleAtPoint") == 0) {
        gint32 x = 0, y = 0;
        guint32 coordinates = 0;
        g_variant_get(parameters, "(iiu)", &x, &y, &coordinates);
        // The answer if nothing is hit: an empty name with the null path.
        GVariant* found = g_variant_new("(so)", "", null_path);
        // Only the frame has children with a place on screen. They are tried in drawing order and
        // the first hit wins; the frame itself is never the answer.
        if (node.kind == Node::Kind::frame) {
            for (std::size_t i = 0; i < state.current.items.size(); ++i) {
                const Node item{Node::Kind::item, &state.current.items[i], static_cast<int>(i)};
                const Rect r = state.extents_of(item, coordinates);
                if (x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height) {
                    // The unused null answer is still floating. Taking ownership and then dropping
                    // it frees it before the variable is given a new value.
                    g_variant_unref(g_variant_ref_sink(found));
                    found = state.reference(item.item->id);
                    break;
                }
            }
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(so))", found));
    } else if (std::strcmp(method, "GetLayer") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", node.kind == Node::Kind::frame ? 7u : 3u));
    } else if (std::strcmp(method, "GetMDIZOrder") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(n)", static_cast<gint16>(0)));
    } else if (std::strcmp(method, "GrabFocus") == 0) {
        // Refused, because the bridge's one callback to the screen reports button presses and has
        // no way to move the focus.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (std::strcmp(method, "GetAlpha") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(d)", 1.0));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }
}

void answer_call(State& state, const gchar* object_path, const gchar* interface_name, const gchar* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation) {
    // Held until the answer is complete, because the node points into `current.items` and
    // publish() replaces those. The frame loop can wait here for the length of one answer.
    const std::lock_guard lock(state.mutex);
    const std::optional<Node> node = state.node_at(object_path);
    // A client may still hold the path of an item that a newer frame no longer draws, such as the
    // picture after the last file.
    if (!node) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                              "%s is no longer on screen", object_path);
        return;
    }
    // The interface picks the answering function. The test for an item on the action interface
    // protects answer_action(), which reads `node.item` directly.
    if (std::strcmp(interface_name, accessible_interface) == 0) {
        answer_accessible(state, *node, method, parameters, invocation);
    } else if (std::strcmp(interface_name, action_interface) == 0 && node->kind == Node::Kind::item) {
        answer_action(state, *node, method, parameters, invocation);
    } else if (std::strcmp(interface_name, component_interface) == 0 ||
               std::strcmp(interface_name, image_interface) == 0) {
        answer_component(state, *node, method, parameters, invocation);
    } else if (std::strcmp(interface_name, application_interface) == 0 && std::strcmp(method, "GetLocale") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "C"));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "%s", method);
    }
}

// Returns a new value, or null with `error` set; GDBus needs one of the two. The lock is held
// throughout for the same reason as in answer_call().
GVariant* answer_property(State& state, const gchar* object_path, const gchar* interface_name, const gchar* property,
                          GError** error) {
    const std::lock_guard lock(state.mutex);
    const std::optional<Node> node = state.node_at(object_path);
    if (!node) {
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT, "%s is no longer on screen", object_path);
        return nullptr;
    }
    const std::string_view name(property);
    if (std::strcmp(interface_name, accessible_interface) == 0) {
        // GLib copies the text, so the temporary string from name_of() may go at the end of the
        // line.
        if (name == "Name") return g_variant_new_string(state.name_of(*node).c_str());
        if (name == "Description") {
            return g_variant_new_string(node->kind == Node::Kind::item ? node->item->description.c_str() : "");
        }
        if (name == "Parent") return state.parent_of(*node);
        // Counted from the same list GetChildren sends, so the two agree for the same frame.
        if (name == "ChildCount") return g_variant_new_int32(static_cast<gint32>(state.children_of(*node).size()));
        if (name == "Locale") return g_variant_new_string("C");
        if (name == "AccessibleId") {
            return g_variant_new_string(node->kind == Node::Kind::item ? node->item->id.c_str() : "");
        }
    } else if (std::strcmp(interface_name, application_interface) == 0) {
        if (name == "ToolkitName") return g_variant_new_string("Dear ImGui");
        if (name == "Version") return g_variant_new_string(IMGUI_VERSION);
        if (name == "AtspiVersion") return g_variant_new_string("2.1");
        // The number last written through on_set_property().
        if (name == "Id") return g_variant_new_int32(state.application_id);
    } else if (std::strcmp(interface_name, action_interface) == 0) {
        // Matches the single "click" that answer_action() offers.
        if (name == "NActions") return g_variant_new_int32(1);
    } else if (std::strcmp(interface_name, image_interface) == 0) {
        // interfaces_of() lists the image interface for image items only, so the node has an item
        // here.
        if (name == "ImageDescription") return g_variant_new_string(node->item->description.c_str());
        if (name == "ImageLocale") return g_variant_new_string("C");
    }
    // Reached from each interface whose properties did not match, and from those with no
    // properties here.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return nullptr;
}

// The answers run on the bridge's thread inside GDBus's own C code, which no
// exception may cross: one that runs out of memory answers with an error.
void on_method_call(GDBusConnection*, const gchar*, const gchar* object_path, const gchar* interface_name,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    try {
        answer_call(*static_cast<State*>(data), object_path, interface_name, method, parameters, invocation);
    } catch (const std::bad_alloc&) {
        // The answering functions do their C++ allocations before they answer, so the invocation
        // is still open here and gets its one answer. The exception has already released the
        // mutex.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_MEMORY, "out of memory");
    }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar* object_path, const gchar* interface_name,
                          const gchar* property, GError** error, gpointer data) {
    try {
        return answer_property(*static_cast<State*>(data), object_path, interface_name, property, error);
    } catch (const std::bad_alloc&) {
        // GDBus takes null for a failure and then reads the error, so it must be set.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_MEMORY, "out of memory");
        return nullptr;
    }
}

// Accepts only the application's Id and refuses any other write as read-only. The object path is
// not looked at, since there is one application.
gboolean on_set_property(GDBusConnection*, const gchar*, const gchar*, const gchar* interface_name,
                         const gchar* property, GVariant* value, GError** error, gpointer data) {
    State& state = *static_cast<State*>(data);
    // The registry numbers the applications it holds.
    if (std::strcmp(interface_name, application_interface) == 0 && std::strcmp(property, "Id") == 0) {
        // The same lock answer_property() holds while it reads the number.
        const std::lock_guard lock(state.mutex);
        state.application_id = g_variant_get_int32(value);
        return TRUE;
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s", property);
    return FALSE;
}

// One table for all objects of the subtree; the handlers tell them apart by the path and interface
// they are given.
const GDBusInterfaceVTable object_vtable = {on_method_call, on_get_property, on_set_property, {}};

// Lists the names below the subtree path. They must be the ones node_at() understands, and since
// an item's id becomes part of a path, ids may hold only letters, digits and underscores.
gchar** on_enumerate(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    // Only GLib allocates here, and GLib ends the program itself when it cannot.
    State& state = *static_cast<State*>(data);
    const std::lock_guard lock(state.mutex);
    // GDBus frees the list and each string in it, so the names are copied and the array is built
    // by GLib.
    GPtrArray* nodes = g_ptr_array_new();
    g_ptr_array_add(nodes, g_strdup("root"));
    g_ptr_array_add(nodes, g_strdup(frame_node));
    for (const AccessibleItem& item : state.current.items) g_ptr_array_add(nodes, g_strdup(item.id.c_str()));
    // The list ends with a null pointer, by which GDBus finds its end.
    g_ptr_array_add(nodes, nullptr);
    // FALSE frees only the wrapper and returns the array itself, which now belongs to GDBus.
    return reinterpret_cast<gchar**>(g_ptr_array_free(nodes, FALSE));
}

GDBusInterfaceInfo** on_introspect(GDBusConnection*, const gchar*, const gchar*, const gchar* node_name,
                                   gpointer data) {
    State& state = *static_cast<State*>(data);
    // Null stands for the subtree's own path, which has no interfaces; objects exist only below
    // it.
    if (node_name == nullptr) return nullptr;
    try {
        const std::lock_guard lock(state.mutex);
        const std::optional<Node> node = state.node_at(path_of(node_name).c_str());
        if (!node) return nullptr;
        const std::vector<const char*> names = State::interfaces_of(*node);
        // One zeroed slot more than there are names ends the list. It is allocated after the
        // vector, so an exception from building the names cannot leak it.
        auto** infos = g_new0(GDBusInterfaceInfo*, names.size() + 1);
        // GDBus drops a reference to each entry when it is done. Without one added here, it would
        // use up those held by `interfaces`.
        for (std::size_t i = 0; i < names.size(); ++i) infos[i] = g_dbus_interface_info_ref(state.interface(names[i]));
        return infos;
    } catch (const std::bad_alloc&) {
        return nullptr;  // described as having no interfaces
    }
}

// Hands over the same table for each object, and passes the State on as the `data` its handlers
// receive.
const GDBusInterfaceVTable* on_dispatch(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                        gpointer* out_data, gpointer data) {
    *out_data = data;
    return &object_vtable;
}

// Clients fetch an application's objects in one call where it offers them;
// answering with none has them read the tree object by object, which is
// always up to date.
void on_cache_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
    // The array is empty but still carries the full element type, since clients check the reply's
    // signature.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@a((so)(so)(so)iiassusau))",
                                  g_variant_new_array(G_VARIANT_TYPE("((so)(so)(so)iiassusau)"), nullptr, 0)));
}

}  // namespace

// register_objects() gives both tables to GDBus with the State as user data, so that pointer must
// outlive the registrations; disconnect() ends them before the State is destroyed.
const GDBusSubtreeVTable atspi_subtree_vtable = {on_enumerate, on_introspect, on_dispatch, {}};
// The cache object has one method handler and none for properties.
const GDBusInterfaceVTable atspi_cache_vtable = {on_cache_call, nullptr, nullptr, {}};

}  // namespace trovix::shell

