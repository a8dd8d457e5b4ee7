/*
 * Keeps a screen reader informed of what the window shows, from a thread with a GLib main loop of
 * its own. publish() copies a changed frame into `current` under the mutex and queues announce(),
 * which compares it with `announced` and sends the differences as bus signals. run() reaches the
 * bus in stages: session bus, watch for org.a11y.Bus, its address, a connection, registered
 * objects, and the registry's Embed reply, which sets `connected`. Until then frames are stored
 * and not announced. `bus` and `announced` are used on the bridge's thread, without the lock; the
 * destructor joins that thread before it releases the GLib objects.
 */
#include "shell/accessibility.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "shell/accessibility_state.h"

namespace trovix::shell {
namespace {

// Events that keep a screen reader's view in step with the screen.
struct Change {
    enum class Kind { added, removed, renamed, focused, unfocused, activated, deactivated } kind;
    std::string id;
    // Place among the frame's children: in the old list for a removed item, in the new list for an
    // added or renamed one. Focus and activation changes leave it 0.
    int index = 0;
    // The new name; set for `renamed` only.
    std::string name;
};

// Matches items by id, not by place. Removals come first, then additions, new names and focus
// changes in screen order, then a focus lost with its item, and the window's activation last. A
// new item gets no `renamed` of its own, and a moved or resized item gives no change. Against an
// empty `before`, every item counts as added.
std::vector<Change> changes_between(const AccessibleWindow& before, const AccessibleWindow& after) {
    std::vector<Change> changes;
    const auto find = [](const AccessibleItems& items, const std::string& id) {
        return std::find_if(items.begin(), items.end(), [&](const AccessibleItem& item) { return item.id == id; });
    };
    // Removals from the highest index down, so that each index is right when its event is read.
    for (std::size_t i = before.items.size(); i-- > 0;) {
        // With a, b, c, d before and a, d after, c goes at index 2, then b at index 1. In the
        // other order c would already have slid to 1 when its event named 2.
        if (find(after.items, before.items[i].id) == after.items.end()) {
            changes.push_back({Change::Kind::removed, before.items[i].id, static_cast<int>(i), {}});
        }
    }
    // Ascending order suits additions: those at lower places have been reported by then. A folder
    // label appearing between two buttons is added at 1, and the second button, found by its id,
    // is not reported.
    for (std::size_t i = 0; i < after.items.size(); ++i) {
        const AccessibleItem& item = after.items[i];
        const auto old = find(before.items, item.id);
        if (old == before.items.end()) {
            changes.push_back({Change::Kind::added, item.id, static_cast<int>(i), {}});
        } else if (old->name != item.name) {
            changes.push_back({Change::Kind::renamed, item.id, static_cast<int>(i), item.name});
        }
        // An item that was not there counts as unfocused before, so one that appears with the
        // focus gives `added` and then `focused`.
        const bool was_focused = old != before.items.end() && old->focused;
        if (item.focused != was_focused) {
            changes.push_back({item.focused ? Change::Kind::focused : Change::Kind::unfocused, item.id, 0, {}});
        }
    }
    // The loop above visits only items still on screen; a focus that vanished together with its
    // item is found here.
    for (const AccessibleItem& item : before.items) {
        if (item.focused && find(after.items, item.id) == after.items.end()) {
            changes.push_back({Change::Kind::unfocused, item.id, 0, {}});
        }
    }
    if (before.facts.active != after.facts.active) {
        changes.push_back({after.facts.active ? Change::Kind::activated : Change::Kind::deactivated, frame_node, 0, {}});
    }
    return changes;
}


}  // namespace

using State = AccessibilityBridge::State;

// A client of a message bus, the session's or the accessibility bus.
constexpr auto bus_connection = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);

// Broadcasts one signal with the body AT-SPI events share: a detail string, two numbers (the
// second 0 here), a value and an empty property map. `data` may be a fresh floating GVariant:
// packing it takes the reference over, so callers free nothing.
void State::emit(const std::string& node, const char* interface_name, const char* member, const char* detail,
                 int detail1, GVariant* data) const {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_dbus_connection_emit_signal(bus, nullptr, path_of(node).c_str(), interface_name, member,
                                  g_variant_new("(siiva{sv})", detail, detail1, 0, data, &properties), nullptr);
}

