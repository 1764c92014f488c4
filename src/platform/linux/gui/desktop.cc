// Desktop services through GTK and GIO. File dialogs go through the desktop
// portal when one runs (the program asks GTK to prefer it), else GTK's own.
#include "platform/desktop.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "platform/window.h"

namespace velmora::platform {

namespace {

// Carries the answer from the main thread back to the waiting caller. RunDialog allocates it and
// OnDialogResponse deletes it.
struct DialogRequest {
  std::promise<Result<std::string>> answer;
  GtkFileChooserNative* dialog = nullptr;
};

void OnDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership so the request is freed on every response, accepted or not.
  std::unique_ptr<DialogRequest> req(static_cast<DialogRequest*>(data));
  std::string path;
  // Cancel or close gives an empty path, not an error.
  if (response == GTK_RESPONSE_ACCEPT) {
    char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (name != nullptr) path = name;
    g_free(name);
  }
  req->answer.set_value(path);
  // Drops the reference from gtk_file_chooser_native_new, ending the dialog.
  g_object_unref(dialog);
}

// Builds and shows a dialog on the main thread; waits here for the answer.
Result<std::string> RunDialog(const Context& ctx, std::function<GtkFileChooserNative*()> make) {
  // Checked before anything is posted, so with no display the call fails at once instead of
  // waiting for a dialog that never appears.
  if (gdk_display_get_default() == nullptr) {
    return Error::New("Ekran bulunamadı; dosya penceresi açılamıyor.");
  }
  auto* req = new DialogRequest;
  auto answer = req->answer.get_future();
  // GTK is touched only on the main thread. This thread only waits on the future.
  PostToMain([req, make = std::move(make)] {
    GtkFileChooserNative* dialog = make();
    g_signal_connect(dialog, "response", G_CALLBACK(OnDialogResponse), req);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Polling every 50 ms lets a cancelled or expired context return its error without waiting for
  // the user. The dialog then stays on screen.
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    // The request stays with the dialog, which frees it when it answers.
    RETURN_IF_ERROR(ctx.Err());
  }
  return answer.get();
}

GtkWindow* ParentOf(const Window* parent) {
  // A closed window has no native handle, so the dialog opens without a parent.
  if (parent == nullptr || parent->closed()) return nullptr;
  return GTK_WINDOW(parent->native());
}

}  // namespace

Result<std::string> PickFolder(const Context& ctx, const Window* parent, const std::string& title) {
  // Captures by copy because the lambda runs later, on the main thread.
  return RunDialog(ctx, [parent, title] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        title.c_str(), ParentOf(parent), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    return d;
  });
}

Result<std::string> AskSavePath(const Context& ctx, const Window* parent,
                                const SaveDialogOptions& o) {
  return RunDialog(ctx, [parent, o] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        o.title.c_str(), ParentOf(parent), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
    // GTK asks before replacing an existing file, so a returned path is already confirmed.
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (!o.folder.empty()) gtk_file_chooser_set_current_folder(fc, o.folder.c_str());
    gtk_file_chooser_set_current_name(fc, o.name.c_str());
    // With an empty glob no filter is added and every file shows.
    if (!o.filter_glob.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, o.filter_label.c_str());
      gtk_file_filter_add_pattern(filter, o.filter_glob.c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the filter
    }
    return d;
  });
}

Error OpenInBrowser(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    // Falls back to the address itself when GIO gives no message.
    Error e = Error::New(std::string("adres açılamadı: ") + (err != nullptr ? err->message : url));
    if (err != nullptr) g_error_free(err);
    return e;
  }
  return {};
}

Error ShowInFileManager(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  std::string item = uri != nullptr ? uri : "";
  g_free(uri);
  // The file manager's own interface selects the item; without one the
  // containing folder opens.
  GError* err = nullptr;
  // A failure to reach the session bus is not reported. It only leads to the folder fallback.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus != nullptr) {
    const char* items[] = {item.c_str(), nullptr};
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
    if (r != nullptr) {
      shown = true;
      g_variant_unref(r);
    }
    // A failed ShowItems is not reported. Clearing err lets the fallback launch reuse it.
    if (err != nullptr) g_clear_error(&err);
    g_object_unref(bus);
  }
  Error result;
  if (!shown) {
    GFile* parent = g_file_get_parent(file);
    // A path with no parent, such as "/", opens itself.
    char* parent_uri = g_file_get_uri(parent != nullptr ? parent : file);
    if (!g_app_info_launch_default_for_uri(parent_uri, nullptr, &err)) {
      result =
          Error::New(std::string("klasör açılamadı: ") + (err != nullptr ? err->message : path));
      g_clear_error(&err);
    }
    g_free(parent_uri);
    if (parent != nullptr) g_object_unref(parent);
  }
  g_object_unref(file);
  return result;
}

std::string KnownFolderPath(KnownFolder folder) {
  // This initial value only matters for an enum value outside the listed cases.
  GUserDirectory which = G_USER_DIRECTORY_DOCUMENTS;
  switch (folder) {
    case KnownFolder::kDocuments:
      which = G_USER_DIRECTORY_DOCUMENTS;
      break;
    case KnownFolder::kDesktop:
      which = G_USER_DIRECTORY_DESKTOP;
      break;
    case KnownFolder::kPictures:
      which = G_USER_DIRECTORY_PICTURES;
      break;
    case KnownFolder::kMusic:
      which = G_USER_DIRECTORY_MUSIC;
      break;
    case KnownFolder::kVideos:
      which = G_USER_DIRECTORY_VIDEOS;
      break;
    case KnownFolder::kDownloads:
      which = G_USER_DIRECTORY_DOWNLOAD;
      break;
  }
  // GLib gives null when the user has no such folder, which becomes an empty string.
  const char* p = g_get_user_special_dir(which);
  return p != nullptr ? p : "";
}

std::string HomeFolder() {
  const char* h = g_get_home_dir();
  return h != nullptr ? h : "";
}

std::string PlatformName() { return "linux"; }

}  // namespace velmora::platform
