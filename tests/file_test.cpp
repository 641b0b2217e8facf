// The file helper every writer goes through: only regular files, never waiting on a FIFO,
// whole-or-nothing replacement (a full disk or a read-only folder leaves the old file as it was),
// folders with their parents.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/permissions.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

class FileTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ObeyFilePermissions();
    file::FailWritesPastSizeLimit();
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_.path())) out.insert(e.path().filename().string());
    return out;
  }
  test::TempDir dir_{"file"};
};

TEST_F(FileTest, OnlyRegularFilesAreOpenedAndNothingWaitsOnAFifo) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  stdfs::create_directories(dir_ / "folder");
  struct Case {
    const char* what;
    std::function<UniqueFd()> open;
    int error;
  } cases[] = {
      {"reading a FIFO", [&] { return file::OpenForReading(fifo); }, EINVAL},
      {"reading a folder", [&] { return file::OpenForReading(dir_ / "folder"); }, EISDIR},
      {"reading a device", [] { return file::OpenForReading("/dev/zero"); }, EINVAL},
      {"writing a FIFO", [&] { return file::OpenForWriting(fifo, file::Create::kTruncate, 0644); }, ENXIO},
      {"appending to a device", [] { return file::OpenForWriting("/dev/null", file::Create::kAppend, 0644); }, EINVAL},
      {"writing a folder", [&] { return file::OpenForWriting(dir_ / "folder", file::Create::kTruncate, 0644); },
       EISDIR},
      {"a new file over a FIFO", [&] { return file::OpenForWriting(fifo, file::Create::kNew, 0644); }, EEXIST},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(c.open()) << c.what;
    EXPECT_EQ(errno, c.error) << c.what;
  }
  // A regular file opens, blocking as usual afterwards.
  test::WriteFile(dir_ / "plain", "text");
  EXPECT_EQ(file::ReadFile(dir_ / "plain"), "text");
}

TEST_F(FileTest, ReplacingIsWholeOrNothing) {
  const std::string path = dir_ / "hive.reg";
  test::WriteFile(path, "the old content");
  // Written exactly with the mode asked for, whatever the umask says.
  const mode_t oldMask = ::umask(077);
  EXPECT_TRUE(file::WriteReplacing(path, "new", {.mode = 0755, .sync = true}));
  ::umask(oldMask);
  EXPECT_EQ(test::ReadFile(path), "new");
  EXPECT_EQ(stdfs::status(path).permissions(), static_cast<stdfs::perms>(0755));

  // A disk that fills up halfway (a file-size limit stands in for it): false, the old file stays
  // whole, no temporary is left.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  errno = 0;
  const bool written = file::WriteReplacing(path, std::string(5000, 'x'));
  const int error = errno;
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EFBIG);
  EXPECT_EQ(test::ReadFile(path), "new");
  EXPECT_EQ(Names(), std::set<std::string>{"hive.reg"});

  // A folder that cannot be written: false, the old file stays.
  stdfs::permissions(dir_.path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
  errno = 0;
  EXPECT_FALSE(file::WriteReplacing(path, "newer"));
  EXPECT_EQ(errno, EACCES);
  stdfs::permissions(dir_.path(), stdfs::perms::owner_all);
  EXPECT_EQ(test::ReadFile(path), "new");

  // Temporaries: exclusive, random, in the folder asked for.
  auto a = file::CreateTemporary(dir_.path(), ".x.");
  auto b = file::CreateTemporary(dir_.path(), ".x.");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_TRUE(a->path.starts_with(dir_ / ".x.") && a->path.ends_with(".tmp")) << a->path;
  EXPECT_EQ(stdfs::status(a->path).permissions(), static_cast<stdfs::perms>(0600));
}

TEST_F(FileTest, ABufferedWriterKeepsEveryByteInOrderAndSaysWhenTheDiskIsFull) {
  // Pieces smaller than the buffer, filling it exactly, larger than it, after a partly filled
  // buffer, and empty ones.
  const std::vector<std::vector<std::size_t>> cases = {
      {}, {1}, {16}, {3, 13}, {5, 40, 1}, {16, 16, 0, 7}, {15, 2, 33, 100, 1, 16}};
  for (const auto& sizes : cases) {
    const std::string path = dir_ / "buffered";
    std::string expected;
    {
      file::BufferedWriter writer(file::OpenForWriting(path, file::Create::kTruncate, 0644), 16);
      for (const std::size_t size : sizes) {
        const std::string piece(size, static_cast<char>('a' + expected.size() % 26));
        expected += piece;
        EXPECT_TRUE(writer.Write(piece));
      }
      EXPECT_TRUE(writer.Close());
    }
    EXPECT_EQ(test::ReadFile(path), expected) << testing::PrintToString(sizes);
  }

  // A disk that fills up (a file-size limit stands in for it): the write that meets it, or the
  // close that writes the buffer's rest, says so, and nothing is written after it.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  file::BufferedWriter large(file::OpenForWriting(dir_ / "large", file::Create::kTruncate, 0644), 16);
  const bool first = large.Write(std::string(64, 'x')), second = large.Write(std::string(64, 'y'));
  const bool third = large.Write("z"), closedLarge = large.Close();
  file::BufferedWriter gathering(file::OpenForWriting(dir_ / "small", file::Create::kTruncate, 0644), 1000);
  const bool buffered = gathering.Write(std::string(200, 'x')), closedSmall = gathering.Close();
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(third) << "nothing is written after a failed write";
  EXPECT_FALSE(closedLarge);
  EXPECT_EQ(test::ReadFile(dir_ / "large"), std::string(64, 'x') + std::string(36, 'y'));
  EXPECT_TRUE(buffered);
  EXPECT_FALSE(closedSmall) << "the buffer's rest did not fit";
}

TEST_F(FileTest, FoldersAreMadeWithTheirParents) {
  test::WriteFile(dir_ / "file", "in the way");
  stdfs::create_directories(dir_ / "real/inside");
  stdfs::create_symlink(dir_ / "real", dir_ / "link");
  stdfs::create_directories(dir_ / "locked");
  stdfs::permissions(dir_ / "locked", stdfs::perms::owner_read | stdfs::perms::owner_exec);
  struct Case {
    std::string path;
    int error;  // 0: made (or there)
  } cases[] = {
      {dir_ / "a/b/c", 0},           {dir_ / "a/b/c/", 0},
      {dir_ / "a//b///d", 0},        {dir_ / "link/inside/new", 0},  // a link the user made is used as it is
      {dir_ / "file", ENOTDIR},      {dir_ / "file/below", ENOTDIR},
      {dir_ / "locked/sub", EACCES}, {"", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(file::CreateFolders(c.path), c.error == 0) << c.path;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.path;
    } else {
      EXPECT_TRUE(stdfs::is_directory(c.path)) << c.path;
    }
  }
  EXPECT_TRUE(stdfs::is_directory(dir_ / "real/inside/new"));
  stdfs::permissions(dir_ / "locked", stdfs::perms::owner_all);
}

}  // namespace
}  // namespace cvn