// Tells the bus what changed since the last announcement: items that came and
// went, new texts, the focus, and the window's activation.
void State::announce() {
    AccessibleWindow now;
    {
        const std::lock_guard lock(mutex);
        // Cleared under the same lock that guards the copy: a frame published earlier is in the
        // copy, and one published later queues a new announcement.
        announcement_due = false;
        if (!connected) return;
        // Copied so that the signals go out without the lock, and publish() does not hold up the
        // frame loop while they do.
        now = current;
    }
    constexpr const char* object_events = "org.a11y.atspi.Event.Object";
    for (const Change& change : changes_between(announced, now)) {
        switch (change.kind) {
        case Change::Kind::added:
        case Change::Kind::removed:
            // The reference is built from the id alone, without a lookup, so it also works for an
            // item that has left the tree.
            emit(frame_node, object_events, "ChildrenChanged", change.kind == Change::Kind::added ? "add" : "remove",
                 change.index, reference(change.id));
            break;
        case Change::Kind::renamed:
            emit(change.id, object_events, "PropertyChange", "accessible-name", 0,
                 g_variant_new_string(change.name.c_str()));
            break;
        case Change::Kind::focused:
        case Change::Kind::unfocused: {
            const int on = change.kind == Change::Kind::focused ? 1 : 0;
            emit(change.id, object_events, "StateChanged", "focused", on, g_variant_new_int32(0));
            if (on != 0) emit(change.id, "org.a11y.atspi.Event.Focus", "Focus", "", 0, g_variant_new_int32(0));
            break;
        }
        case Change::Kind::activated:
        case Change::Kind::deactivated: {
            const bool on = change.kind == Change::Kind::activated;
            emit(frame_node, object_events, "StateChanged", "active", on ? 1 : 0, g_variant_new_int32(0));
            emit(frame_node, "org.a11y.atspi.Event.Window", on ? "Activate" : "Deactivate", "", 0,
                 g_variant_new_string(title.c_str()));
            break;
        }
        }
    }
    // Moved only after the last signal: if memory runs out on the way, the next announcement
    // compares with the old state and repeats changes instead of losing them.
    announced = std::move(now);
}

void State::register_objects() {
    GError* error = nullptr;
    // A failed registration returns 0, which disconnect() takes as nothing to unregister. The
    // error is cleared after each call because GLib wants it null when it is passed again.
    subtree = g_dbus_connection_register_subtree(bus, subtree_path, &atspi_subtree_vtable, G_DBUS_SUBTREE_FLAGS_NONE, this,
                                                 nullptr, &error);
    g_clear_error(&error);
    cache = g_dbus_connection_register_object(bus, "/org/a11y/atspi/cache", interface(cache_interface), &atspi_cache_vtable,
                                              this, nullptr, &error);
    g_clear_error(&error);
    // Needed before Embed, which sends it, and by reference(), which puts it into each object
    // reference.
    unique_name = g_dbus_connection_get_unique_name(bus);

    // Joins the desktop: the registry answers with the desktop's reference,
    // the parent of the application.
    g_dbus_connection_call(
        bus, "org.a11y.atspi.Registry", root_path, "org.a11y.atspi.Socket", "Embed",
        g_variant_new("((so))", unique_name.c_str(), root_path), G_VARIANT_TYPE("((so))"), G_DBUS_CALL_FLAGS_NONE, -1,
        cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            // A failed or cancelled call ends here with `connected` still false, so publish() goes
            // on storing frames and queues nothing.
            if (reply == nullptr) return;
            auto& state = *static_cast<State*>(data);
            const gchar* name = nullptr;
            const gchar* path = nullptr;
            g_variant_get(reply, "((&s&o))", &name, &path);
            // No exception may cross GLib's loop: without memory for the
            // desktop's name the application stays off the desktop.
            try {
                {
                    // The strings point into the reply and must be copied before it is released.
                    // The inner block gives the lock back before announce(), which takes it
                    // itself.
                    const std::lock_guard lock(state.mutex);
                    state.desktop_name = name;
                    state.desktop_path = path;
                    state.connected = true;
                }
                // `announced` is empty on a new connection, so this first round reports the whole
                // current frame.
                state.announce();
            } catch (const std::bad_alloc&) {
            }
            g_variant_unref(reply);
        },
        this);
}

void State::connect_to_accessibility_bus(const char* address) {
    g_dbus_connection_new_for_address(
        address,
        bus_connection, nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            // On failure the earlier state is left alone; only a working connection replaces the
            // old one. `bus` then owns it until disconnect().
            if (connection == nullptr) return;
            auto& state = *static_cast<State*>(data);
            state.disconnect();
            state.bus = connection;
            state.register_objects();
        },
        this);
}

// Can be called at any time on the bridge's thread, also with nothing connected: the watch reports
// a missing bus name at start too. `connected` goes first, so that publish() stops queueing
// announcements.
void State::disconnect() {
    {
        const std::lock_guard lock(mutex);
        connected = false;
    }
    if (bus == nullptr) return;
    if (subtree != 0) g_dbus_connection_unregister_subtree(bus, subtree);
    if (cache != 0) g_dbus_connection_unregister_object(bus, cache);
    subtree = cache = 0;
    g_object_unref(bus);
    bus = nullptr;
    // The next connection knows nothing of this tree, so its first comparison must start from an
    // empty window.
    announced = {};
}

