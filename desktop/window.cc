#include "window.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "appearance.h"
#include "health.h"
#include "navigation.h"
#include "server.h"

extern char** environ;

namespace emberline::desktop {
namespace {

/// Runs `fn` on the UI thread; callable from any thread.
void OnUiThread(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

/// The calls made of the loading page before it has loaded, held until it has: a failure found in the
/// first moments must still reach the page. For the UI thread only.
struct PageBridge {
  bool loaded = false;
  std::vector<std::string> pending;
};

PageBridge& BridgeOf(WebKitWebView* view) {
  auto* bridge = static_cast<PageBridge*>(g_object_get_data(G_OBJECT(view), "emberline-page-bridge"));
  if (!bridge) {
    bridge = new PageBridge;
    g_object_set_data_full(G_OBJECT(view), "emberline-page-bridge", bridge,
                           [](gpointer data) { delete static_cast<PageBridge*>(data); });
  }
  return *bridge;
}

void Evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri || !std::string_view(uri).starts_with(kAppPage)) return;
  PageBridge& bridge = BridgeOf(view);
  bridge.loaded = true;
  for (const std::string& script : bridge.pending) Evaluate(view, script);
  bridge.pending.clear();
}

/// Calls a function of the page in the view, when the page defines it; never waits for the result.
void CallPageFunction(WebKitWebView* view, const char* function, const std::vector<std::string>& args) {
  OnUiThread([view, script = PageScript(function, args)] {
    PageBridge& bridge = BridgeOf(view);
    if (bridge.loaded) {
      Evaluate(view, script);
    } else {
      bridge.pending.push_back(script);
    }
  });
}

/// Starts "xdg-open" for an http or https address and reaps it on a thread of its own.
void OpenInBrowser(std::string href) {
  if (!OpensInBrowser(href)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  char program[] = "xdg-open";
  char* argv[] = {program, href.data(), nullptr};
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return;
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

/// The address WebKit is about to load, as it has parsed and serialized it.
std::string RequestUri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  std::string uri = RequestUri(
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  const auto& allowed_origin = *static_cast<const std::shared_ptr<OnceText>*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && AllowNavigation(uri, allowed_origin->Get()))
    return FALSE;
  // Refused, and no second window is ever made: the browser gets what it can show.
  OpenInBrowser(std::move(uri));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

/// A page's script asked for a new window (window.open): none is made.
GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  OpenInBrowser(RequestUri(action));
  return nullptr;
}

/// Serves the application's own files under its scheme and host.
void OnAppScheme(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const std::variant<Address, std::string> parsed = ParseAddress(webkit_uri_scheme_request_get_uri(request));
  if (const Address* address = std::get_if<Address>(&parsed); address && address->host == kAppHost) {
    if (auto it = context->assets.find(webkit_uri_scheme_request_get_path(request));
        it != context->assets.end()) {
      GInputStream* stream = g_memory_input_stream_new_from_data(
          it->second.data(), static_cast<gssize>(it->second.size()), nullptr);
      webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(it->second.size()), "text/html");
      g_object_unref(stream);
      return;
    }
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

/// What the server-resolution thread owns.
struct Job {
  WebKitWebView* view;  // one reference held for the thread
  GtkApplication* app;  // one reference held for the thread
  std::optional<Address> url;
  std::optional<std::string> data_dir;
  std::shared_ptr<OnceText> allowed_origin;
};

/// Loads the server's page in the window and watches the server's health from the UI loop; the
/// application ends once the server has stopped answering. For the UI thread.
void ShowServer(WebKitWebView* view, GtkApplication* app, const std::string& href) {
  webkit_web_view_load_uri(view, href.c_str());
  auto* watchdog = new Watchdog(href, [app] { g_application_quit(G_APPLICATION(app)); });
  g_object_set_data_full(G_OBJECT(app), "emberline-watchdog", watchdog,
                         [](gpointer data) { delete static_cast<Watchdog*>(data); });
}

void Resolve(Job job) {
  WebKitWebView* view = job.view;
  const std::variant<Address, std::string> result = ResolveServer(
      job.url, job.data_dir, [view](const std::string& text) { CallPageFunction(view, "ebStatus", {text}); });
  if (const std::string* message = std::get_if<std::string>(&result)) {
    std::cerr << "emberline-desktop: " << *message << "\n" << std::flush;
    CallPageFunction(view, "ebError", {"emberline could not start", *message});
  } else {
    const Address& server = std::get<Address>(result);
    // The origin first, so that the policy lets the server's page in.
    job.allowed_origin->Set(server.Origin());
    CallPageFunction(view, "ebStatus", {"Loading"});
    OnUiThread([view, app = job.app, href = server.href] { ShowServer(view, app, href); });
  }
  OnUiThread([view, app = job.app] {
    g_object_unref(view);
    g_object_unref(app);
  });
}

}  // namespace

void SetupMainWindow(GtkApplication* app, const StartOptions& options, const AppContext& context) {
  FollowAppearance();
  // The pixels live as long as the program; the image only borrows them.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(context.icon.rgba.data()),
                                             GDK_COLORSPACE_RGB, TRUE, 8, context.icon.width,
                                             context.icon.height, context.icon.width * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
  auto allowed_origin = std::make_shared<OnceText>();

  WebKitWebContext* web_context = nullptr;
  if (options.data_dir) {
    std::unique_ptr<gchar, decltype(&g_free)> dir(
        g_build_filename(options.data_dir->c_str(), "webview", nullptr), g_free);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.get(), "base-cache-directory", dir.get(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    web_context = webkit_web_context_new();
  }
  webkit_web_context_register_uri_scheme(web_context, std::string(kAppScheme).c_str(), OnAppScheme,
                                         const_cast<AppContext*>(&context), nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
  g_object_unref(web_context);
  // The handler holds its own reference to the origin cell, released with the handler.
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(OnDecidePolicy), new std::shared_ptr<OnceText>(allowed_origin),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<OnceText>*>(data); },
      G_CONNECT_DEFAULT);
  g_signal_connect(view, "create", G_CALLBACK(OnCreate), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);

  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), context.product_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  gtk_widget_set_size_request(GTK_WIDGET(view), 480, 400);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, std::string(kAppPage).c_str());
  gtk_widget_show_all(window);

  Job job{WEBKIT_WEB_VIEW(g_object_ref(view)), GTK_APPLICATION(g_object_ref(app)), options.url,
          options.data_dir, allowed_origin};
  std::thread(Resolve, std::move(job)).detach();
}

void FocusExistingInstance(GtkApplication* app) {
  GtkWindow* window = gtk_application_get_active_window(app);
  if (!window) return;
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

}  // namespace emberline::desktop
