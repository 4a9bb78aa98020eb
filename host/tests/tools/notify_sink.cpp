// A stand-in desktop notification server for tests: owns
// org.freedesktop.Notifications on the session bus, prints {"ready":true}
// once it does, then one JSON line per Notify call
// {"app","summary","body","id"}; runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// GDBus checks incoming calls against this description, so the argument types of Notify must stay
// in step with the format string in on_method, and each reply must match the "out" arguments.
constexpr const char* kXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)xml";

// Starts at 1 because a replaces value of 0 means "new notification", so 0 cannot serve as an id.
guint32 g_next_id = 1;

// Flushed per line, since output to a pipe is otherwise held back in a buffer and a waiting test
// would not see it.
void print_line(const nlohmann::json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "Notify") {
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    // The & formats borrow strings owned by params, so they are not freed and must not be kept
    // after the call. The three null pointers skip the actions, hints and timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    // A call replacing 7 gets 7 back and leaves the counter alone; calls with 0 get 1, 2 and so
    // on.
    guint32 id = replaces ? replaces : g_next_id++;
    print_line({{"app", app}, {"summary", summary}, {"body", body}, {"id", id}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "notify_sink", "mirvo-tests", "1.0", "1.2"));
  } else {
    // CloseNotification ends here. It has no "out" arguments, so an empty reply is the matching
    // one.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Runs once the bus is connected but before the name is requested, so the object can already
// answer when clients see the name.
void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  // The registration keeps its own reference to the interface.
  g_autoptr(GDBusNodeInfo) info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) { print_line({{"ready", true}}); }

// Called when the name is taken by another owner, when it is lost later, or when there is no bus
// connection. Exiting ends the wait for a ready line.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "notify_sink: could not own org.freedesktop.Notifications\n");
  std::exit(1);
}

}  // namespace

int main() {
  // Returns at once; the three callbacks are delivered by the main loop below, which nothing here
  // quits.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, nullptr, nullptr);
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
