#pragma once
// Following the desktop's light or dark appearance: the settings portal's "color-scheme" on the session
// bus, read at start and watched for changes, sets GTK's dark preference, which the web view's pages see
// as their preferred colour scheme. For the UI thread only.

namespace emberline::desktop {

/// Asks the portal for the appearance and follows its changes for the life of the program. Without a
/// session bus or a portal nothing changes.
void FollowAppearance();

}  // namespace emberline::desktop
