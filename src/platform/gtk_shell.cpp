/*
 * Shows the application in one GTK window with a WebKit view and connects that view to the back
 * end. run() builds the window, loads the first page and stays in the GTK loop until the window is
 * destroyed or exit() is called. Page requests are answered by serve(), page messages go to the
 * bridge, and answers return as scripts through the outlet. GTK and WebKit objects belong to the
 * main thread, so calls from elsewhere are passed on with on_main(); the outlet, the quitting flag
 * and the atomic bridge pointer are what other threads may meet.
 */
#include "platform/gtk_shell.hpp"

#include "platform/app_context.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace kelo {

namespace gtk_shell_detail {

// Runs `fn` on the GTK main thread (at once when already there).
void on_main(std::function<void()> fn) {
  // The C callback carries a single pointer, so the function moves to the heap. The destroy
  // callback deletes it after the run, whether that happened at once or later from the loop.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        // Asks for a single run; any other value would make GLib call the function again.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The character after the origin must be "/" or the end. A plain prefix test would also accept a
// longer host name that merely begins with the same text. The index is in range because strncmp
// has already matched the whole origin.
bool is_local_page(const char* uri) {
  return uri && (std::strncmp(uri, kAssetOrigin, std::strlen(kAssetOrigin)) == 0) &&
         (uri[std::strlen(kAssetOrigin)] == '/' || uri[std::strlen(kAssetOrigin)] == '\0');
}

class GtkFilePicker final : public FilePicker {
 public:
  explicit GtkFilePicker(GtkWindow* parent) : parent_(parent) {}
  // Returns as soon as the dialog is shown; the answer comes later through done, on the main
  // thread. Closing or cancelling gives an empty optional, while accepting gives the list of
  // chosen paths.
  void pick(const Options& o, std::function<void(std::optional<std::vector<std::string>>)> done) override {
    auto* dialog = gtk_file_chooser_native_new(o.title.empty() ? nullptr : o.title.c_str(), parent_,
                                               o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN,
                                               nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), o.multiple);
    for (const auto& [name, exts] : o.filters) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, name.c_str());
      // Extensions arrive without a dot: "pdf" becomes the pattern "*.pdf".
      for (const auto& e : exts) gtk_file_filter_add_pattern(f, ("*." + e).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), f);
    }
    // The callback must outlive this call, so it lives on the heap until the response handler has
    // run it and deletes it.
    auto* cb = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* done = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(p);
                       std::optional<std::vector<std::string>> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         picked.emplace();
                         // GTK hands over both the list and its strings, hence a g_free for each
                         // name and a g_slist_free for the list.
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* it = files; it; it = it->next) {
                           picked->push_back(static_cast<char*>(it->data));
                           g_free(it->data);
                         }
                         g_slist_free(files);
                       }
                       (*done)(std::move(picked));
                       delete done;
                       // Drops the reference from gtk_file_chooser_native_new, which no parent
                       // widget takes over.
                       g_object_unref(d);
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  GtkWindow* parent_;
};

class GioLinkOpener final : public LinkOpener {
 public:
  Status open(const std::string& url) override {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
      // The message is copied into a string before the GError that holds it is freed.
      std::string msg = err ? err->message : "cannot open the link";
      if (err) g_error_free(err);
      return Error{msg};
    }
    return {};
  }
};

}  // namespace gtk_shell_detail

namespace {

class GtkShell final : public ShellWindow {
 public:
  explicit GtkShell(WindowHost host);
  ~GtkShell() override;

