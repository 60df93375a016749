#pragma once
// The one window, "main": its web view on the loading page, the navigation policy, links opened in the
// browser, the server-resolution thread and bringing the window forward for a second start. The
// functions here run on the UI thread.

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "context.h"
#include "uri.h"

namespace emberline::desktop {

/// What the command line handed over: the checked server address and the data directory, each optional.
struct StartOptions {
  std::optional<Address> url;
  std::optional<std::string> data_dir;
};

/// Creates the window on the loading page and starts resolving the server on a thread of its own.
/// `context` must outlive the application.
void SetupMainWindow(GtkApplication* app, const StartOptions& options, const AppContext& context);

/// Brings the window forward: out of the minimized state, shown and focused. Nothing else changes.
void FocusExistingInstance(GtkApplication* app);

}  // namespace emberline::desktop
