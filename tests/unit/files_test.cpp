// Temporary files beside a target: made with exact permission bits, and what a killed run left
// of them found by name alone.
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/atomic_file.h"
#include "support/file_system.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(TemporaryFiles, MadeWithTheirModeAndLeftoversOfTheirTemplateRemoved) {
  const ScratchDir dir;
  std::string made = dir / "passwd.tmp-XXXXXX";
  kivo::FileSystem& fs = kivo::systemFileSystem();
  fs.close(fs.createFile(made, 0640), made);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
  EXPECT_NE(made, dir / "passwd.tmp-XXXXXX");

  const std::vector<std::string> leftovers = {"passwd.tmp-a1B2c3", "passwd.tmp-ZZZZZZ"};
  const std::vector<std::string> kept = {
      "passwd",              // the target itself
      "passwd.tmp-abc12",    // one character short
      "passwd.tmp-abc1234",  // one too many
      "passwd.tmp-abc-12",   // not what mkstemp makes
      "group.tmp-a1B2c3",    // another file's temporary
      "passwd.tmp-dir123",   // a directory
      "passwd.tmp-lnk123",   // a symbolic link
  };
  for (const std::string& name : leftovers) std::ofstream(dir / name) << "partial";
  for (const std::string& name : kept) {
    if (name == "passwd.tmp-dir123")
      ASSERT_EQ(::mkdir((dir / name).c_str(), 0700), 0);
    else if (name == "passwd.tmp-lnk123")
      ASSERT_EQ(::symlink("passwd", (dir / name).c_str()), 0);
    else
      std::ofstream(dir / name) << "keep";
  }

  kivo::removeLeftovers(kivo::systemFileSystem(), dir / "passwd.tmp-XXXXXX", kivo::PathInfo::REGULAR);
  for (const std::string& name : leftovers) EXPECT_FALSE(exists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(exists(dir / name)) << name;
  // The one just made matches the template too: callers clean up before they create.
  EXPECT_FALSE(exists(made));

  // A template in a directory that does not exist, or without its X's, removes nothing.
  EXPECT_NO_THROW(
      kivo::removeLeftovers(kivo::systemFileSystem(), dir / "missing/passwd.tmp-XXXXXX", kivo::PathInfo::REGULAR));
  kivo::removeLeftovers(kivo::systemFileSystem(), dir / "passwd", kivo::PathInfo::REGULAR);
  EXPECT_TRUE(exists(dir / "passwd"));
}

}  // namespace
