// The null desktop's default handlers, clipboard and login start: records of what was asked.
#include "platform/null/script.h"

namespace platform {

std::expected<void, std::string> open_uri(const std::string& uri) {
  null::script([&](null::Desktop& d) { d.opened_uris.push_back(uri); });
  return {};
}

std::expected<void, std::string> open_path(const std::string& path) {
  // A relative path is refused before anything is recorded: "docs/a.txt" gives an error and leaves
  // opened_paths as it was.
  if (!path.starts_with("/")) return std::unexpected("The path " + path + " isn't an absolute path");
  null::script([&](null::Desktop& d) { d.opened_paths.push_back(path); });
  return {};
}

std::expected<void, std::string> copy_to_clipboard(const std::string& text) {
  // The display flag is read under the script lock and acted on after it. Without a display, the
  // clipboard keeps its earlier text.
  bool display = false;
  null::script([&](null::Desktop& d) {
    display = d.display;
    if (display) d.clipboard = text;
  });
  if (!display) return std::unexpected("There's no display to copy to");
  return {};
}

std::expected<void, std::string> enable_autostart(const std::string& program_path) {
  // When autostart_fails is set, enabling fails and autostart is left as it was, so a test sees
  // the entry unchanged.
  bool fails = false;
  null::script([&](null::Desktop& d) {
    fails = d.autostart_fails;
    if (!fails) d.autostart = program_path;
  });
  if (fails) return std::unexpected("Couldn't write the autostart entry");
  return {};
}

std::expected<void, std::string> disable_autostart() {
  bool fails = false;
  null::script([&](null::Desktop& d) {
    fails = d.autostart_fails;
    if (!fails) d.autostart.reset();
  });
  if (fails) return std::unexpected("Couldn't remove the autostart entry");
  return {};
}

}  // namespace platform
