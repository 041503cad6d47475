#include "common/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "common/fatal.h"
#include "support/test_support.h"

namespace korvan {
namespace {

namespace fs = std::filesystem;
using test::entries;
using test::read_file;
using test::temp_dir;

void write_text(output_file& out, const std::string& text) {
  std::fputs(text.c_str(), out.stream());
}

TEST(OutputFile, ReplacesTheOldFileOnlyAtCommit) {
  temp_dir dir;
  const std::string name = dir.write("model", "old\n");
  output_file out(name);
  write_text(out, "new\n");
  std::fflush(out.stream());
  // Until the commit, readers still see the complete old file.
  EXPECT_EQ(read_file(name), "old\n");
  EXPECT_EQ(entries(dir.path()).size(), 2u);
  out.commit();
  EXPECT_EQ(read_file(name), "new\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"model"});
}

TEST(OutputFile, UncommittedFileLeavesOldContentAndNoTemporary) {
  temp_dir dir;
  const std::string name = dir.write("model", "old\n");
  {
    output_file out(name);
    write_text(out, "half a mod");
  }
  EXPECT_EQ(read_file(name), "old\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"model"});
}

TEST(OutputFiles, AnErrorElsewhereRemovesTheTemporary) {
  temp_dir dir;
  const std::string name = dir.write("model", "old\n");
  EXPECT_THROW(
      {
        output_file out(name);
        write_text(out, "half a mod");
        fail(1, "elsewhere\n");
      },
      error);
  EXPECT_EQ(read_file(name), "old\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"model"});
}

TEST(OutputFileDeathTest, DeviceFullEndsWithTheFileName) {
  EXPECT_EXIT(
      test::as_program([&] {
        output_file out("/dev/full");
        write_text(out, "1.0\n");
        out.commit();
      }),
      testing::ExitedWithCode(1), "^/dev/full: No space left on device\n$");
}

TEST(OutputFileDeathTest, MissingFolderEndsWithTheFileName) {
  temp_dir dir;
  const std::string name = dir.file("no/such/model");
  EXPECT_EXIT(test::as_program([&] { output_file out(name); }), testing::ExitedWithCode(1),
              "^" + name + ": No such file or directory\n$");
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(OutputFileDeathTest, FullFileSystemKeepsTheOldFile) {
  temp_dir dir;
  const std::string mount_point = dir.file("small");
  fs::create_directory(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  const std::string name = mount_point + "/model";
  { std::FILE* f = std::fopen(name.c_str(), "w"); std::fputs("old\n", f); std::fclose(f); }
  EXPECT_EXIT(
      test::as_program([&] {
        output_file out(name);
        const std::string line(1000, 'x');
        for (int i = 0; i < 200; ++i) write_text(out, line + "\n");
        out.commit();
      }),
      testing::ExitedWithCode(1), "^" + name + ": No space left on device\n$");
  const std::string content = read_file(name);
  const auto names = entries(mount_point);
  ::umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_EQ(content, "old\n");
  EXPECT_EQ(names, std::set<std::string>{"model"});
}

TEST(OutputFile, FifoIsWrittenDirectly) {
  temp_dir dir;
  const std::string name = dir.file("pipe");
  ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = read_file(name); });
  {
    output_file out(name);
    write_text(out, "0.5\n");
    out.commit();
  }
  reader.join();
  EXPECT_EQ(received, "0.5\n");
  struct stat st;
  ASSERT_EQ(::lstat(name.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"pipe"});
}

// Standard output redirected to a file and named as /dev/stdout: the file
// is shared with the program's own output, neither truncated nor replaced.
TEST(OutputFile, DevStdoutSharesARedirectedStandardOutput) {
  temp_dir dir;
  const std::string name = dir.write("out", "");
  struct stat before;
  ASSERT_EQ(::stat(name.c_str(), &before), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(name.c_str(), O_WRONLY);
    ::dup2(fd, STDOUT_FILENO);
    std::printf("statistics\n");
    output_file out("/dev/stdout");
    write_text(out, "0.25\n");
    out.commit();
    std::printf("done\n");
    std::exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(name), "statistics\n0.25\ndone\n");
  struct stat after;
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(OutputFile, SymlinkStaysALinkAndItsTargetIsReplaced) {
  temp_dir dir;
  const std::string target = dir.write("target", "old\n");
  const std::string link = dir.file("link");
  fs::create_symlink("target", link);
  const std::string dangling = dir.file("dangling");
  fs::create_symlink("later", dangling);
  for (const std::string& name : {link, dangling}) {
    output_file out(name);
    write_text(out, "new\n");
    out.commit();
    EXPECT_TRUE(fs::is_symlink(name)) << name;
    EXPECT_EQ(read_file(name), "new\n") << name;
  }
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(read_file(dir.file("later")), "new\n");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"dangling", "later", "link", "target"}));
}

TEST(OutputFile, KeepsTheModeOfAReplacedFileAndGivesNewFilesTheUmaskMode) {
  temp_dir dir;
  const mode_t old_mask = ::umask(027);
  const std::string existing = dir.write("existing", "old\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0604), 0);
  const std::string fresh = dir.file("fresh");
  for (const std::string& name : {existing, fresh}) {
    output_file out(name);
    write_text(out, "new\n");
    out.commit();
  }
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace korvan
