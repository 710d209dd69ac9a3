
/*
 * Tests the Linux desktop functions against a fake desktop: XDG folders in a temporary directory
 * where the default handler for http, https, folders and a few file types is a script that appends
 * its arguments to a log. Other tests check the Exec quoting, read the autostart entry back
 * through GLib's own desktop-entry parser and shell-word splitting, and run the clipboard under a
 * display session.
 */
#include <gtest/gtest.h>

#include "tests/support/desktop_testing.h"
#include "platform/linux/formats.h"
#include "platform/desktop.h"
#include "platform/linux/autostart.h"

// GLib and GTK calls of the checks below (the test target sees no GTK headers).
extern "C" {
// Declared with void* for the GLib and GTK types so this file compiles without their headers; the
// linker binds them to the libraries' functions.
void* g_desktop_app_info_new_from_filename(const char* filename);
const char* g_app_info_get_commandline(void* appinfo);
int g_shell_parse_argv(const char* command_line, int* argcp, char*** argvp, void** error);
void g_strfreev(char** str_array);
void g_object_unref(void* object);
void g_free(void* mem);
int gtk_init_check(int* argc, char*** argv);
void* gdk_atom_intern(const char* name, int only_if_exists);
void* gtk_clipboard_get(void* selection);
char* gtk_clipboard_wait_for_text(void* clipboard);
}

namespace {

using namespace testing_desktop;

// The fake desktop, set up once per process (GIO reads its folders once).
struct FakeDesktop {
  // The fake desktop's temporary folder; `log` collects what the handler was asked to open.
  TempDir root;
  fs::path log = root.path / "opened.txt";
  // A deque, because emplace_back never moves the elements already in it, so each EnvVar keeps its
  // address.
  std::deque<EnvVar> vars;

