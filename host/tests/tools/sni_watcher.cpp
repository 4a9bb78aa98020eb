// A minimal org.kde.StatusNotifierWatcher for tests, and a small client for
// the items it sees.
//
//   sni_watcher                        owns org.kde.StatusNotifierWatcher on the
//                                      session bus; prints {"ready":true} once it
//                                      does, then one JSON line per registered
//                                      item {"path","sender","service"}; runs
//                                      until killed.
//   sni_watcher props SERVICE PATH     prints the item's properties as JSON
//   sni_watcher menu SERVICE PATH      prints the dbusmenu layout as JSON
//                                      (GetLayout of the root, all levels)
//   sni_watcher click SERVICE PATH ID  sends Event(ID, "clicked") to the menu
//   sni_watcher call SERVICE PATH METHOD [X Y]
//                                      calls Activate, SecondaryActivate or
//                                      ContextMenu on the item
//
// Client sub-commands exit 0 on success and 1 with the D-Bus error on
// standard error otherwise. Byte arrays are printed as {"bytes": length,
// "base64": contents}.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// The properties are all read-only, which is why the vtable in serve has a getter and no setter.
// The two methods have no "out" arguments, so one empty reply fits both.
constexpr const char* kWatcherXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Service and path joined, one entry per registration in order of arrival, repeats included. It is
// touched only from callbacks on the main loop's thread, so it needs no lock.
std::vector<std::string> g_items;

void print_line(const json& j) {
  std::printf("%s\n", j.dump().c_str());
  std::fflush(stdout);
}

// Converts any value the watcher's clients receive by testing its type from simple to nested:
// basic types first, then a boxed variant, then byte arrays, then other containers, whose children
// are converted by recursion. The caller keeps ownership of v.
json to_json(GVariant* v) {
  const GVariantType* t = g_variant_get_type(v);
  // gboolean is an int, so without the cast the output would be 1 or 0 and not true or false.
  if (g_variant_type_equal(t, G_VARIANT_TYPE_BOOLEAN)) return bool(g_variant_get_boolean(v));
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT64)) return g_variant_get_uint64(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_INT16)) return g_variant_get_int16(v);
  if (g_variant_type_equal(t, G_VARIANT_TYPE_UINT16)) return g_variant_get_uint16(v);
  // Strings, object paths and signatures share this getter. The numeric types must be handled
  // above, because it does not accept them.
  if (g_variant_type_is_basic(t)) return std::string(g_variant_get_string(v, nullptr));
  if (g_variant_type_is_variant(t)) {
    g_autoptr(GVariant) inner = g_variant_get_variant(v);
    return to_json(inner);
  }
  // Must come before the general array code, which would otherwise list each byte as a number. The
  // bytes 1, 2, 3 become {"bytes": 3, "base64": "AQID"}.
  if (g_variant_type_equal(t, G_VARIANT_TYPE_BYTESTRING)) {
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(v, &n, 1);
    g_autofree gchar* b64 = g_base64_encode(static_cast<const guchar*>(data), n);
    return json{{"bytes", n}, {"base64", b64}};
  }
  // Decided by type and not by content, so an empty dictionary prints as {} and an empty array as
  // []. Tuples also end up as arrays.
  const bool dict =
      g_variant_type_is_array(t) && g_variant_type_is_dict_entry(g_variant_type_element(t));
  json out = dict ? json::object() : json::array();
  GVariantIter it;
  g_variant_iter_init(&it, v);
  for (;;) {
    // Each step returns a new reference, released at the end of the round; null marks the end.
    g_autoptr(GVariant) child = g_variant_iter_next_value(&it);
    if (!child) break;
    if (dict) {
      g_autoptr(GVariant) key = g_variant_get_child_value(child, 0);
      g_autoptr(GVariant) val = g_variant_get_child_value(child, 1);
      json k = to_json(key);
      // JSON keys must be strings, so other keys use their printed form: the integer key 5 becomes
      // "5".
      out[k.is_string() ? k.get<std::string>() : k.dump()] = to_json(val);
    } else {
      out.push_back(to_json(child));
    }
  }
  return out;
}

// One dbusmenu layout node (ia{sv}av) as {"id", "props", "children"}.
json layout_node(GVariant* node) {
  gint32 id = 0;
  g_autoptr(GVariant) props = nullptr;
  g_autoptr(GVariant) children = nullptr;
  // The @ formats hand out new references, which the two autoptr variables release. The children
  // array is created up front, so a node without children still prints "children": [].
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  json out{{"id", id}, {"props", to_json(props)}, {"children", json::array()}};
  GVariantIter it;
  g_variant_iter_init(&it, children);
  for (;;) {
    g_autoptr(GVariant) boxed = g_variant_iter_next_value(&it);
    if (!boxed) break;
    // In the "av" list each child is boxed in a variant. It has to be unwrapped first, because
    // layout_node expects the bare (ia{sv}av) tuple.
    g_autoptr(GVariant) child = g_variant_get_variant(boxed);
    out["children"].push_back(layout_node(child));
  }
  return out;
}

