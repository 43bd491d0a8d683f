#include "host/windows/windows_tray.h"

#include <cstdio>
#include <string>
#include <utility>

namespace kv::host::windows {
namespace {

class TrayIconHandle final : public TrayIcon {
 public:
  TrayIconHandle(std::shared_ptr<MainThread> main, std::shared_ptr<platform::TrayIcon> icon)
      : main_(std::move(main)), icon_(std::move(icon)) {}

  Status set_tooltip(std::string_view text) override {
    return main_->run_and_wait(
        [icon = icon_, text = std::string(text)] { return icon->set_tooltip(text); });
  }

  Status remove() override {
    return main_->run_and_wait([icon = icon_] { return icon->remove(); });
  }

 private:
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<platform::TrayIcon> icon_;
};

class MenuItemHandle final : public MenuItem {
 public:
  MenuItemHandle(std::shared_ptr<MainThread> main, std::shared_ptr<platform::TrayIcon> icon,
                 std::string id)
      : main_(std::move(main)), icon_(std::move(icon)), id_(std::move(id)) {}

  Status set_enabled(bool enabled) override {
    return main_->run_and_wait(
        [icon = icon_, id = id_, enabled] { return icon->set_item_enabled(id, enabled); });
  }

 private:
  std::shared_ptr<MainThread> main_;
  std::shared_ptr<platform::TrayIcon> icon_;
  std::string id_;
};

TrayIconEvent::Kind host_event(platform::TrayIconEventKind kind) {
  switch (kind) {
    case platform::TrayIconEventKind::right_click:
      return TrayIconEvent::Kind::right_click;
    case platform::TrayIconEventKind::double_click:
      return TrayIconEvent::Kind::double_click;
    case platform::TrayIconEventKind::left_click:
      break;
  }
  return TrayIconEvent::Kind::left_click;
}

}  // namespace

Result<WindowsTray> create_windows_tray(std::shared_ptr<MainThread> main, const TraySpec& spec) {
  if (!main->is_main_thread()) return fail("the tray is made on the main thread");
  platform::TrayIconOptions options;
  options.id = spec.id;
  options.width = spec.icon.width;
  options.height = spec.icon.height;
  options.rgba = spec.icon.rgba;
  options.tooltip = spec.tooltip;
  for (const TrayMenuItemSpec& item : spec.items) options.items.push_back({item.id, item.label});
  options.on_menu = spec.on_menu;
  options.on_notice = [](std::string_view text) {
    std::fprintf(stderr, "karvessa host: %.*s\n", static_cast<int>(text.size()), text.data());
  };
  if (spec.on_icon_event) {
    options.on_icon_event = [handler = spec.on_icon_event](platform::TrayIconEventKind kind) {
      handler(TrayIconEvent{host_event(kind)});
    };
  }
  auto created = platform::create_tray_icon(std::move(options));
  if (!created) return fail(created.error());

  // The icon's window belongs to the main thread: the last handle may go on any thread, and
  // the icon is then destroyed there. When the main thread has stopped the process is ending
  // and the shell removes the icon with its window.
  std::shared_ptr<platform::TrayIcon> icon(created->release(), [main](platform::TrayIcon* gone) {
    if (main->is_main_thread()) {
      delete gone;
    } else {
      (void)main->post([gone] { delete gone; });
    }
  });
  WindowsTray tray;
  tray.icon = icon;
  tray.handles.icon = std::make_shared<TrayIconHandle>(main, icon);
  for (const TrayMenuItemSpec& item : spec.items) {
    tray.handles.items.insert_or_assign(item.id,
                                        std::make_shared<MenuItemHandle>(main, icon, item.id));
  }
  return tray;
}

}  // namespace kv::host::windows
