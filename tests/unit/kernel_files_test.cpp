#include "runtime/kernel_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "test_support.hpp"

namespace {

using qvtest::TempDir;

// A temporary host root with /proc and /sys below it, installed for the test's lifetime.
struct RootedTree {
  RootedTree() : saved(qv::hostRoot()) {
    ::mkdir((dir / "proc").c_str(), 0755);
    ::mkdir((dir / "sys").c_str(), 0755);
    qv::setHostRoot(dir.path);
  }
  ~RootedTree() { qv::setHostRoot(saved); }
  TempDir dir;
  std::string saved;
};

TEST(KernelFiles, ReadsBelowTheRootUpToTheLimit) {
  RootedTree tree;
  const std::string big(10000, 'x');  // longer than one read chunk
  tree.dir.file("proc/big", big);
  tree.dir.file("sys/speed", "480\n");
  const struct {
    const char* path;
    std::size_t max;
    int result;
  } cases[] = {
      {"/proc/big", 20000, 10000},  // to end of file, over several reads
      {"/proc/big", 5000, 5000},    // cut at the limit
      {"/sys/speed", 8, 4},
      {"/sys/speed", 2, 2},
      {"/sys/missing", 8, -ENOENT},
      {"/sys", 8, -EISDIR},  // opens, the read fails
  };
  for (const auto& c : cases) {
    std::string text = "left over";
    EXPECT_EQ(qv::readKernelFile(c.path, c.max, &text), c.result) << c.path << " " << c.max;
    EXPECT_EQ(text.size(), c.result < 0 ? 0u : std::size_t(c.result)) << c.path;
  }
  std::string text;
  ASSERT_EQ(qv::readKernelFile("/sys/speed", 8, &text), 4);
  EXPECT_EQ(text, "480\n");
}

TEST(KernelFiles, PathsOutsideSysProcDevAreNotRooted) {
  RootedTree tree;
  TempDir other;
  const std::string path = other.file("value", "12");
  std::string text;
  EXPECT_EQ(qv::readKernelFile(path, 16, &text), 2);
  EXPECT_EQ(text, "12");
}

TEST(KernelFiles, WritesAndTellsOpenFromWriteFailures) {
  RootedTree tree;
  tree.dir.file("sys/drivers_probe", "");
  EXPECT_EQ(qv::writeKernelFile("/sys/drivers_probe", "1-1.4"), 0);
  EXPECT_EQ(qvtest::readFile(tree.dir / "sys/drivers_probe"), "1-1.4");
  EXPECT_EQ(qv::writeKernelFile("/sys/no/such/file", "1"), -ENOENT);

  qv::KernelFile file;
  EXPECT_EQ(file.write("1"), -EBADF);  // never opened
  std::string text;
  EXPECT_EQ(file.read(&text, 4), -EBADF);
  ASSERT_EQ(file.open("/sys/drivers_probe", O_RDONLY), 0);
  EXPECT_EQ(file.write("1"), -EBADF);  // open, but not for writing
  EXPECT_EQ(file.read(&text, 2), 2);
  EXPECT_EQ(file.read(&text, 8), 3);  // appends the rest
  EXPECT_EQ(text, "1-1.4");
}

}  // namespace
