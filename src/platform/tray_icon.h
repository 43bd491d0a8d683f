// The program's icon in the desktop's notification area, with a popup menu of plain items. The
// Windows implementation is platform/windows/tray.h; on Linux the GTK backend of the host has a
// tray of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kv::platform {

struct TrayMenuEntry {
  std::string id;     // handed to on_menu when the item is chosen; unique within the menu
  std::string label;  // shown as it is: no keyboard accelerator is taken from it
};

enum class TrayIconEventKind {
  left_click,
  right_click,
  double_click,  // a double click of the left button
};

struct TrayIconOptions {
  std::string id;  // names the icon for the program (its hidden window's title on Windows)
  // The image: `width` x `height` pixels, rows top to bottom, 4 bytes each (red, green, blue,
  // alpha, not premultiplied).
  std::uint32_t width = 32;
  std::uint32_t height = 32;
  std::vector<std::uint8_t> rgba;
  std::string tooltip;
  std::vector<TrayMenuEntry> items;  // in menu order, all enabled, no separators
  // Called on the thread that created the icon, from its message loop. A handler may destroy
  // the icon.
  std::function<void(std::string_view item_id)> on_menu;
  std::function<void(TrayIconEventKind kind)> on_icon_event;
  // Told, on the same thread, what the program's log should say about the icon: that the
  // desktop cannot show it yet (at sign-in, before the notification area is ready), and that it
  // is shown after all.
  std::function<void(std::string_view text)> on_notice;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_tooltip(std::string_view text) = 0;
  // An unknown id is an error.
  virtual Status set_item_enabled(std::string_view item_id, bool enabled) = 0;
  // Takes the icon off the desktop for good, before the process ends without destroying it.
  virtual Status remove() = 0;
};

// Makes the icon on the calling thread, which must run a message loop (the program's main
// thread): the handlers run there, and the icon's calls must be made there. On Linux it always
// fails with "the platform layer has no tray icon on this system": the GTK backend of the host
// has a tray of its own.
Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconOptions options);

}  // namespace kv::platform
