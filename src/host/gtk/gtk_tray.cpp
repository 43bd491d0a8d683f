// The tray on Linux: a StatusNotifierItem through libayatana-appindicator.
//
// The library takes icons by name from a theme folder only, so the image is written as a PNG
// into a folder of this program and that folder is given as the theme path. A StatusNotifier
// host shows the menu on a click as it chooses (usually on the left and the right button) and
// reports no clicks on the icon to the program: on_icon_event is never called here. Its one
// other gesture, the secondary activation (a middle click), triggers the menu item named by
// TraySpec::activate_item.
#include <cstdio>
#include <system_error>
#include <utility>

#include "host/gtk/gtk_internal.h"
#include "platform/files.h"

namespace kv::host::gtk {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether a StatusNotifier host (a panel that shows tray icons) runs in this session.
bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  bool present = false;
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  gboolean has_owner = FALSE;
  if (owner != nullptr) {
    g_variant_get(owner, "(b)", &has_owner);
    g_variant_unref(owner);
  }
  if (has_owner != FALSE) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply != nullptr) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      present = value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                g_variant_get_boolean(value) != FALSE;
      if (value != nullptr) g_variant_unref(value);
      g_variant_unref(reply);
    }
  }
  g_object_unref(bus);
  return present;
}

class GtkTrayIcon : public TrayIcon {
 public:
  GtkTrayIcon(MainThread& main, GtkTray& tray) : main_(main), tray_(tray) {}
  Status set_tooltip(std::string_view text) override {
    const std::string copy(text);
    return main_.run_and_wait([&]() -> Status {
      tray_.set_tooltip(copy);
      return {};
    });
  }
  Status remove() override {
    return main_.run_and_wait([&]() -> Status {
      tray_.hide();
      return {};
    });
  }

 private:
  MainThread& main_;
  GtkTray& tray_;  // trays live as long as the backend
};

class GtkTrayItem : public MenuItem {
 public:
  GtkTrayItem(MainThread& main, GtkWidget* item) : main_(main), item_(item) { g_object_ref(item_); }
  ~GtkTrayItem() override {
    // The last reference may go on any thread; GTK objects are released on the main one.
    GtkWidget* item = item_;
    if (!main_.post([item] { g_object_unref(item); })) g_object_unref(item);
  }
  Status set_enabled(bool enabled) override {
    return main_.run_and_wait([&]() -> Status {
      gtk_widget_set_sensitive(item_, enabled ? TRUE : FALSE);
      return {};
    });
  }

 private:
  MainThread& main_;
  GtkWidget* item_;
};

}  // namespace

GtkTray::GtkTray(GtkBackend& backend, TraySpec spec) : backend_(backend), spec_(std::move(spec)) {}

GtkTray::~GtkTray() {
  if (indicator_ != nullptr) {
    g_object_unref(indicator_);
  } else if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);  // no indicator took the menu over
  }
}

Result<TrayHandles> GtkTray::create(const std::filesystem::path& icon_dir) {
  // The folder and the ones it is made in are the user's alone, whatever the umask.
  if (auto made = platform::create_private_dir(icon_dir); !made) {
    return fail("the tray icon's folder cannot be made: " + made.error());
  }
  GdkPixbuf* pixbuf = pixbuf_from(spec_.icon);
  if (pixbuf == nullptr) return fail("the tray icon's image is empty");
  // A fresh name per icon: hosts cache icons by name.
  icon_name_ = spec_.id + "-" + std::to_string(g_get_monotonic_time());
  const std::string file = (icon_dir / (icon_name_ + ".png")).string();
  GError* save_error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &save_error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = "the tray icon cannot be written: ";
    text += save_error != nullptr ? save_error->message : file;
    g_clear_error(&save_error);
    return fail(std::move(text));
  }
  std::error_code ignored;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ignored);

  // Without a StatusNotifier host the library falls back to an old-style status icon, and that
  // fallback reads past the end of the icon theme's search path when a theme path is given (seen
  // as a crash under the address sanitizer). With no host there is nothing to show the icon
  // anyway: the menu and its items are still made, and the program says so once.
  const bool host_present = status_notifier_host_present();
  if (host_present) {
    indicator_ = app_indicator_new_with_path(spec_.id.c_str(), icon_name_.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_dir.string().c_str());
    if (indicator_ == nullptr) return fail("the tray icon cannot be made");
    set_tooltip(spec_.tooltip);
  }

  TrayHandles handles;
  handles.shown = host_present;
  handles.icon = std::make_shared<GtkTrayIcon>(backend_.main_thread(), *this);
  menu_ = gtk_menu_new();
  for (const TrayMenuItemSpec& item : spec_.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());
    auto& slot = slots_.emplace_back(std::make_unique<ItemSlot>(ItemSlot{this, item.id}));
    connect(widget, "activate", &GtkTray::on_item_activate, slot.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
    gtk_widget_show(widget);
    if (indicator_ != nullptr && spec_.activate_item && *spec_.activate_item == item.id) {
      app_indicator_set_secondary_activate_target(indicator_, widget);
    }
    handles.items.insert_or_assign(item.id,
                                   std::make_shared<GtkTrayItem>(backend_.main_thread(), widget));
  }
  if (indicator_ != nullptr) {
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  if (!host_present) {
    std::fprintf(stderr,
                 "Karvessa VPN: no system tray (StatusNotifier host) is running, so the tray "
                 "icon is not shown and closing the window quits the program\n");
  }
  return handles;
}

void GtkTray::set_tooltip(const std::string& text) {
  if (indicator_ == nullptr) return;
  // The item's title is what StatusNotifier hosts show as the icon's tooltip; the icon's
  // description carries it too, for hosts that read that instead.
  app_indicator_set_title(indicator_, text.c_str());
  app_indicator_set_icon_full(indicator_, icon_name_.c_str(), text.c_str());
}

void GtkTray::hide() {
  if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

void GtkTray::on_item_activate(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<ItemSlot*>(data);
  if (slot->tray->spec_.on_menu) slot->tray->spec_.on_menu(slot->id);
}

}  // namespace kv::host::gtk
