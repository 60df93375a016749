#include "appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace emberline::desktop {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

/// The portal's value, owned by this call: 0 no preference, 1 prefer dark, 2 prefer light.
void Apply(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return;
  // Only "prefer dark" is dark: a desktop switched back to its light style says "no preference".
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 g_variant_get_uint32(value) == 1, nullptr);
  }
  g_variant_unref(value);
}

/// Takes the one value out of a reply of the form (v).
void ApplyReply(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  Apply(value);
  g_variant_unref(reply);
}

void OnRead(GObject* source, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) ApplyReply(reply);
}

void OnReadOne(GObject* source, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = G_DBUS_CONNECTION(source);
  if (GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr)) {
    ApplyReply(reply);
    return;
  }
  // Portals older than ReadOne answer Read, with the value wrapped once more.
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "Read",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, OnRead, nullptr);
}

void OnChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
    Apply(value);
  } else {
    g_variant_unref(value);
  }
}

}  // namespace

void FollowAppearance() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // The connection stays open for the watch for the rest of the program.
  g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, OnChanged, nullptr, nullptr);
  g_dbus_connection_call(bus, kPortal, kPortalPath, kSettings, "ReadOne",
                         g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, OnReadOne, nullptr);
}

}  // namespace emberline::desktop
