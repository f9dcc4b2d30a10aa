#include "support/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "support/exception.h"
#include "support/file_system.h"
#include "support/files.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

TEST(Path, SplitsIntoComponentsAndFinalName) {
  struct Case {
    const char* text;
    std::vector<std::string> components;
    const char* name;
    const char* joined;
    const char* afterDropLast;
  };
  const Case cases[] = {
      {"/home/%D/%U", {"home", "%D"}, "%U", "/home/%D/%U", "/home/%D"},
      {"/a/b/c/", {"a", "b", "c"}, "", "/a/b/c", "/a/b"},
      {"//a//b", {"a"}, "b", "/a/b", "/a"},
      {"rel/x", {"rel"}, "x", "rel/x", "rel"},
      {"/", {}, "", "/", "/"},
      {"file", {}, "file", "file", ""},
  };
  for (const Case& c : cases) {
    kivo::Path p(c.text);
    EXPECT_EQ(p.components(), c.components) << c.text;
    EXPECT_EQ(p.name(), c.name) << c.text;
    EXPECT_EQ(p.string('/', true), c.joined) << c.text;
    p.dropLast();
    EXPECT_EQ(p.string('/', true), c.afterDropLast) << c.text;
  }
  EXPECT_EQ((kivo::Path("/var/quorix") / "samba").string(), "/var/quorix/samba");
  EXPECT_EQ(kivo::Path("/home/DOM/jdoe").string('/', false), "/home/DOM");
}

TEST(Path, CreatesMissingDirectoriesAndRefusesFiles) {
  ScratchDir dir;
  kivo::Path nested(dir / "a/b/c/");
  EXPECT_FALSE(nested.exists());
  kivo::FileSystem& fs = kivo::systemFileSystem();
  fs.makeDirectories(nested.string(), 0755);
  EXPECT_TRUE(nested.exists());
  fs.makeDirectories(nested.string(), 0755);  // already there: nothing to do

  std::ofstream(dir / "plain") << "x";
  EXPECT_THROW(fs.makeDirectories(dir / "plain/sub", 0755), kivo::SystemException);
}

TEST(DirectoryIterator, ListsFullPathsAndReportsMissingOrUnreadableDirectories) {
  ScratchDir dir;
  std::ofstream(dir / "one") << "1";
  ::mkdir((dir / "two").c_str(), 0700);
  std::set<std::string> seen;
  kivo::directory_iterator it(dir.path());
  for (std::string entry; it.next(entry);) seen.insert(entry);
  EXPECT_EQ(seen, (std::set<std::string>{dir / "one", dir / "two"}));

  try {
    kivo::directory_iterator missing(dir / "none");
    FAIL() << "no exception for a missing directory";
  } catch (const kivo::NotFoundException& e) {
    EXPECT_EQ(std::string(e.what()), dir / "none" + ": No such directory");
  }
  try {
    kivo::directory_iterator notDir(dir / "one");
    FAIL() << "no exception for a file";
  } catch (const kivo::SystemException& e) {
    EXPECT_EQ(std::string(e.what()), dir / "one" + ": Failed to open");
    EXPECT_EQ(e.rc(), ENOTDIR);
  }
}

TEST(Files, WholeFilesAreReadAndAMissingOneIsNoFailure) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "content";
  std::string text;
  EXPECT_TRUE(kivo::readFileIfExists(dir / "file", text));
  EXPECT_EQ(text, "content");
  EXPECT_FALSE(kivo::readFileIfExists(dir / "missing", text));
}

}  // namespace
