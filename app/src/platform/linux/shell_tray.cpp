// The tray icon: an Ayatana application indicator with a GTK menu built from plain data.
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "common/files.h"
#include "platform/linux/shell.h"

namespace platform {

namespace {

void on_activate(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quellstow-id"));
  auto& s = shell::get();
  if (id && s.config.on_menu) s.config.on_menu(id);
}

GtkWidget* build_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case MenuEntry::Kind::Item:
      case MenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    if (e.kind == MenuEntry::Kind::Submenu) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children));
    } else if (e.kind != MenuEntry::Kind::Separator) {
      g_object_set_data_full(G_OBJECT(item), "quellstow-id", g_strdup(e.id.c_str()), g_free);
      // Connected after the check state is set, so building fires nothing.
      g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
    }
    gtk_widget_set_sensitive(item, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The entries a tray's menu was last built from, kept on the indicator.
constexpr const char* kEntriesKey = "quellstow-entries";

void keep_entries(GObject* indicator, const std::vector<MenuEntry>& menu) {
  g_object_set_data_full(indicator, kEntriesKey, new std::vector<MenuEntry>(menu),
                         [](gpointer p) { delete static_cast<std::vector<MenuEntry>*>(p); });
}

// The indicator names its icon by file, so the image goes into the user's cache folder.
std::expected<std::filesystem::path, std::string> write_icon(const Image& icon) {
  std::filesystem::path dir = std::filesystem::path(g_get_user_cache_dir()) / "com.quellstow.app";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("Couldn't create " + dir.string() + ": " + ec.message());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               icon.width, icon.height, icon.width * 4, nullptr,
                                               nullptr);
  gchar* png = nullptr;
  gsize png_size = 0;
  GError* error = nullptr;
  bool ok = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("Couldn't write the tray icon: " + text);
  }
  // Replaced whole, so the indicator never reads half an image; a cache file: 0666 less umask.
  auto written = write_file_atomic(dir / "quellstow-tray.png", std::string_view(png, png_size), 0666,
                                   ModeRule::LessUmask);
  g_free(png);
  if (!written) return std::unexpected("Couldn't write the tray icon: " + written.error());
  return dir;
}

}  // namespace

std::expected<void, std::string> create_tray(App*, std::string_view id, const Image& icon,
                                             std::string_view tooltip,
                                             const std::vector<MenuEntry>& menu) {
  auto& s = shell::get();
  if (s.trays.contains(id)) return std::unexpected("a tray icon " + std::string(id) + " already exists");
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return std::unexpected("the tray icon's image is empty");
  auto dir = write_icon(icon);
  if (!dir) return std::unexpected(dir.error());
  std::string indicator_id = "quellstow-" + std::string(id);
  // The icon is named by its absolute path, not by a name in an icon-theme folder: the
  // indicator's fallback for a desktop without a tray host reads past the end of the theme's
  // search path when it is given a folder of its own.
  std::string icon_file = (*dir / "quellstow-tray.png").string();
  AppIndicator* indicator = app_indicator_new(indicator_id.c_str(), icon_file.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::unexpected("Couldn't create the tray icon");
  app_indicator_set_title(indicator, std::string(tooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(build_menu(menu)));
  keep_entries(G_OBJECT(indicator), menu);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  s.trays.emplace(std::string(id), G_OBJECT(indicator));
  return {};
}

bool set_tray_menu(App*, std::string_view id, const std::vector<MenuEntry>& menu) {
  auto& s = shell::get();
  auto it = s.trays.find(id);
  if (it == s.trays.end()) return false;
  // A new menu gives every item a new id on the bus: a click that the tray host sends with an
  // id it read a moment earlier would be lost. So the menu is only replaced when it changed.
  auto* shown = static_cast<std::vector<MenuEntry>*>(g_object_get_data(it->second, kEntriesKey));
  if (shown && *shown == menu) return true;
  app_indicator_set_menu(APP_INDICATOR(it->second), GTK_MENU(build_menu(menu)));
  keep_entries(it->second, menu);
  return true;
}

}  // namespace platform
