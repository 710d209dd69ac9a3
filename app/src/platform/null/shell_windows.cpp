// The null shell's windows: records of what was made, shown, placed and shaped; the monitors
// as the script says.
#include "platform/null/script.h"

namespace platform {

namespace {

// Window ids of the program's own windows, apart from anything a test names as a client.
constexpr WindowId kFirstWindowId = 0x7f000001;

// Runs `change` on the window `label`; false when there is none.
bool change_window(std::string_view label, const std::function<void(null::WindowRecord&)>& change) {
  // The change runs through script, under the desktop lock, so every window change also wakes the
  // backend's waits.
  bool found = false;
  null::script([&](null::Desktop& d) {
    auto it = d.windows.find(std::string(label));
    found = it != d.windows.end();
    if (found) change(it->second);
  });
  return found;
}

std::expected<void, std::string> no_window(std::string_view label) {
  return std::unexpected("no window " + std::string(label));
}

}  // namespace

// Nothing loads ahead here: create_window makes the window's record whole.
void preload_window_page(App*, const WindowPlan&) {}

std::expected<WindowId, std::string> create_window(App*, const WindowPlan& want) {
  // next is local to this function and only counts up, so ids keep rising across reset. The first
  // window gets kFirstWindowId, the next one more.
  static WindowId next = kFirstWindowId;
  std::expected<WindowId, std::string> made;
  null::script([&](null::Desktop& d) {
    // A duplicate label fails before an id is taken, so no id is spent on it.
    if (d.windows.contains(want.label)) {
      made = std::unexpected("a window labelled " + want.label + " already exists");
      return;
    }
    // shown and focusable come from the plan; place, size and input stay empty until the calls
    // below set them.
    null::WindowRecord w{.id = next++, .plan = want, .shown = want.visible,
                         .focusable = want.focusable};
    d.windows[want.label] = w;
    made = w.id;
  });
  return made;
}

std::optional<WindowId> window_id(App*, std::string_view label) {
  std::optional<WindowId> id;
  null::peek([&](const null::Desktop& d) {
    if (auto it = d.windows.find(std::string(label)); it != d.windows.end()) id = it->second.id;
  });
  return id;
}

std::expected<void, std::string> show_window(App*, std::string_view label) {
  if (!change_window(label, [](null::WindowRecord& w) { w.shown = true; })) return no_window(label);
  return {};
}

std::expected<void, std::string> hide_window(App*, std::string_view label) {
  if (!change_window(label, [](null::WindowRecord& w) { w.shown = false; })) return no_window(label);
  return {};
}

// Each call counts as a present and shows the window; it fails only when the label has no record.
bool present_window(App*, std::string_view label) {
  return change_window(label, [](null::WindowRecord& w) {
    w.shown = true;
    ++w.presented;
  });
}

void destroy_window(App*, std::string_view label) {
  // Erasing a label with no record changes nothing.
  null::script([&](null::Desktop& d) { d.windows.erase(std::string(label)); });
}

std::expected<void, std::string> move_window(App*, std::string_view label, int x, int y) {
  if (!change_window(label, [&](null::WindowRecord& w) { w.place = Point{x, y}; }))
    return no_window(label);
  return {};
}

std::expected<void, std::string> resize_window(App*, std::string_view label, int width, int height) {
  // Only width and height are stored; the Area's x and y stay 0.
  if (!change_window(label, [&](null::WindowRecord& w) { w.size = Area{0, 0, width, height}; }))
    return no_window(label);
  return {};
}

std::expected<void, std::string> set_input_region(App*, std::string_view label,
                                                  std::optional<InputBox> box) {
  // Passing none records click-through: input then holds an empty inner optional, unlike an input
  // never set.
  if (!change_window(label, [&](null::WindowRecord& w) { w.input = box; })) return no_window(label);
  return {};
}

void set_focusable(App*, std::string_view label, bool on) {
  // An unknown label is ignored here and in focus_window, since neither reports failure.
  change_window(label, [&](null::WindowRecord& w) { w.focusable = on; });
}

void focus_window(App*, std::string_view label) {
  change_window(label, [](null::WindowRecord& w) { ++w.focused; });
}

std::optional<Monitor> primary_monitor(App*) {
  std::optional<Monitor> found;
  null::peek([&](const null::Desktop& d) {
    // No display, no monitor list or an empty one all give none.
    if (!d.display || !d.monitors || d.monitors->empty()) return;
    found = d.monitors->front();
    // The first monitor is the fallback; each later one marked primary replaces it, so the last
    // primary wins.
    for (const auto& m : *d.monitors)
      if (m.primary) found = m;
  });
  return found;
}

}  // namespace platform
