/*
 * Starts the program. run_app builds the app context on a helper thread with an 8 MiB stack. It
 * then gives the shell callbacks for asset serving, page commands and tray-menu clicks, creates
 * the shell, preloads the island page, and runs the shell loop with setup as its start step. setup
 * loads settings and stats, makes a token if none is saved, and fills a SharedState, which it
 * publishes through a process-wide registry. It then starts the hook server, tray and island
 * watchdog, and spawns one worker per background loop. The callbacks read the registry, so a call
 * that arrives before setup stores the state gets an error or is dropped.
 */
#include "core/app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "companions/breaks.h"
#include "companions/media.h"
#include "companions/ping.h"
#include "core/commands.h"
#include "state/config.h"
#include "core/context.h"
#include "bridge/hooks.h"
#include "bridge/server.h"
#include "bridge/sessions.h"
#include "core/settings.h"
#include "state/state.h"
#include "bridge/ticker.h"
#include "companions/keys.h"
#include "companions/overlay.h"
#include "core/tray.h"
#include "core/windows.h"
#include "companions/prs.h"
#include "companions/usage.h"
#include "core/wiring.h"
#include "companions/updates.h"
#include "platform/install.h"
#include "platform/shell.h"
#include "platform/threads.h"

namespace {

// The shell's registry of managed state: what page commands and tray clicks receive.
struct Registry {
  // Null until setup stores it. While it is null, on_command answers "still starting" and on_menu
  // does nothing.
  std::shared_ptr<SharedState> shared;
  // Handed by reference to every command call, so it persists between calls, including async ones
  // that keep a pointer to it.
  PreviousForeground before;
};
Registry& registry() {
  static Registry* r = new Registry;  // lives as long as the process
  return *r;
}

// The state goes into the registry before the hook server, tray and windows start, so callbacks
// they trigger can already find it.
std::expected<void, std::string> setup(platform::App* app, const AppContext& context,
                                       const std::vector<std::string>& args) {
  auto dir = app_config_dir();
  if (!dir) return std::unexpected(dir.error());
  std::filesystem::path config_path = *dir / "config.json";

  Config config = load_config(config_path);
  // An empty token means none was saved. A new one is made here and written out once the shared
  // state holds the config path.
  bool new_token = config.token.empty();
  if (new_token) config.token = make_token();
  Stats stats = load_stats(config_path);

  auto shared = std::make_shared<SharedState>();
  shared->app = app;
  install_set_up_calls(*shared);
  shared->config_path = config_path;
  shared->updater = context.updater;
  shared->config.value = config;
  shared->stats.value = stats;
  // Saved only when a token was just made, so an unchanged settings file is not rewritten on every
  // start.
  if (new_token) save_config(*shared);
  // No hook line reads the token from a file of its own any more: an earlier release's copy goes.
  if (auto removed = remove_token_header(*dir); !removed)
    std::fprintf(stderr, "quellstow: %s\n", removed.error().c_str());
  registry().shared = shared;

  check_hooks(*shared);
  start_hook_server(shared);

  auto menu = build_tray_menu(*shared);
  if (!context.icon) return std::unexpected("Quellstow has no icon");
  if (auto tray = platform::create_tray(app, "main", *context.icon, "Quellstow", menu); !tray)
    return std::unexpected(tray.error());

  auto island = create_island_window(app);
  if (!island) return std::unexpected(island.error());
  // The first island takes the current setting. make_island applies the flag it is given to each
  // replacement the watchdog creates.
  if (read_part(shared->config).exclude_from_capture) set_capture_excluded(app, true);
  IslandMaker make_island = [app](bool exclude) {
    auto made = create_island_window(app);
    if (made && exclude) set_capture_excluded(app, true);
    return made;
  };
  // The watchdog gets its own copies of the island id, the shared state and the maker.
  spawn_worker([app, id = *island, shared, make_island] {
    run_overlay_watchdog(app, id, shared, make_island);
  });

  if (wants_settings(args)) open_settings_window(app);
  {
    // The config lock is held while the flag is both read and applied.
    std::lock_guard guard(shared->config.lock);
    set_autostart(shared->config.value.start_with_windows);
  }
  // Returns nothing and ignores its own failures, so set-up goes on either way.
  add_to_user_path();

  spawn_worker([shared] { run_ticker(shared); });
  // The companions start here, in this order: usage meter, media watcher, answer keys,
  // pings, pull-request watcher, break reminders, updates.
  spawn_worker([shared] { run_usage_loop(shared); });
  spawn_worker([shared] { run_media_loop(shared); });
  spawn_worker([shared] { run_hotkey_loop(shared); });
  spawn_worker([shared] { run_ping_loop(shared); });
  spawn_worker([shared] { run_pr_loop(shared); });
  spawn_worker([shared] { run_break_loop(shared); });
  spawn_worker([shared] { run_update_loop(shared); });
  return {};
}

}  // namespace

// Matches only the exact whole argument in any position, argv[0] included: "--settings=1" and
// "--Settings" do not count.
bool wants_settings(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--settings") return true;
  return false;
}

