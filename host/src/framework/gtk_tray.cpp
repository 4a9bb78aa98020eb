// The tray icon as a StatusNotifierItem on the session bus.
//
// The item is exported at /StatusNotifierItem under the well-known name
// org.kde.StatusNotifierItem-<pid>-1 and registered with
// org.kde.StatusNotifierWatcher whenever a watcher is (or later becomes)
// present. Its menu is a libdbusmenu-glib server at /MenuBar; each entry
// carries our string id in the property "x-mirvo-id" besides its label.
#include "framework/gtk_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/basics.h"
#include "framework/glib_owned.h"

namespace mirvo::fw {
namespace {

// Puts an icon with a menu into the desktop's panel and turns the panel's D-Bus calls into the
// callbacks in TrayOptions. build_status_notifier_tray gets the session bus, decodes the image and
// hands both to a StatusNotifierTray, whose start() exports the item, builds the menu, requests
// the bus name and then watches for the watcher. From then on everything is driven by GLib
// callbacks that receive the tray as a raw pointer: on_property serves the panel's reads,
// on_method turns clicks into on_icon, and on_item_activated turns menu choices into on_menu. The
// destructor takes back the registrations that start() made.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Only attached for whoever reads the menu over the bus; on_item_activated finds the id through
// item_ids_ instead.
constexpr const char* kIdProperty = "x-mirvo-id";

// start() registers interfaces[0] of this description, so the item interface must stay the first
// one. The types declared here must match what on_property returns for the same names.
constexpr const char* kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// One icon image as the item protocol wants it: width, height and ARGB32
// pixels in network byte order.
struct Pixmap {
  int width = 0;
  int height = 0;
  // Four bytes a pixel in the order A, R, G, B, rows packed without padding, so the size is width
  // * height * 4.
  std::vector<uint8_t> argb;
};

// Empty input gives nullopt and leaves error untouched, which means "no icon"; a failed decode
// gives nullopt and fills error. The caller tells the two apart by error alone.
std::optional<Pixmap> decode_png(const std::vector<uint8_t>& png, std::string& error) {
  if (png.empty()) return std::nullopt;
  g_autoptr(GError) err = nullptr;
  // The stream does not copy the bytes, so png has to outlive it; the decoding finishes before
  // this function returns.
  g_autoptr(GInputStream) in = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
  g_autoptr(GdkPixbuf) pix = gdk_pixbuf_new_from_stream(in, nullptr, &err);
  if (!pix) {
    error = std::string("cannot read the tray image: ") + (err ? err->message : "unknown format");
    return std::nullopt;
  }
  Pixmap out;
  out.width = gdk_pixbuf_get_width(pix);
  out.height = gdk_pixbuf_get_height(pix);
  const int channels = gdk_pixbuf_get_n_channels(pix);
  const bool alpha = gdk_pixbuf_get_has_alpha(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* px = gdk_pixbuf_read_pixels(pix);
  out.argb.reserve(size_t(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // Rows are stepped by the stride because gdk-pixbuf may pad them: 5 pixels of 3 channels take
    // 15 bytes, but the next row can start at byte 16.
    const guchar* row = px + size_t(y) * stride;
    for (int x = 0; x < out.width; ++x) {
      const guchar* p = row + size_t(x) * channels;
      // gdk-pixbuf stores R, G, B and then A if present, so alpha moves to the front. The pixel 11
      // 22 33 80 (hex) becomes 80 11 22 33; without an alpha channel the first byte is 255, fully
      // opaque.
      out.argb.push_back(alpha ? p[3] : 255);
      out.argb.push_back(p[0]);
      out.argb.push_back(p[1]);
      out.argb.push_back(p[2]);
    }
  }
  return out;
}

// Builds an array of no or one image; nullopt still yields a valid empty array of the right type.
// The result is a floating reference, which the caller must return to GDBus or put into another
// variant.
GVariant* pixmaps_variant(const std::optional<Pixmap>& icon) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  if (icon) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon->argb.data(), icon->argb.size(), 1);
    // The @ takes the finished byte array as it is, and the builder consumes its floating
    // reference.
    g_variant_builder_add(&b, "(ii@ay)", icon->width, icon->height, bytes);
  }
  return g_variant_builder_end(&b);
}

class StatusNotifierTray final : public Tray {
 public:
  StatusNotifierTray(GOwned<GDBusConnection> bus, TrayOptions options, std::optional<Pixmap> icon)
      : bus_(std::move(bus)), options_(std::move(options)), icon_(std::move(icon)) {
    // The number at the end is fixed, so two trays in one process would get the same name: process
    // 4242 always gives org.kde.StatusNotifierItem-4242-1.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  }

  // An id of 0 means that step of start() was never reached or failed, so a half-started tray can
  // be destroyed too. The watch goes first so that no new registration begins while the name and
  // the object are being withdrawn; bus_ is still held throughout.
  ~StatusNotifierTray() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (object_id_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  }

  // Call once, on an object that will not move, since the callbacks keep this. The object is
  // exported before the name is requested, and the name before the watch begins, so a watcher told
  // about the name finds an item behind it. On failure the ids already set are left to the
  // destructor.
  Status start() {
    g_autoptr(GError) err = nullptr;
    info_.reset(g_dbus_node_info_new_for_xml(kItemXml, &err));
    if (!info_) return fail_with("cannot describe the tray item", err);

    // There is no setter because kItemXml declares each property read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusNotifierTray::on_method, &StatusNotifierTray::on_property, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(bus_.get(), kItemPath, info_->interfaces[0],
                                                   &vtable, this, nullptr, &err);
    if (!object_id_) return fail_with("cannot export the tray item", err);

    build_menu();

    own_id_ =
        g_bus_own_name_on_connection(bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     nullptr, nullptr, nullptr, nullptr);
    // Registering happens now if a watcher runs, and again whenever one
    // appears later (a panel restarted, or started after us).
    watch_id_ = g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        &StatusNotifierTray::on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

 private:
  static Status fail_with(const std::string& what, const GError* err) {
    return fail(what + ": " + (err ? err->message : "unknown error"));
  }

  void build_menu() {
    server_.reset(dbusmenu_server_new(kMenuPath));
    root_.reset(dbusmenu_menuitem_new());
    // The menu is read from options_ once, here; changing options_.menu afterwards would not alter
    // what the panel shows.
    for (const TrayMenuItem& entry : options_.menu) {
      GOwned<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
      DbusmenuMenuitem* mi = item.get();
      if (entry.separator) {
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE,
                                       DBUSMENU_CLIENT_TYPES_SEPARATOR);
      } else {
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
        dbusmenu_menuitem_property_set(mi, kIdProperty, entry.id.c_str());
        dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
        // Activation delivers the menu item, not our string, so its numeric id is mapped back
        // here. Separators get neither a mapping nor a handler and so never reach on_menu.
        item_ids_[dbusmenu_menuitem_get_id(mi)] = entry.id;
        g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(&StatusNotifierTray::on_item_activated), this);
      }
      dbusmenu_menuitem_child_append(root_.get(), mi);  // takes its own reference
    }
    dbusmenu_server_set_root(server_.get(), root_.get());
  }

