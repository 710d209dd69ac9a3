/*
 * Tests wants_settings against near-miss spellings, and tests link_run_command in a temporary
 * tree. The fixture makes opt/quellstow holding a program and a quellstow-run beside it, and names
 * home/.local/bin without creating it. The tests check the link that is left behind: a fresh link
 * in a new folder, a repeated call, replacing a link into an old folder, refusing the user's own
 * file, and failing when quellstow-run or the program path is missing.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/support.h"

namespace fs = std::filesystem;

TEST(Setup, SettingsSwitchIsOneWholeArgument) {
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  } cases[] = {
      {{"quellstow", "--settings"}, true},
      {{"--settings"}, true},  // the program path counts too
      {{"quellstow", "--settings=1"}, false},
      {{"quellstow", "--Settings"}, false},
      {{"quellstow", "-settings"}, false},
      {{"quellstow"}, false},
  };
  // Each failure is labelled with the case's last argument.
  for (const auto& c : cases) EXPECT_EQ(wants_settings(c.args), c.wanted) << c.args.back();
}

class RunCommandLink : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "opt" / "quellstow");
    program = root / "opt" / "quellstow" / "quellstow";
    std::ofstream(program) << "x";
    std::ofstream(root / "opt" / "quellstow" / "quellstow-run") << "x";
    // bin is only named, so the first test covers creating the folder.
    bin = root / "home" / ".local" / "bin";
  }
  TempDir temp{"qs-link"};
  // root is initialised from temp.path, so temp must stay declared before it.
  fs::path root = temp.path, program, bin;
};

TEST_F(RunCommandLink, CreatesTheFolderAndTheLink) {
  ASSERT_TRUE(link_run_command(program, bin));
  EXPECT_EQ(fs::read_symlink(bin / "quellstow-run"), root / "opt" / "quellstow" / "quellstow-run");
  // A second call on a correct link must succeed and leave it unchanged.
  ASSERT_TRUE(link_run_command(program, bin));  // again: nothing to do
  EXPECT_EQ(fs::read_symlink(bin / "quellstow-run"), root / "opt" / "quellstow" / "quellstow-run");
}

TEST_F(RunCommandLink, FollowsTheProgramToItsNewFolder) {
  fs::create_directories(bin);
  // The old target doesn't exist, so this is a dangling link that link_run_command must still
  // replace.
  fs::create_symlink(root / "old" / "quellstow-run", bin / "quellstow-run");
  ASSERT_TRUE(link_run_command(program, bin));
  EXPECT_EQ(fs::read_symlink(bin / "quellstow-run"), root / "opt" / "quellstow" / "quellstow-run");
  // The temporary name must be gone after the rename.
  EXPECT_FALSE(fs::exists(bin / ".quellstow-run.new"));
}

TEST_F(RunCommandLink, LeavesTheUsersOwnFileAndMissingProgramsAlone) {
  fs::create_directories(bin);
  std::ofstream(bin / "quellstow-run") << "mine";
  // The user's file must survive the refused call with its contents.
  EXPECT_FALSE(link_run_command(program, bin));
  EXPECT_FALSE(fs::is_symlink(bin / "quellstow-run"));
  std::ifstream in(bin / "quellstow-run");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "mine");

  fs::remove(root / "opt" / "quellstow" / "quellstow-run");
  fs::remove(bin / "quellstow-run");
  EXPECT_FALSE(link_run_command(program, bin));
  // symlink_status also catches a dangling link, so this proves that no link of any kind was made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin / "quellstow-run")));
  // An empty program path fails before the file system is looked at.
  EXPECT_FALSE(link_run_command("", bin));
}
