#include "shell/folder_chooser.h"

#include <mutex>

#include <gtk/gtk.h>

namespace trovix::shell {
namespace {

// GTK is not thread-safe: every use of it in the process goes through this.
std::mutex gtk_mutex;

// The chooser's nested main loop returns before GTK has handled everything the
// dialog queued (unmapping, focus changes); without this the dialog can stay
// on screen after it has answered.
void handle_pending_events() {
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace

std::optional<Path> choose_folder() {
    std::lock_guard<std::mutex> lock(gtk_mutex);

    // Asked on every use; once GTK runs it answers at once.
    if (gtk_init_check(nullptr, nullptr) != TRUE) return std::nullopt;

    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Select Folder", nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Select", "Cancel");

    std::optional<Path> chosen;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        // None for a location without a local path. A name that is not UTF-8
        // is refused: the stored folder is always valid text.
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            if (is_valid_utf8(name)) chosen = Path(name);
            g_free(name);
        }
    }
    handle_pending_events();

    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    handle_pending_events();
    // Now, rather than at some later GTK call, so that the window system
    // removes the dialog before this frame goes on.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);

    return chosen;
}

}  // namespace trovix::shell
