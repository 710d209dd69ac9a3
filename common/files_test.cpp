#include "common/files.h"
#include "tests/support/support.h"

#include <sys/stat.h>
#include <unistd.h>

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
