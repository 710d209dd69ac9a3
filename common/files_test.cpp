#include "common/files.h"
#include "tests/support/support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

namespace {

namespace fs = std::filesystem;

}  // namespace

TEST(Files, AtomicWriteReplacesTheTargetOfALink) {
  TempDir dir;
  auto real = dir.path / "real.json";
  auto link = dir.path / "link.json";
  std::ofstream(real) << "old";
  fs::create_symlink(real, link);
  ASSERT_TRUE(write_file_atomic(link, "new", 0640));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file_bytes(real).value(), "new");
  struct stat st {};
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
  auto missing = write_file_atomic(dir.path / "no" / "x", "y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, ReadsOnlyRegularFiles) {
  TempDir dir;
  EXPECT_EQ(read_file_bytes(dir.path / "none").error(), ENOENT);
  EXPECT_EQ(read_file_bytes(dir.path).error(), EISDIR);
  auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_file_bytes(fifo).error(), EINVAL);  // returns at once, no writer needed
  ASSERT_TRUE(create_dirs(dir.path / "a" / "b", 0700));
  EXPECT_TRUE(fs::is_directory(dir.path / "a" / "b"));
}

namespace {

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos)
      out.push_back(entry.path().filename().string());
  return out;
}

}  // namespace

// Pieces from an offset, for readers that must not hold a whole file; opening never waits.
TEST(Files, ReaderReadsPiecesFromAnOffset) {
  TempDir dir;
  auto file = dir.path / "t.jsonl";
  std::ofstream(file) << "0123456789abcdef";
  auto reader = open_file_reader(file);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size, 16u);
  ASSERT_TRUE(seek_file(*reader, 10));
  std::string got;
  char buf[4];
  for (;;) {
    auto n = read_file_some(*reader, buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdef");
  ASSERT_TRUE(seek_file(*reader, 100));  // past the end: nothing more, no error
  EXPECT_EQ(read_file_some(*reader, buf).value(), 0u);
  auto moved = std::move(*reader);
  EXPECT_EQ(reader->handle, -1);
  EXPECT_GE(moved.handle, 0);

  auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(open_file_reader(fifo).error(), EINVAL);
  EXPECT_EQ(open_file_reader(dir.path).error(), EISDIR);
  EXPECT_EQ(open_file_reader(dir.path / "none").error(), ENOENT);
}

// Exact gives the mode whatever the umask; LessUmask takes the umask off, as a new file gets it.
TEST(Files, AtomicWriteSetsTheModeByItsRule) {
  TempDir dir;
  mode_t old = ::umask(027);
  auto exact = write_file_atomic(dir.path / "exact", "x", 0644);
  auto less = write_file_atomic(dir.path / "less", "x", 0666, ModeRule::LessUmask);
  ::umask(old);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(less);
  EXPECT_EQ(file_mode(dir.path / "exact"), 0644u);
  EXPECT_EQ(file_mode(dir.path / "less"), 0640u);
  EXPECT_EQ(file_mode(dir.path / "none"), std::nullopt);
  EXPECT_TRUE(temporaries(dir.path).empty());
}

// A writer killed at any moment leaves the old file or the new one, and no copy of it beside.
TEST(Files, AKilledWriterLeavesNoTemporaryFile) {
  TempDir dir;
  auto file = dir.path / "config.json";
  const std::string a(2 << 20, 'a'), b(2 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(file, a));
  for (int round = 0; round < 20; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)write_file_atomic(file, i % 2 ? a : b);
    }
    // Killed once it is writing, at a different moment each round.
    auto first = fs::last_write_time(file);
    for (int i = 0; i < 2000 && fs::last_write_time(file) == first; ++i) ::usleep(500);
    ::usleep(static_cast<useconds_t>(round * 150));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto bytes = read_file_bytes(file);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == a || *bytes == b);
  }
  // A name is given only for the moment before the rename; what a kill left there, the next
  // start removes.
  EXPECT_LE(temporaries(dir.path).size(), 2u);
  remove_stale_temporaries(file);
  EXPECT_TRUE(temporaries(dir.path).empty());
}

TEST(Files, StartUpRemovesOnlyTheFilesTemporaries) {
  TempDir dir;
  auto file = dir.path / "config.json";
  for (const char* name : {".config.json.tmp-a1B2c3", ".config.json.tmp-zzzzzz", ".config.json.tmp-abc",
                           ".stats.json.tmp-a1B2c3", "config.json", ".config.json.tmp-abcdefg"})
    std::ofstream(dir.path / name) << "x";
  fs::create_directory(dir.path / ".config.json.tmp-folder");
  EXPECT_EQ(remove_stale_temporaries(file), 2u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".config.json.tmp-abc", ".config.json.tmp-abcdefg",
                                            ".config.json.tmp-folder", ".stats.json.tmp-a1B2c3",
                                            "config.json"}));
}
