// The window on GTK 3 and WebKitGTK 4.1: the page comes from memory under
// the "app" scheme, calls of the page's script arrive as messages with
// replies, and every reply is given on the main thread.
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/instance_lock.h"

namespace velmora::platform {

namespace {

using AssetFn = std::function<std::optional<WebAsset>(std::string_view)>;

constexpr const char* kScheme = "app";
// Navigation and asset serving accept only addresses starting with this prefix.
constexpr const char* kPageRoot = "app://ui/";

GMainLoop* MainLoop() {
  // A single loop on the default context, created on first use and kept for the process.
  // RunMainLoop and QuitMainLoop share it.
  static GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  return loop;
}

bool IsPageAddress(const char* uri) {
  return uri != nullptr && std::strncmp(uri, kPageRoot, std::strlen(kPageRoot)) == 0;
}

// Runs for every request under the app scheme. data is the AssetFn copy that Open registers.
void ServeAsset(WebKitURISchemeRequest* request, gpointer data) {
  const AssetFn& assets = *static_cast<AssetFn*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<WebAsset> asset;
  if (IsPageAddress(uri)) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    asset = assets(path.empty() ? std::string_view("index.html") : path);
  }
  // Addresses outside the page root and names the assets function does not know both end as not
  // found.
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  GInputStream* in = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(in, static_cast<gint64>(asset->bytes.size()));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every served asset carries the same policy header, the page included.
  soup_message_headers_append(headers, "Content-Security-Policy", kPageSecurityPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only the page itself; addresses outside open through the bridge.
      if (IsPageAddress(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      // TRUE tells WebKit the decision was made here.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Other decision types get WebKit's default handling.
      return FALSE;
  }
}

// One GTK window holding one WebKit view, with its own ephemeral context and content manager. The
// destroy signal clears window_ and view_, and closed() reports from window_ alone.
class PageWindow : public Window {
 public:
  explicit PageWindow(WindowOptions options) : options_(std::move(options)) {}

  ~PageWindow() override {
    *alive_ = false;
    if (window_ != nullptr) {
      // Disconnecting first keeps the destroy below from running OnDestroy, and with it on_closed,
      // from inside the destructor.
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    if (ucm_ != nullptr) {
      g_signal_handlers_disconnect_by_data(ucm_, this);
      g_object_unref(ucm_);
    }
    if (context_ != nullptr) g_object_unref(context_);
  }

  Error Open() {
    // Ephemeral: nothing the page stores outlives the process.
    context_ = webkit_web_context_new_ephemeral();
    // The page shows text from outside: its process runs confined.
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    // The context owns a heap copy of the assets function and deletes it through the destroy
    // notify.
    webkit_web_context_register_uri_scheme(context_, kScheme, ServeAsset,
                                           new AssetFn(options_.assets),
                                           [](gpointer p) { delete static_cast<AssetFn*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), kScheme);
    std::vector<const char*> langs;
    for (const auto& l : options_.languages) langs.push_back(l.c_str());
    // WebKit takes a null-terminated array. The pointers stay valid because options_ owns the
    // strings.
    langs.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, langs.data());

    ucm_ = webkit_user_content_manager_new();
    // The signal detail "bridge" matches the handler registered next, so only messages to that
    // handler reach OnMessage.
    g_signal_connect(ucm_, "script-message-with-reply-received::bridge", G_CALLBACK(OnMessage),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "bridge", nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", ucm_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // Components from 0 to 255 are scaled to 0.0 to 1.0, so 255 becomes 1.0 and 128 about 0.50.
    GdkRGBA bg = {options_.background_rgb[0] / 255.0, options_.background_rgb[1] / 255.0,
                  options_.background_rgb[2] / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(DecidePolicy), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options_.width, options_.height);
    GdkGeometry geometry = {};
    geometry.min_width = options_.min_width;
    geometry.min_height = options_.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // OnDestroy runs whether the user closes the window or Close() destroys it.
    g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
    webkit_web_view_load_uri(view_, kPageAddress);
    gtk_widget_show_all(window_);
    return {};
  }

  void Present() override {
    if (window_ == nullptr) return;
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  }

  void Close() override {
    // window_ is cleared by OnDestroy, which this destroy triggers.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  bool closed() const override { return window_ == nullptr; }

  std::string CurrentAddress() const override {
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
  }

  void RunScript(const std::string& body, std::function<void(Result<std::string>)> done) override {
    // A closed window answers at once, so done is never left without a call.
    if (view_ == nullptr) return done(Error::New("window closed"));
    // The C callback only gets a pointer, so done moves to the heap. The completion lambda takes
    // it back and frees it.
    auto* pending = new std::function<void(Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> done(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          GError* err = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, &err);
          if (value == nullptr) {
            Error e = Error::New(err != nullptr ? err->message : "script failed");
            if (err != nullptr) g_error_free(err);
            return (*done)(e);
          }
          // An undefined result becomes the JSON text "null". Anything else is serialised with
          // jsc_value_to_json.
          std::string json = "null";
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text != nullptr) json = text;
            g_free(text);
          }
          g_object_unref(value);
          (*done)(json);
        },
        pending);
  }

  void SaveSnapshot(const std::string& png_path, std::function<void(Error)> done) override {
    if (view_ == nullptr) return done(Error::New("window closed"));
    struct Pending {
      std::string path;
      std::function<void(Error)> done;
    };
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface =
              webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
          if (surface == nullptr) {
            Error e = Error::New(err != nullptr ? err->message : "snapshot failed");
            if (err != nullptr) g_error_free(err);
            return p->done(e);
          }
          // The PNG is written inside the completion. On failure, done gets cairo's status text.
          cairo_status_t st = cairo_surface_write_to_png(surface, p->path.c_str());
          cairo_surface_destroy(surface);
          p->done(st == CAIRO_STATUS_SUCCESS ? Error() : Error::New(cairo_status_to_string(st)));
        },
        new Pending{png_path, std::move(done)});
  }