std::expected<void, std::string> link_run_command(const std::filesystem::path& program,
                                                  const std::filesystem::path& bin_dir) {
  namespace fs = std::filesystem;
  // For example, a bare file name "quellstow" has no parent path and is refused.
  if (program.empty() || !program.has_parent_path()) return std::unexpected("no program folder");
  fs::path target = program.parent_path() / "quellstow-run";
  std::error_code ec;
  // The error_code overloads never throw. A missing or non-regular target is refused before
  // anything in bin_dir is touched.
  if (!fs::is_regular_file(target, ec)) return std::unexpected(target.string() + " isn't there");
  fs::path link = bin_dir / "quellstow-run";
  // symlink_status does not follow the link, so a dangling link left by a removed copy is still
  // seen as a link.
  auto status = fs::symlink_status(link, ec);
  if (fs::is_symlink(status)) {
    // Already pointing at the target, so repeat calls change nothing.
    if (fs::read_symlink(link, ec) == target) return {};
    // A link left by an earlier copy in another folder: point it here, in one step.
    fs::path temp = bin_dir / ".quellstow-run.new";
    // create_symlink fails if the name exists, so a temporary link left by an interrupted run is
    // cleared first.
    fs::remove(temp, ec);
    fs::create_symlink(target, temp, ec);
    if (ec) return std::unexpected("Couldn't link " + link.string() + ": " + ec.message());
    // rename over the existing link replaces it in one call, so the name never goes missing in
    // between.
    fs::rename(temp, link, ec);
    if (ec) {
      fs::remove(temp, ec);
      return std::unexpected("Couldn't link " + link.string() + ": " + ec.message());
    }
    return {};
  }
  // Anything else already under that name, such as a regular file or a folder, is refused and left
  // untouched.
  if (fs::exists(status)) return std::unexpected(link.string() + " is the user's own file");
  // create_directories succeeds when the folder already exists. The link is only made after the
  // folder is there.
  fs::create_directories(bin_dir, ec);
  if (ec) return std::unexpected("Couldn't create " + bin_dir.string() + ": " + ec.message());
  fs::create_symlink(target, link, ec);
  if (ec) return std::unexpected("Couldn't link " + link.string() + ": " + ec.message());
  return {};
}

void add_to_user_path() {
  const char* home = std::getenv("HOME");
  // HOME must be an absolute path. A relative or empty HOME adds nothing.
  if (!home || *home != '/') return;
  // Named through the install's "current" link, so an update doesn't leave it behind.
  auto program = platform::stable_program_path();
  if (!program) return;
  (void)link_run_command(*program, std::filesystem::path(home) / ".local" / "bin");
}

void run_app(int argc, char** argv) {
  // argv[0] is kept, which is why wants_settings also sees the program path.
  std::vector<std::string> args(argv, argv + argc);

  AppContext context;
  bool built = false;
  // context and built are captured by reference. That only works because run_thread_and_wait
  // returns after the helper thread has finished.
  bool started = platform::run_thread_and_wait(
      [&] {
        try {
          context = build_app_context();
          built = true;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "the generated context panicked during its creation: %s\n", e.what());
        }
      },
      8 * 1024 * 1024);
  // started is false only when the thread couldn't be made. A throwing build is reported through
  // built instead.
  if (!started) fatal("unable to create thread with 8MiB stack");
  if (!built) {
    // _Exit doesn't flush stdio streams, so the error message is flushed first.
    std::fflush(stderr);
    std::_Exit(101);
  }

  platform::ShellConfig shell;
  shell.serve = [&context](std::string_view path) -> std::optional<platform::PageFile> {
    auto served = serve_asset(context, path);
    // Serving nothing lets the shell treat the path as missing.
    if (!served) return std::nullopt;
    return platform::PageFile{std::move(served->bytes), std::move(served->content_type),
                              std::move(served->csp)};
  };
  shell.on_command = [](platform::ShellCall call) {
    auto& r = registry();
    // Non-object arguments are refused even before set-up has stored the state.
    if (!call.args.is_object()) {
      call.respond(std::unexpected("invalid args for command " + call.name));
      return;
    }
    // Copies kept for the answers below, since call is moved into command.
    std::string name = call.name;
    auto respond = call.respond;
    if (!r.shared) {
      respond(std::unexpected("Quellstow is still starting"));
      return;
    }
    CommandCall command{call.name, std::move(call.args), call.window, call.respond};
    // A false result means no row matched and nothing was answered, so the answer is sent here.
    if (!dispatch_command(r.shared, r.before, std::move(command)))
      respond(std::unexpected("Command " + name + " not found"));
  };
  shell.on_menu = [](std::string_view id) {
    // Copies the shared_ptr, so the state stays alive for the whole handler.
    if (auto shared = registry().shared) handle_tray_menu(shared, id);
  };
  shell.icon = context.icon;
  // Any argument exactly equal to "--automation" turns automation on.
  for (const auto& a : args)
    if (a == "--automation") shell.automation = true;

  auto app = platform::create_shell(std::move(shell));
  if (!app) fatal("Quellstow couldn't start: " + app.error());
  // The web process takes longer to start than all of set-up: it starts now, with the island's
  // page, and the island window (created in set-up's order) shows that page.
  preload_island_page(*app);
  // setup runs inside the shell loop. context and args are captured by reference, which stays
  // valid because run_app ends with _Exit and never returns.
  int code = platform::run_shell(*app, [app = *app, &context, &args] { return setup(app, context, args); });
  // Flushes every output stream, since _Exit doesn't.
  std::fflush(nullptr);
  std::_Exit(code);  // worker threads and the server end with the process
}