  static void on_item_activated(DbusmenuMenuitem* mi, guint, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    auto it = self->item_ids_.find(dbusmenu_menuitem_get_id(mi));
    if (it != self->item_ids_.end() && self->options_.on_menu) {
      // Copied so that the argument does not depend on the map entry while the handler runs.
      const std::string id = it->second;
      self->options_.on_menu(id);
    }
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    // Asynchronous, so a slow watcher does not block the main loop. No user data is passed: the
    // reply may come after the tray is gone, and on_registered needs only the connection.
    g_dbus_connection_call(
        bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &StatusNotifierTray::on_registered, nullptr);
  }

  static void on_registered(GObject* source, GAsyncResult* res, gpointer) {
    g_autoptr(GError) err = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &err);
    if (!reply) {
      log_error(std::string("tray: the watcher refused the item: ") +
                (err ? err->message : "unknown error"));
    }
  }

  // The protocol reports a finished activation, not press and release, so each call becomes a
  // single Click with the button already Up. The coordinates the panel sends are not passed on.
  void emit_icon_event(TrayButton button) {
    if (!options_.on_icon) return;
    TrayIconEvent event;
    event.kind = TrayIconEventKind::Click;
    event.button = button;
    event.state = TrayButtonState::Up;
    options_.on_icon(event);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    // Answer first: the handler may open windows and take a while.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string name = method;
    if (name == "Activate") {
      self->emit_icon_event(TrayButton::Left);
    } else if (name == "SecondaryActivate") {
      self->emit_icon_event(TrayButton::Middle);
    }
    // ContextMenu and Scroll: the host shows the menu itself; nothing to do.
  }

  // GDBus takes over the returned floating variant. A property added to kItemXml needs a branch
  // here unless it is a string: anything unmatched falls through to the last line, which returns
  // type s.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<StatusNotifierTray*>(data);
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->options_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return pixmaps_variant(self->icon_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") {
      return pixmaps_variant(std::nullopt);
    }
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant(std::nullopt),
                           self->options_.tooltip.c_str(), "");
    }
    // FALSE tells the panel that the item is more than a menu, so a primary click should arrive as
    // Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // the other icon and movie names
  }

  GOwned<GDBusConnection> bus_;
  TrayOptions options_;
  std::optional<Pixmap> icon_;
  std::string bus_name_;
  // Owns the interface description that start() passes to GDBus.
  GOwned<GDBusNodeInfo, &g_dbus_node_info_unref> info_;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  GOwned<DbusmenuServer> server_;
  GOwned<DbusmenuMenuitem> root_;
  // Filled by build_menu and only read afterwards; keys are the ids libdbusmenu gave the items.
  std::map<gint, std::string> item_ids_;
};

}  // namespace

Result<std::unique_ptr<Tray>> build_status_notifier_tray(TrayOptions options) {
  g_autoptr(GError) err = nullptr;
  // Blocks until the bus is connected. GLib shares one session connection per process, so this
  // holds a reference to it, not a private connection.
  GOwned<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (!bus) {
    return fail(std::string("no session bus for the tray: ") +
                (err ? err->message : "unknown error"));
  }
  std::string image_error;
  // Must come before options is moved into the tray below.
  auto icon = decode_png(options.icon_png, image_error);
  // Testing the text rather than icon lets a tray without an image through, while an unreadable
  // image stops the build.
  if (!image_error.empty()) return fail(image_error);
  auto tray =
      std::make_unique<StatusNotifierTray>(std::move(bus), std::move(options), std::move(icon));
  // Starting is separate from construction so that a failure can be returned as a Result; the tray
  // is then destroyed here.
  if (auto started = tray->start(); !started) return fail(started.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace mirvo::fw