// Never returns null: without a bus the process ends with code 1, so callers do not check. The
// reference is kept for the life of the process.
GDBusConnection* session_bus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "sni_watcher: no session bus: %s\n", err->message);
    std::exit(1);
  }
  return bus;
}

// Makes one blocking call, waiting at most 10000 ms. A floating args value is consumed by the
// call, and the caller must release the reply. On an error, including a reply that does not match
// reply_type, the process exits with 1, so a returned reply is never null. A null reply_type
// accepts any reply.
GVariant* call(GDBusConnection* bus, const char* service, const char* path, const char* iface,
               const char* method, GVariant* args, const char* reply_type) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, service, path, iface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
  if (!reply) {
    std::fprintf(stderr, "sni_watcher: %s.%s: %s\n", iface, method, err->message);
    std::exit(1);
  }
  return reply;
}

// ---- The watcher -------------------------------------------------------------

void on_watcher_method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                       gpointer) {
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // Items register either a bus name (the object is /StatusNotifierItem)
    // or an object path on the caller's own connection.
    std::string service = arg, path = "/StatusNotifierItem";
    // With the argument "/Item" from sender ":1.42" this gives service ":1.42" and path "/Item".
    // The stored entry is then ":1.42/Item", which can be split again at its first slash because
    // bus names contain none.
    if (!service.empty() && service[0] == '/') {
      path = service;
      service = sender;
    }
    g_items.push_back(service + path);
    print_line({{"service", service}, {"path", path}, {"sender", sender}});
    // The null destination broadcasts the signal. It carries the same joined string as the entry
    // in RegisteredStatusNotifierItems, so a listener can match the two.
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (service + path).c_str()), nullptr);
  }
  // Both methods reach this line; registering a host has no effect beyond the empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer) {
  const std::string p = property;
  // Constant, so an item that looks for a host before showing itself finds one even if no host has
  // registered.
  if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (p == "ProtocolVersion") return g_variant_new_int32(0);
  // Reached for the remaining declared property, the item list. Naming the type up front keeps an
  // empty list valid, as there would be no element to infer it from.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

// Registers the object before asking for the name, so calls can be answered by the time the ready
// line is printed. Returns 1 if registration fails; otherwise it stays in the loop.
int serve() {
  GDBusConnection* bus = session_bus();
  GError* err = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, &err);
  static const GDBusInterfaceVTable vtable = {on_watcher_method, on_watcher_property, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                         &vtable, nullptr, nullptr, &err)) {
    std::fprintf(stderr, "sni_watcher: %s\n", err->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Uses the connection that already holds the object. The first callback reports the name as
  // owned; the second covers both failing to get it and losing it later, and ends the process with
  // 1.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        print_line({{"ready", true}});
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "sni_watcher: lost the watcher name\n");
        std::exit(1);
      },
      nullptr, nullptr);
  g_main_loop_run(loop);
  return 0;
}

// Code 2 keeps a wrong command line apart from a D-Bus failure, which exits with 1.
int usage() {
  std::fprintf(stderr, "usage: sni_watcher [props|menu|click|call] SERVICE PATH ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return serve();
  const std::string cmd = argv[1];
  // Four entries are the program, the command, SERVICE and PATH. The check comes before
  // connecting, so a short command line is reported even without a bus.
  if (argc < 4) return usage();
  const char* service = argv[2];
  const char* path = argv[3];
  GDBusConnection* bus = session_bus();
  if (cmd == "props") {
    g_autoptr(GVariant) reply =
        call(bus, service, path, "org.freedesktop.DBus.Properties", "GetAll",
             g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    // The reply is a tuple with one member, so the dictionary is taken out of it before printing.
    g_autoptr(GVariant) dict = g_variant_get_child_value(reply, 0);
    print_line(to_json(dict));
    return 0;
  }
  if (cmd == "menu") {
    const gchar* none[] = {nullptr};
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for all
    // properties.
    g_autoptr(GVariant) reply = call(bus, service, path, "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    // Member 0 of the reply is the layout revision; the tree itself is member 1.
    g_autoptr(GVariant) root = g_variant_get_child_value(reply, 1);
    print_line(layout_node(root));
    return 0;
  }
  if (cmd == "click" && argc >= 5) {
    const int id = std::atoi(argv[4]);
    // The event data is a placeholder 0 and so is the timestamp. The reply is not printed:
    // returning from call already means success.
    g_autoptr(GVariant) reply =
        call(bus, service, path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    return 0;
  }
  if (cmd == "call" && argc >= 5) {
    // Coordinates count only as a pair: "call S P Activate 10 20" has seven entries and gives 10
    // and 20, while a lone X leaves both at 0.
    const int x = argc >= 7 ? std::atoi(argv[5]) : 0;
    const int y = argc >= 7 ? std::atoi(argv[6]) : 0;
    // The method name is passed on unchecked, so one the item does not know comes back as a D-Bus
    // error and exit code 1. The arguments are always two integers.
    g_autoptr(GVariant) reply = call(bus, service, path, "org.kde.StatusNotifierItem", argv[4],
                                     g_variant_new("(ii)", x, y), nullptr);
    return 0;
  }
  // Reached by an unknown command, and by click or call without their fourth argument.
  return usage();
}