void State::run() {
    // GDBus delivers its callbacks to the context that is the thread's default when a call is
    // made, so this must come before the first call to have them run on this thread.
    g_main_context_push_thread_default(context);
    // Only a session bus the desktop set up. Connecting "by default" would
    // have D-Bus start a bus of its own on X11, and leave it running.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    // 11 is the length of "autolaunch:". Without a usable address no loop runs: the thread goes
    // straight to the cleanup below and ends.
    if (address != nullptr && g_dbus_is_supported_address(address, nullptr) &&
        std::strncmp(address, "autolaunch:", 11) != 0) {
        g_dbus_connection_new_for_address(
            address,
            bus_connection, nullptr, cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto& state = *static_cast<State*>(data);
                // Null after a failure or a cancel; bus_watch then stays 0 and the cleanup skips
                // both.
                state.session = g_dbus_connection_new_for_address_finish(result, nullptr);
                if (state.session == nullptr) return;
                // The accessibility bus comes and goes with the desktop's
                // assistive technologies; it is never started from here.
                state.bus_watch = g_bus_watch_name_on_connection(
                    state.session, "org.a11y.Bus", G_BUS_NAME_WATCHER_FLAGS_NONE,
                    [](GDBusConnection* session, const gchar*, const gchar*, gpointer data) {
                        auto& state = *static_cast<State*>(data);
                        g_dbus_connection_call(
                            session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, state.cancellable,
                            [](GObject* source, GAsyncResult* result, gpointer data) {
                                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                                if (reply == nullptr) return;
                                const gchar* a11y_address = nullptr;
                                g_variant_get(reply, "(&s)", &a11y_address);
                                // The address points into the reply, which is therefore released
                                // only after this call.
                                static_cast<State*>(data)->connect_to_accessibility_bus(a11y_address);
                                g_variant_unref(reply);
                            },
                            &state);
                    },
                    [](GDBusConnection*, const gchar*, gpointer data) { static_cast<State*>(data)->disconnect(); },
                    &state, nullptr);
            },
            this);
        bool stop = false;
        {
            // Read under the lock because the destructor sets it from another thread. The lock is
            // given back before the loop starts, since callbacks in the loop take it.
            const std::lock_guard lock(mutex);
            stop = stopping;
        }
        // A stop asked for before this thread owned the context quit no loop.
        if (!stop) g_main_loop_run(loop);
    }
    // The watch is dropped before the session connection it listens on, and its handlers no longer
    // run after that.
    if (bus_watch != 0) g_bus_unwatch_name(bus_watch);
    disconnect();
    if (session != nullptr) g_object_unref(session);
    session = nullptr;
    // Callbacks of calls cancelled at the end run here, before the state goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

AccessibilityBridge::AccessibilityBridge(std::string title, std::function<void(FolderButton)> press)
    : state_(std::make_unique<State>()) {
    state_->title = std::move(title);
    state_->press = std::move(press);
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->cancellable = g_cancellable_new();
    state_->interfaces = g_dbus_node_info_new_for_xml(atspi_introspection, nullptr);
    try {
        // Started last: run() reads the fields filled above without the lock. If no thread starts,
        // `connected` stays false and publish() merely stores frames.
        thread_ = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error&) {
        // No thread, no screen reader: the window works as before.
    }
}

AccessibilityBridge::~AccessibilityBridge() {
    {
        // Set before the quit is queued, so a thread that has not yet reached its check skips the
        // loop.
        const std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    // Pending bus calls now end with an error; their callbacks find no result and return, which
    // lets run() finish.
    g_cancellable_cancel(state_->cancellable);
    g_main_context_invoke(
        state_->context,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    // The thread uses the objects below until run() returns, so they are released only after the
    // join. It is not joinable if it never started.
    if (thread_.joinable()) thread_.join();
    g_dbus_node_info_unref(state_->interfaces);
    g_object_unref(state_->cancellable);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

void AccessibilityBridge::publish(const AccessibleItems& items, const WindowFacts& facts) {
    const std::lock_guard lock(state_->mutex);
    // An unchanged frame ends here, without a copy or a wake-up of the bridge's thread.
    if (state_->current.items == items && state_->current.facts == facts) return;
    try {
        state_->current.items = items;
    } catch (const std::bad_alloc&) {
        // The screen reader keeps the last frame it was given; the next
        // frame tries again, since the two still differ.
        return;
    }
    // Set after the items, so a failed copy does not pair new facts with old items.
    state_->current.facts = facts;
    // One announcement reads the latest frame: three frames published before the thread wakes give
    // one comparison, with the third. Without a connection the frame is just kept for the
    // announcement that follows Embed.
    if (!state_->connected || state_->announcement_due) return;
    state_->announcement_due = true;
    // Called from the frame loop's thread, this queues the function. On the bridge's own thread
    // GLib would run it at once, and announce() would ask for the mutex still held here.
    g_main_context_invoke(
        state_->context,
        [](gpointer data) {
            // Inside GLib's main loop, which no exception may cross; a screen
            // reader short of an announcement still reads the tree as it is.
            try {
                static_cast<State*>(data)->announce();
            } catch (const std::bad_alloc&) {
            }
            return G_SOURCE_REMOVE;
        },
        state_.get());
}

}  // namespace trovix::shell
