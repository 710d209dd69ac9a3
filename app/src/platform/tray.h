// The tray icon and its menu, as plain data. Main thread.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image.h"

namespace platform {

struct App;

// The tray icon's menu, as plain data.
struct MenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuEntry> children;
  bool operator==(const MenuEntry&) const = default;
};
std::expected<void, std::string> create_tray(App* app, std::string_view id, const Image& icon,
                                             std::string_view tooltip,
                                             const std::vector<MenuEntry>& menu);
// False when there is no such icon.
bool set_tray_menu(App* app, std::string_view id, const std::vector<MenuEntry>& menu);

}  // namespace platform
