// emberline-desktop: one native window that shows the local emberline server's UI. Exit status 0 when
// the window was closed or the server went away, 1 when the program could not start, 2 for a bad
// command line.

#include <gtk/gtk.h>

#include <iostream>
#include <string>
#include <vector>

#include "args.h"
#include "context.h"
#include "server.h"
#include "window.h"

namespace {

using namespace emberline::desktop;

struct AppState {
  StartOptions options;
  const AppContext* context;
  bool set_up = false;
};

/// The first activation sets the window up; every later one comes from a second start.
void OnActivate(GtkApplication* app, gpointer data) {
  auto* state = static_cast<AppState*>(data);
  if (state->set_up) {
    FocusExistingInstance(app);
    return;
  }
  state->set_up = true;
  SetupMainWindow(app, state->options, *state->context);
}

int Fail(const std::string& message, int status) {
  std::cerr << "emberline-desktop: " << message << "\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  switch (args.outcome) {
    case Args::Outcome::kHelp:
      std::cout << kUsage;
      return 0;
    case Args::Outcome::kVersion:
      std::cout << "emberline-desktop " << kVersion << "\n";
      return 0;
    case Args::Outcome::kUsageError:
      std::cerr << "emberline-desktop: " << args.error << "\n\n" << kUsage << "\n";
      return 2;
    case Args::Outcome::kRun:
      break;
  }
  AppState state;
  state.options.data_dir = args.data_dir;
  if (args.url) {
    std::variant<Address, std::string> checked = CheckServerUrl(*args.url);
    if (const std::string* message = std::get_if<std::string>(&checked)) return Fail(*message, 2);
    state.options.url = std::get<Address>(checked);
  }

  AppContext context;
  try {
    context = GeneratedContextOnOwnThread();
  } catch (const std::exception& e) {
    return Fail(e.what(), 1);
  }
  state.context = &context;
  if (!gtk_init_check(nullptr, nullptr)) return Fail("Failed to initialize gtk backend!", 1);

  // The one-instance guard: a second start hands over to the first through the session bus and ends.
  GtkApplication* app = gtk_application_new(context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(OnActivate), &state);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
    const std::string message = error->message;
    g_error_free(error);
    g_object_unref(app);
    return Fail(message, 1);
  }
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