  int run() override;
  void exit(int code) override;
  void show_and_focus(std::string_view window_label) override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void deliver_second_instance(std::vector<std::string> args, std::string cwd) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct GtkShell::Impl {
  WindowHost host;
  Shell* shell = nullptr;  // host.shell
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Usable only while the view lives, which is why the destroy handler clears it together with the
  // view.
  WebKitUserContentManager* content = nullptr;  // the view's; it holds the reference
  std::unique_ptr<PageBridge> bridge;
  // The bridge once built, for events from the back end's threads.
  std::atomic<PageBridge*> live_bridge{nullptr};
  std::unique_ptr<gtk_shell_detail::GtkFilePicker> picker;
  gtk_shell_detail::GioLinkOpener opener;
  // Set once by whichever comes first: exit(), the window's destruction or the end of run(). Later
  // calls to exit() and second launches check it and do nothing.
  std::atomic<bool> quitting{false};
  int code = 0;
  // Monotonic time in microseconds; zero means there is no load left to time.
  gint64 started_us = 0;
  // The user's zoom, and the wheel's turn toward the next step (smooth
  // scrolling comes in fractions of a notch).
  double zoom = 1.0;
  // What remains after whole steps are taken out, so it stays between -1 and 1 from one event to
  // the next.
  double wheel = 0;

  // Where answers and events go. Commands may answer from the run time after
  // the window has closed, so the sink holds this, not the shell.
  struct Outlet {
    std::atomic<bool> open{true};
    WebKitWebView* view = nullptr;  // touched on the main thread only
  };
  std::shared_ptr<Outlet> outlet = std::make_shared<Outlet>();

  // The flag is tested twice: here to avoid queuing work for a closed window, and again on the
  // main thread because the window may close while the script waits. The lambda holds the shared
  // outlet, so it stays valid even when Impl is gone.
  static void evaluate(const std::shared_ptr<Outlet>& out, std::string script) {
    if (!out->open) return;
    gtk_shell_detail::on_main([out, script = std::move(script)] {
      if (!out->open || !out->view) return;
      webkit_web_view_evaluate_javascript(out->view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // Runs on the main thread, from the destroy handler and from run(); doing it twice is harmless.
  void close_outlet() {
    outlet->open = false;
    outlet->view = nullptr;
  }

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The scheme is registered on the default web context, which other views could share, so a
    // request from any view but this one gets a permission error.
    if (from != impl->view) {
      GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not this window's request");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
      return;
    }
    auto r = impl->host.serve(path ? path : "/");
    // g_bytes_new copies the body, so the stream does not depend on the local r after this
    // function returns.
    auto* bytes = g_bytes_new(r.body.data(), r.body.size());
    auto* stream = g_memory_input_stream_new_from_bytes(bytes);
    auto* response = webkit_uri_scheme_response_new(stream, gint64(r.body.size()));
    webkit_uri_scheme_response_set_status(response, guint(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // The response takes ownership of the headers, which is why they are not released below with
    // the other objects.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    // The window and web-view labels keep their default "main"; only the locality is worked out,
    // from the address the view shows at this moment. It is never taken from the message, so a
    // page can't claim it. Grants limited to local pages rest on this value.
    CallOrigin origin;
    origin.local = gtk_shell_detail::is_local_page(webkit_web_view_get_uri(impl->view));
    impl->bridge->on_message(text, origin);
    g_free(text);
  }

  // The window shows the embedded pages only: other top-level navigations and
  // new windows are refused.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    // Returning TRUE tells WebKit the decision has been made; FALSE leaves it to the default
    // handling, which is how embedded pages and response decisions go through.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (gtk_shell_detail::is_local_page(uri) || (uri && std::strcmp(uri, "about:blank") == 0)) return FALSE;
    static_cast<Impl*>(data)->host.log->warn("[Shell] refused a navigation away from the embedded pages");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Each request a page makes for a device or a desktop feature, such as the camera or the
  // location, is turned down without asking the user.
  static gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The start time is cleared after the first finished load, so reloads and later pages are not
    // timed against the creation of the window.
    if (event == WEBKIT_LOAD_FINISHED && impl->started_us) {
      impl->host.log->debug("[Shell] page loaded {} ms after the window was created",
                  (g_get_monotonic_time() - impl->started_us) / 1000);
      impl->started_us = 0;
    }
  }

  // The user's zoom scales the whole page (not its text alone), so that it
  // lays itself out anew at the width the zoom leaves it. WebKit scales the
  // page by the desktop's font resolution (its text scaling) itself; this
  // goes over that.
  void apply_zoom() {
    if (view) webkit_web_view_set_zoom_level(view, zoom);
  }

  // An unchanged value returns early, so pressing a key at the largest or smallest step neither
  // touches the view nor calls keep_zoom. build() uses apply_zoom() instead, so the zoom it starts
  // with is not reported back as a change.
  void set_zoom(double z) {
    if (z == zoom) return;
    zoom = z;
    apply_zoom();
    if (host.keep_zoom) host.keep_zoom(zoom);
  }

  // Ctrl+plus (Ctrl+= and the keypad's plus too), Ctrl+minus and Ctrl+0, as
  // a browser takes them: before the page sees the key.
  static gboolean zoom_key(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // The default mask leaves out Caps Lock and Num Lock. Shift is removed as well because many
    // layouts need it for plus, while Ctrl+Alt and other combinations still go to the page.
    const guint mods = e->state & gtk_accelerator_get_default_mod_mask() & ~GDK_SHIFT_MASK;
    if (mods != GDK_CONTROL_MASK) return FALSE;
    switch (e->keyval) {
      case GDK_KEY_plus:
      case GDK_KEY_equal:
      case GDK_KEY_KP_Add:
        impl->set_zoom(next_zoom(impl->zoom, true));
        return TRUE;
      case GDK_KEY_minus:
      case GDK_KEY_underscore:
      case GDK_KEY_KP_Subtract:
        impl->set_zoom(next_zoom(impl->zoom, false));
        return TRUE;
      case GDK_KEY_0:
      case GDK_KEY_KP_0:
        impl->set_zoom(1.0);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // Ctrl with the wheel: a step a notch, away from the user larger.
  static gboolean zoom_wheel(GtkWidget*, GdkEventScroll* e, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Shift is not masked out here, unlike for the keys: only Ctrl by itself zooms.
    if ((e->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
    double turn = 0;
    if (e->direction == GDK_SCROLL_UP) turn = -1;
    else if (e->direction == GDK_SCROLL_DOWN) turn = 1;
    else if (e->direction == GDK_SCROLL_SMOOTH) turn = e->delta_y;
    impl->wheel += turn;
    // Takes out whole steps and keeps the rest. Three smooth turns of -0.4 add up to -1.2: one
    // step larger, with -0.2 carried to the next event. A single large turn may give several
    // steps.
    while (impl->wheel <= -1 || impl->wheel >= 1) {
      const bool up = impl->wheel < 0;
      impl->wheel += up ? 1 : -1;
      impl->set_zoom(next_zoom(impl->zoom, up));
    }
    // Consumed even when no step was reached, so the page does not scroll while the user zooms.
    return TRUE;
  }

  // Needs the application context with at least one window in it; run() checks the context
  // beforehand. The order matters: the scheme is registered before a view exists, the view before
  // the window that takes it in, and the bridge last, as it needs the picker and the outlet's
  // view.
  void build() {
    const AppContext& ctx = *shell->context();
    const WindowConfig& wc = ctx.windows.front();
    bool automation = [] {
      const char* v = std::getenv(kAutomationEnv);
      return v && std::strcmp(v, "1") == 0;
    }();

    WebKitWebContext* web = webkit_web_context_get_default();
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web);
    // As a secure scheme, the embedded pages are not treated as insecure content; the next call
    // lets requests to the scheme take part in cross-origin checks.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);
    webkit_web_context_register_uri_scheme(web, kAssetScheme, &Impl::serve, this, nullptr);
    if (automation) {
      host.log->info("[Shell] Web-view automation enabled by {}", kAutomationEnv);
      webkit_web_context_set_automation_allowed(web, TRUE);
      g_signal_connect(web, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                         auto* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "kelo");
                         webkit_application_info_set_version(info, 1, 0, 25);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                            // An automation session drives the window's existing
                                            // view rather than getting a new one.
                                            return static_cast<Impl*>(d)->view;
                                          }),
                                          data);
                       }),
                       this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    content = ucm;
    // Connected before the handler is registered, so no message can arrive without a receiver. The
    // part after "::" has to be the name given at registration.
    g_signal_connect(ucm, "script-message-received::kelo", G_CALLBACK(&Impl::on_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "kelo");

    // The context, the content manager and the automation flag can only be set at construction,
    // hence g_object_new with properties instead of later setters.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", ucm,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    // The view holds its own reference by now; releasing this one leaves the view as the manager's
    // keeper.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a GPU the page paints straight into the view's backing store:
    // composited layers would each be held again in the software
    // rasterizer's textures. The pages look the same; a large change of
    // layout (the chat's first message) is painted on the page's own thread
    // before its next frame rather than beside it, a frame or two later.
    if (!web_view_painting(has_gpu_render_node()).composited) {
      webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::decide_policy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::deny_permission), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::load_changed), this);
    g_signal_connect(view, "scroll-event", G_CALLBACK(&Impl::zoom_wheel), this);
    // The stored zoom passes through usable_zoom() before it reaches the view.
    zoom = usable_zoom(host.zoom);
    apply_zoom();

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    GdkGeometry hints{};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations);
    // The pixbuf reads 32 rows of 128 bytes, 4096 in all, so data of any other length is left out.
    if (ctx.icon_rgba.size() == 32 * 32 * 4) {
      // The pixels are borrowed, not copied, and there is no release callback: the context's
      // buffer must stay alive and unchanged while the icon is in use.
      GdkPixbuf* icon = gdk_pixbuf_new_from_data(ctx.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                                 nullptr, nullptr);
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // On the window, which a key reaches before the view.
    g_signal_connect(window, "key-press-event", G_CALLBACK(&Impl::zoom_key), this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       // The outlet closes first, so queued scripts find it shut. The pointers are
                       // cleared next because the widgets are going away and later callbacks test
                       // them.
                       impl->close_outlet();
                       impl->view = nullptr;
                       impl->content = nullptr;
                       impl->window = nullptr;
                       impl->quitting = true;
                       // Destruction also happens from run() after the loop has ended, when there
                       // is no loop to quit.
                       if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);

    picker = std::make_unique<gtk_shell_detail::GtkFilePicker>(GTK_WINDOW(window));
    Bridge::Deps deps;
    deps.context = shell->context();
    deps.shell = shell;
    // The sink captures the shared outlet and not this, so an answer that comes after the window
    // is gone is dropped without touching Impl.
    deps.sink = [out = outlet](std::string s) { evaluate(out, std::move(s)); };
    outlet->view = view;
    // The picker and the opener are passed as plain pointers that Impl keeps owning.
    deps.picker = picker.get();
    deps.opener = &opener;
    deps.blocking = host.blocking;
    deps.launch_args = host.launch_args;
    bridge = host.make_bridge(std::move(deps));
    // Release pairs with the acquire in emit(): a thread that sees the pointer also sees the
    // finished bridge.
    live_bridge.store(bridge.get(), std::memory_order_release);

    if (wc.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_widget_show_all(window);
    started_us = g_get_monotonic_time();
  }

  // The first page, once the setup hook has set the page settings: the
  // document-start script carries them.
  void open_page() {
    // Both are null once the window has been destroyed, and then there is nothing to load into.
    if (!view || !content) return;
    const char* allow[] = {"kelo-app://localhost/*", nullptr};
    // The script is added before the load below because it takes effect at the start of a
    // document. It is limited to the top frame and the embedded origin, so its contents don't
    // reach other pages or inner frames.
    std::string source = host.page_script();
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string url = std::string(kAssetOrigin) + "/" + shell->context()->windows.front().url;
    webkit_web_view_load_uri(view, url.c_str());
  }
};

// The opener is registered through a shared_ptr that aliases an empty one, so releasing the handle
// never deletes a member of Impl.
GtkShell::GtkShell(WindowHost host) : impl_(new Impl) {
  impl_->shell = host.shell;
  impl_->host = std::move(host);
  // Commands that send the user to a web page (the bank's Connect flow) reach
  // the desktop's browser through the same opener as the page's links. The
  // shell outlives every command, so the handle does not own it.
  impl_->shell->states().manage<LinkOpener>(std::shared_ptr<LinkOpener>(std::shared_ptr<void>(), &impl_->opener));
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
GtkShell::~GtkShell() = default;

int GtkShell::run() {
  if (!impl_->shell->context()) throw std::logic_error("the window needs the application context");
  impl_->build();
  impl_->open_page();
  // Skipped when quitting was already set during the build or the page load; otherwise the loop
  // would start with nothing left to end it.
  if (!impl_->quitting) gtk_main();
  impl_->quitting = true;
  impl_->close_outlet();
  // The window still exists when exit() ended the loop, and is already null when the user closed
  // it. In the second case the return code stays 0 unless exit() had set one.
  if (impl_->window) gtk_widget_destroy(impl_->window);
  return impl_->code;
}

void GtkShell::exit(int code) {
  gtk_shell_detail::on_main([this, code] {
    // The first exit wins: a later call, or one after the window was closed, does not change the
    // code.
    if (impl_->quitting) return;
    impl_->code = code;
    impl_->quitting = true;
    gtk_main_quit();
  });
}

void GtkShell::show_and_focus(std::string_view label) {
  // The label is copied into a string because the view's characters may be gone by the time the
  // main thread runs this.
  gtk_shell_detail::on_main([this, l = std::string(label)] {
    if (l != "main" || !impl_->window) return;
    gtk_window_present(GTK_WINDOW(impl_->window));
  });
}

void GtkShell::emit(std::string_view event, const nlohmann::json& payload) {
  // The back end runs before the window is built: until then no page
  // listens, and the event goes nowhere, as one before the page's listeners.
  if (auto* bridge = impl_->live_bridge.load(std::memory_order_acquire)) bridge->emit(event, payload);
}

void GtkShell::deliver_second_instance(std::vector<std::string> args, std::string cwd) {
  // The lambda is mutable so that the arguments can be moved out of it; they are dropped when the
  // window is already closing.
  gtk_shell_detail::on_main([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
    if (impl_->quitting) return;
    impl_->shell->on_second_instance(std::move(args), std::move(cwd));
  });
}

// gtk_init_check reports a missing display as false, where gtk_init would end the process. It has
// to succeed before a window is built.
bool open_display() { return gtk_init_check(nullptr, nullptr); }

std::unique_ptr<ShellWindow> make_window(WindowHost host) { return std::make_unique<GtkShell>(std::move(host)); }

}  // namespace

}  // namespace kelo

// The module's one exported name.
extern "C" __attribute__((visibility("default"))) const kelo::WindowModule* kelo_window_module() {
  // The table is static, so the returned pointer stays valid for as long as the module is loaded
  // and the caller must not free it.
  static const kelo::WindowModule module{&kelo::open_display, &kelo::make_window};
  return &module;
}
