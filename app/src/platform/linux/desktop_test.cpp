
#include <gtest/gtest.h>

#include "tests/support/desktop_testing.h"
#include "platform/linux/formats.h"
#include "platform/desktop.h"
#include "platform/linux/autostart.h"

// GLib and GTK calls of the checks below (the test target sees no GTK headers).
extern "C" {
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

TEST(Desktop, ExecArgumentQuoting) {
  struct Case {
    std::string path;
    std::string exec;
  };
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
  ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
  ASSERT_EQ(argc, 1) << line;
  EXPECT_EQ(std::string(argv[0]), program.string());
  g_strfreev(argv);

  ASSERT_TRUE(platform::disable_autostart());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(platform::disable_autostart());
}

TEST(Desktop, CopyToClipboardUnderXvfb) {
  DesktopSession x("x");
  ASSERT_TRUE(x.ok()) << x.error;
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const std::string text = "claude --resume 1234 \"h\xC3\xA9llo\"\nsecond line";
  ASSERT_TRUE(platform::copy_to_clipboard(text));
  char* got = gtk_clipboard_wait_for_text(gtk_clipboard_get(gdk_atom_intern("CLIPBOARD", 0)));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), text);
  g_free(got);
  ASSERT_TRUE(platform::copy_to_clipboard(""));
}

}  // namespace
