// A stand-in for the desktop's settings portal on the session bus, for tests: it owns the portal's name
// and answers Read and ReadOne of org.freedesktop.portal.Settings for org.freedesktop.appearance
// color-scheme with the number given as its argument (0 no preference, 1 dark, 2 light). On SIGUSR1 it
// changes its answer to 0 and announces that with SettingChanged, as a desktop switched back to its light
// style does. Prints "ready" once it owns the name; runs until killed.

#include <gio/gio.h>
#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char kIntrospection[] =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' "
    "direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' name='namespace' direction='in'/>"
    "<arg type='s' name='key' direction='in'/><arg type='v' name='value' direction='out'/></method>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

guint32 scheme = 1;
GDBusConnection* connection = nullptr;

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (std::strcmp(ns, "org.freedesktop.appearance") != 0 || std::strcmp(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(scheme);
  // Read wraps the value in one more variant than ReadOne.
  if (std::strcmp(method, "Read") == 0) value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                gpointer) {
  return g_variant_new_uint32(2);
}

gboolean OnSwitchToLight(gpointer) {
  scheme = 0;
  if (connection != nullptr) {
    g_dbus_connection_emit_signal(
        connection, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)),
        nullptr);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }
  std::printf("switched\n");
  std::fflush(stdout);
  return G_SOURCE_CONTINUE;
}

void OnBus(GDBusConnection* bus, const gchar*, gpointer) {
  connection = bus;
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void OnName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void OnLost(GDBusConnection*, const gchar*, gpointer) { std::exit(1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) scheme = static_cast<guint32>(std::atoi(argv[1]));
  g_unix_signal_add(SIGUSR1, OnSwitchToLight, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, OnBus,
                 OnName, OnLost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
