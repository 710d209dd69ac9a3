// The desktop shell: the toolkit's loop on the main thread and the web context whose pages
// the windows show.
#pragma once
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/image.h"

namespace platform {

struct App;

// A page file the shell serves to its webviews.
struct PageFile {
  std::string bytes;
  std::string content_type;
  std::string csp;  // sent as Content-Security-Policy when not empty
};

// One command from a page. `respond` may be called from any thread, once.
struct ShellCall {
  std::string window;  // label of the calling window
  std::string name;
  json::Value args;  // the message's "args" as the strict reader read it; {} when it had none
  std::function<void(std::expected<std::string, std::string>)> respond;
};

struct ShellConfig {
  std::string scheme = "quellstow";                                  // pages load from scheme://localhost/
  std::function<std::optional<PageFile>(std::string_view path)> serve;  // main thread
  std::function<void(ShellCall)> on_command;                         // main thread
  std::function<void(std::string_view item_id)> on_menu;             // main thread
  std::optional<Image> icon;                                         // default window icon
  bool automation = false;  // views controlled by WebDriver (tests)
};

// Starts the toolkit and the web context; the handle lives as long as the process.
std::expected<App*, std::string> create_shell(ShellConfig config);
// Runs the loop on this thread. `setup` runs once on the loop's start, before anything
// else; closing windows, the last one included, never ends the loop: only request_exit.
int run_shell(App* app, std::function<std::expected<void, std::string>()> setup);
// Asks the loop to end with `code`; false when no loop runs.
bool request_exit(App* app, int code);

}  // namespace platform