  // The pointer is a GtkWidget*, which ParentOf in desktop.cc casts to GtkWindow.
  void* native() const override { return window_; }

 private:
  // One call of the page: answered later from whatever thread finishes it.
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self_ptr) {
    // The reply and the JS context are referenced here and released only inside the posted task,
    // so they live until the answer is delivered on the main thread.
    auto* self = static_cast<PageWindow*>(self_ptr);
    char* text = jsc_value_to_string(message);
    std::string body = text != nullptr ? text : "";
    g_free(text);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    // The task copies the shared flag, not the window, so it never touches a destroyed PageWindow.
    std::shared_ptr<bool> alive = self->alive_;
    // Only the first call of answer posts anything. Later calls, from any thread, return at once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    BridgeReply answer = [reply, js, alive, answered](Result<std::string> result) {
      if (answered->exchange(true)) return;
      PostToMain([reply, js, alive, result = std::move(result)] {
        // A window that has closed gets no answer; the references go.
        if (*alive) {
          if (result.ok()) {
            JSCValue* v = jsc_value_new_string(js, result->c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
          } else {
            webkit_script_message_reply_return_error_message(reply, result.error().text().c_str());
          }
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    if (self->options_.on_call) {
      self->options_.on_call(std::move(body), std::move(answer));
    } else {
      answer(Error::New("no bridge"));
    }
    // TRUE keeps the message open for the asynchronous reply.
    return TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer self_ptr) {
    auto* self = static_cast<PageWindow*>(self_ptr);
    *self->alive_ = false;
    // Cleared before on_closed runs, so closed() already reports true inside it and the destructor
    // does not destroy the widget again.
    self->window_ = nullptr;
    self->view_ = nullptr;
    if (self->options_.on_closed) self->options_.on_closed();
  }

  WindowOptions options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read on the main thread only
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

}  // namespace

// Must come before InitGui, so GTK initialisation leaves the process locale as it is.
void KeepProcessLocale() { gtk_disable_setlocale(); }

Error InitGui() {
  // gtk_init_check returns false without a display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error::New("Ekran bulunamadı; Velmora Yedekleme penceresi açılamıyor.");
  }
  return {};
}

void PostToMain(std::function<void()> fn) {
  // fn runs once on a later idle turn of the main loop. The destroy notify frees its heap copy
  // afterwards, or if the source is removed first.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

Result<std::unique_ptr<Window>> OpenWindow(WindowOptions options) {
  auto w = std::make_unique<PageWindow>(std::move(options));
  // On failure the half-built window is destroyed when w goes out of scope.
  RETURN_IF_ERROR(w->Open());
  return std::unique_ptr<Window>(std::move(w));
}

void RunMainLoop() { g_main_loop_run(MainLoop()); }

void QuitMainLoop() { g_main_loop_quit(MainLoop()); }

void PumpMainLoop() {
  // A timer makes sure the wait ends even when nothing else happens.
  guint timer = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  g_main_context_iteration(nullptr, TRUE);
  // A timer that has fired has already removed itself and the lookup gives null. Otherwise it is
  // removed so it cannot fire later.
  GSource* s = g_main_context_find_source_by_id(nullptr, timer);
  if (s != nullptr) g_source_destroy(s);
}

Result<bool> ClaimSingleInstance(const std::string& app_id, const std::string& lock_path,
                                 std::function<void()> on_second_instance) {
  // Static so the application, callback and lock live for the rest of the process.
  static GApplication* app = nullptr;
  static std::function<void()> on_second;
  static std::unique_ptr<InstanceLock> lock;
  on_second = std::move(on_second_instance);
  app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  // Without a session bus this still "succeeds", as the only instance: the
  // file lock below is what holds then.
  if (g_application_register(app, nullptr, &err)) {
    // Remote means another process owns the name. Activating it sends the request there, and false
    // tells the caller to leave.
    if (g_application_get_is_remote(app)) {
      g_application_activate(app);
      // The request leaves before this process ends.
      if (GDBusConnection* bus = g_application_get_dbus_connection(app)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      }
      g_object_unref(app);
      app = nullptr;
      return false;
    }
    // A later instance's activation arrives here and runs the saved callback. The "+" turns the
    // captureless lambda into a plain function pointer.
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                       if (on_second) on_second();
                     }),
                     nullptr);
  } else if (err != nullptr) {
    g_error_free(err);
  }
  // Even as the owner of the bus name, this process must also take the file lock. A lock held
  // elsewhere comes back null and gives false.
  ASSIGN_OR_RETURN(lock, TryInstanceLock(lock_path));
  return lock != nullptr;
}

std::vector<std::string> UiLanguages() {
  std::vector<std::string> out;
  for (const char* const* n = g_get_language_names(); n != nullptr && *n != nullptr; ++n) {
    std::string name = *n;
    if (name == "C" || name == "POSIX") continue;
    // Cuts encoding and modifier, then turns underscores into hyphens. For example, "tr_TR.UTF-8"
    // becomes "tr_TR" and then "tr-TR".
    name = name.substr(0, name.find_first_of(".@"));
    for (char& c : name) {
      if (c == '_') c = '-';
    }
    if (name.empty()) continue;
    bool seen = false;
    // Several raw names reduce to the same tag, so repeats are skipped and first-seen order is
    // kept.
    for (const auto& o : out) seen = seen || o == name;
    if (!seen) out.push_back(name);
  }
  // The product speaks Turkish unless the user's desktop says otherwise.
  if (out.empty()) out.push_back("tr-TR");
  return out;
}

}  // namespace velmora::platform
