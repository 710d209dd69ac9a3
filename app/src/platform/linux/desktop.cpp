// The desktop's default handlers (GIO), the GTK clipboard and the XDG autostart entry.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "common/files.h"
#include "common/folders.h"
#include "platform/linux/formats.h"
#include "platform/desktop.h"
#include "platform/linux/autostart.h"

namespace platform {

namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Takes ownership of the GError and frees it on every path. The message is copied into the
// returned string before the unique_ptr frees the error, and a null error or message gives
// "unknown error".
std::string take_message(GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return error && error->message ? error->message : "unknown error";
}

// The entry's file name in the autostart folder. The tests expect this same name.
constexpr const char* kAutostartName = "com.quellstow.app.desktop";

}  // namespace

// With a null launch context, GIO picks the handler for the URI's scheme or type and starts it
// without waiting for it to finish.
std::expected<void, std::string> open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return std::unexpected(take_message(error));
  return {};
}

std::expected<void, std::string> open_path(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) return std::unexpected(take_message(error));
  std::string text(uri);
  g_free(uri);
  return open_uri(text);
}

// Needs GTK to be initialised on a display. The explicit length lets text with embedded NUL bytes
// through, and an empty string is accepted.
std::expected<void, std::string> copy_to_clipboard(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected("There's no display to copy to");
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected("The clipboard isn't available");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

std::expected<std::string, std::string> autostart_entry_path() {
  auto base = user_config_home();
  if (!base) return std::unexpected("Couldn't find the autostart folder");
  return (*base / "autostart" / kAutostartName).string();
}

// Two layers of escaping, Exec quoting first and then string-value escaping. For example, /a"b/c
// becomes "/a\"b/c" after the first loop, and the second loop doubles that backslash to give
// "/a\\"b/c". Paths that are not UTF-8, or that hold a control character other than a line feed,
// tab or carriage return, are rejected.
std::expected<std::string, std::string> desktop_exec_argument(std::string_view path) {
  if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
    return std::unexpected("The program's path isn't valid UTF-8");
  // Quoting of the Exec key: the argument in double quotes, with ", `, $ and \ escaped by a
  // backslash, and % doubled so that it isn't read as a field code.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // For example, "/100%/q" becomes "/100%%/q", so the desktop does not read %/ as a field code.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the escapes of a string value: backslashes doubled, line breaks and tabs written out.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          return std::unexpected("The program's path holds a control character");
        value += c;
    }
  }
  return value;
}

// The entry path is resolved and the program path escaped before anything is written, so a bad
// path leaves the autostart folder as it was. The folder is created if needed and the file written
// with write_file_atomic, replacing any earlier entry.
std::expected<void, std::string> enable_autostart(const std::string& program_path) {
  auto target = autostart_entry_path();
  if (!target) return std::unexpected(target.error());
  auto exec = desktop_exec_argument(program_path);
  if (!exec) return std::unexpected(exec.error());
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quellstow\n"
      "Comment=Shows what Claude Code is doing, in an island at the top of the screen\n"
      "Exec=" + *exec + "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  std::filesystem::path file(*target);
  if (auto made = create_dirs(file.parent_path(), 0777); !made) return std::unexpected(made.error());
  return write_file_atomic(file, content, 0644);
}

std::expected<void, std::string> disable_autostart() {
  auto target = autostart_entry_path();
  if (!target) return std::unexpected(target.error());
  // A missing entry (ENOENT) counts as success, so disabling twice is no error.
  if (::unlink(target->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace platform