  FakeDesktop() {
    fs::path data = root.path / "data", config = root.path / "config";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::path script = root.path / "record.sh";
    // The recorder prints each argument on its own line, so one opened URI adds exactly one line,
    // which is what opened counts.
    put(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    // Exec passes the URI through %u. MimeType must list every type that mimeapps.list maps to
    // this entry.
    put(data / "applications" / "qs-test.desktop",
        "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;"
            "application/json;text/plain;application/octet-stream;\n");
    std::string defaults =
        "[Default Applications]\nx-scheme-handler/http=qs-test.desktop\n"
        "x-scheme-handler/https=qs-test.desktop\ninode/directory=qs-test.desktop\n"
        "application/json=qs-test.desktop\ntext/plain=qs-test.desktop\n"
        "application/octet-stream=qs-test.desktop\n";
    // The same defaults are written under both the data and the config folder, so GIO finds them
    // in either place it looks.
    put(data / "applications" / "mimeapps.list", defaults);
    put(config / "mimeapps.list", defaults);
    vars.emplace_back("XDG_DATA_HOME", data.c_str());
    // The system's folders stay after ours (other tests' programs need their data); our
    // defaults come first all the same.
    vars.emplace_back("XDG_DATA_DIRS", (data.string() + ":/usr/local/share:/usr/share").c_str());
    vars.emplace_back("XDG_CONFIG_HOME", config.c_str());
    // No session bus: nothing may be started through D-Bus, nor a bus autolaunched.
    vars.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qs-test-bus");
  }

  // Forgets what was opened before.
  void reset() {
    std::error_code ec;
    fs::remove(log, ec);
  }

  // What the handler was asked to open so far, once `lines` requests have arrived (or 5 s).
  std::string opened(std::size_t lines = 1) {
    // open_uri returns once the handler has started, not once it has written, so this polls up to
    // 100 times at 50 ms (5 s) until enough lines arrive. It treats the text "<missing>" as the
    // log not existing yet.
    for (int i = 0; i < 100; ++i) {
      std::string text = get(log);
      if (text != "<missing>" &&
          static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines)
        return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return get(log);
  }
};

inline FakeDesktop& fake_desktop() {
  // Allocated once and never deleted, so the environment stays set for the rest of the process,
  // because GIO reads its folders only once.
  static FakeDesktop* desktop = new FakeDesktop;
  return *desktop;
}

TEST(Desktop, OpensAddressesAndPathsWithTheDefaultHandler) {
  FakeDesktop& desktop = fake_desktop();
  desktop.reset();
  ASSERT_TRUE(platform::open_uri("https://example.com/pr/7"));
  EXPECT_EQ(desktop.opened(1), "https://example.com/pr/7\n");
  desktop.reset();
  TempDir work;
  put(work.path / "settings.json", "{}");
  ASSERT_TRUE(platform::open_path((work.path / "settings.json").string()));
  EXPECT_NE(desktop.opened(1).find((work.path / "settings.json").string()), std::string::npos);
  desktop.reset();
  ASSERT_TRUE(platform::open_path(work.path.string()));
  EXPECT_NE(desktop.opened(1).find(work.path.string()), std::string::npos);
}

TEST(Desktop, ExecArgumentQuoting) {
  struct Case {
    std::string path;
    std::string exec;
  };
  // Each pair is a path and the Exec value expected for it. For example, "/a\nb" passes the
  // quoting loop unchanged and its line feed becomes the two characters \n.
  const Case cases[] = {
      {"/usr/bin/quellstow", R"("/usr/bin/quellstow")"},
      {"/opt/My Apps/quellstow", R"("/opt/My Apps/quellstow")"},
      {R"(/a"b/c)", R"("/a\\"b/c")"},
      {"/a$b`c/d", R"("/a\\$b\\`c/d")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/q", R"("/100%%/q")"},
      {"/a\nb", R"("/a\nb")"},
      {"/caf\xC3\xA9/q", "\"/caf\xC3\xA9/q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::desktop_exec_argument(c.path), c.exec) << c.path;
  // 0x01 is a control character and 0xFF is not valid UTF-8, so both are rejected.
  EXPECT_FALSE(platform::desktop_exec_argument("/a\x01z"));
  EXPECT_FALSE(platform::desktop_exec_argument("/a\xFFz"));
}

// The entry that the desktop reads back names exactly the program, whatever its path holds.
TEST(Desktop, AutostartEntryRoundTripsThroughTheDesktopsOwnParser) {
  TempDir home;
  EnvVar config_home("XDG_CONFIG_HOME", home.path.c_str());
  // (No % here: GLib checks that the program exists before it undoes the %% escape.)
  fs::path folder = home.path / "we\"ird $dir`\\x";
  fs::create_directories(folder);
  fs::path program = folder / "quell stow";
  put(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms::owner_all);

  ASSERT_TRUE(platform::enable_autostart(program.string()));
  fs::path entry = home.path / "autostart" / "com.quellstow.app.desktop";
  ASSERT_EQ(platform::autostart_entry_path(), entry.string());
  void* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << get(entry);
  std::string line = g_app_info_get_commandline(info);
  g_object_unref(info);
  int argc = 0;
  char** argv = nullptr;
  // Splitting the parsed Exec line must give exactly one argument equal to the program's path,
  // which proves both escaping layers undo cleanly.
  ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
  ASSERT_EQ(argc, 1) << line;
  EXPECT_EQ(std::string(argv[0]), program.string());
  g_strfreev(argv);

  ASSERT_TRUE(platform::disable_autostart());
  EXPECT_FALSE(fs::exists(entry));
  // Disabling again once the entry is gone still succeeds.
  EXPECT_TRUE(platform::disable_autostart());
}

TEST(Desktop, CopyToClipboardUnderXvfb) {
  DesktopSession x("x");
  ASSERT_TRUE(x.ok()) << x.error;
  // gtk_init_check works only because the session above has opened a display.
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The text has a quote, a non-ASCII character and a line break, so it must come back byte for
  // byte.
  const std::string text = "claude --resume 1234 \"h\xC3\xA9llo\"\nsecond line";
  ASSERT_TRUE(platform::copy_to_clipboard(text));
  // This process owns the clipboard, and gtk_clipboard_wait_for_text runs the main loop until that
  // owner has answered.
  char* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(gdk_atom_intern("CLIPBOARD", 0)));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), text);
  g_free(got);
  // Empty text is accepted too.
  ASSERT_TRUE(platform::copy_to_clipboard(""));
}

}  // namespace
