// A run on the recording file system: it sees its own changes, the disk stays as it was, and
// the changes it reports are exactly what the run did.
#include "support/recording_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/files.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

std::string contentOf(const std::string& path) {
  std::string text;
  return kivo::readFileIfExists(path, text) ? text : "<missing>";
}

TEST(RecordingFileSystem, ARunSeesItsChangesAndTheDiskKeepsItsFiles) {
  ScratchDir dir;
  std::ofstream(dir / "a.conf") << "old\n";
  ::chmod((dir / "a.conf").c_str(), 0640);
  std::ofstream(dir / "gone") << "x\n";
  std::ofstream(dir / "cmd") << "binary\n";
  std::ofstream(dir / "same") << "same\n";
  ASSERT_EQ(::symlink("a.conf", (dir / "link").c_str()), 0);

  kivo::RecordingFileSystem fs(kivo::systemFileSystem());
  // A backup by a second name, an edit committed over the file, the way the tool makes both.
  fs.link(dir / "a.conf", dir / "a.conf.pre_tessary");
  kivo::AtomicFile edited(fs, dir / "a.conf");
  edited.write("new\n", 0644);
  edited.commit();
  // A file rewritten with what it holds already is no change.
  kivo::AtomicFile rewritten(fs, dir / "same", dir / "same.new");
  rewritten.write("same\n", 0644);
  rewritten.commit();
  // A command replaced by a link made beside it, a file removed, directories made.
  std::string linkName = dir / "cmd.tessary-new";
  fs.symlink("/opt/samba/bin/cmd", linkName);
  fs.rename(linkName, dir / "cmd");
  fs.unlink(dir / "gone");
  fs.makeDirectories(dir / "new/deeper", 0755);

  std::string text;
  ASSERT_TRUE(fs.readFile(dir / "link", text, 100));
  EXPECT_EQ(text, "new\n");  // through a link on disk to a changed file
  EXPECT_EQ(fs.readLink(dir / "cmd"), "/opt/samba/bin/cmd");
  EXPECT_FALSE(fs.readFile(dir / "gone", text, 100));
  EXPECT_EQ(fs.lookUp(dir / "a.conf", false).mode & 07777, 0640U);  // it kept the replaced file's mode
  std::vector<std::string> listed = fs.list(dir.path());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{dir / "a.conf", dir / "a.conf.pre_tessary", dir / "cmd", dir / "link",
                                              dir / "new", dir / "same"}));
  EXPECT_THROW(fs.unlink(dir / "gone"), kivo::KIVOException);
  EXPECT_THROW(fs.link(dir / "cmd", dir / "a.conf"), kivo::KIVOException);

  std::map<std::string, std::string> reported;
  for (const kivo::RecordingFileSystem::Change& change : fs.changes())
    reported[change.path] = std::to_string(change.before.kind) + ">" + std::to_string(change.after.kind) + " " +
                            change.beforeText + "|" + change.afterText;
  const std::string regular = std::to_string(kivo::PathInfo::REGULAR);
  const std::string missing = std::to_string(kivo::PathInfo::MISSING);
  const std::string symlink = std::to_string(kivo::PathInfo::SYMLINK);
  const std::string directory = std::to_string(kivo::PathInfo::DIRECTORY);
  EXPECT_EQ(reported, (std::map<std::string, std::string>{
                          {dir / "a.conf", regular + ">" + regular + " old\n|new\n"},
                          {dir / "a.conf.pre_tessary", missing + ">" + regular + " |old\n"},
                          {dir / "cmd", regular + ">" + symlink + " binary\n|/opt/samba/bin/cmd"},
                          {dir / "gone", regular + ">" + missing + " x\n|"},
                          {dir / "new", missing + ">" + directory + " |"},
                          {dir / "new/deeper", missing + ">" + directory + " |"},
                      }));

  // Nothing of it on disk.
  EXPECT_EQ(contentOf(dir / "a.conf"), "old\n");
  EXPECT_EQ(contentOf(dir / "gone"), "x\n");
  EXPECT_EQ(contentOf(dir / "cmd"), "binary\n");
  EXPECT_EQ(contentOf(dir / "a.conf.pre_tessary"), "<missing>");
  EXPECT_NE(::access((dir / "new").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "a.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640U);
}

}  // namespace
