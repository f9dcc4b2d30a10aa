// Replacing a file in one step, against a file system that fails, fills up or crashes.
#include "support/atomic_file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/exception.h"
#include "tests/unit/fake_file_system.h"

namespace {

using tessary_test::FakeFileSystem;

const std::string PATH = "/etc/nsswitch.conf";
const std::string OLD = "passwd: files winbind\n";
const std::string NEW = "passwd: files\n";

// Replaces PATH by NEW through a temporary file of this name; true when it was committed.
bool replace(FakeFileSystem& fs, const std::string& temporary) {
  kivo::AtomicFile file(fs, PATH, temporary);
  file.write(NEW, 0644);
  file.commit();
  return true;
}

// Nothing but the file itself may be left: no temporary file, committed or not.
void expectOnlyTheFile(const FakeFileSystem& fs, const std::string& content, const std::string& what) {
  ASSERT_EQ(fs.files.size(), 1u) << what;
  EXPECT_EQ(fs.files.at(PATH).content, content) << what;
}

TEST(AtomicFile, TheReplacementKeepsModeOwnerGroupAndAttributes) {
  FakeFileSystem fs;
  fs.lay(PATH, OLD, 0640);
  fs.files[PATH].uid = 0;
  fs.files[PATH].gid = 4;
  fs.files[PATH].attributes = {{"system.posix_acl_access", "acl"}, {"security.selinux", "etc_t"}};
  ASSERT_TRUE(replace(fs, PATH + ".new"));
  expectOnlyTheFile(fs, NEW, "replaced");
  const FakeFileSystem::File& f = fs.files.at(PATH);
  EXPECT_EQ(f.mode, 0640u);
  EXPECT_EQ(f.gid, 4u);
  EXPECT_EQ(f.attributes.size(), 2u);
  EXPECT_EQ(f.attributes.at("security.selinux"), "etc_t");
}

TEST(AtomicFile, AnyFailedCallLeavesTheOldFileAndNoTemporary) {
  for (const std::string& temporary : {PATH + ".new", std::string("/etc/pam.conf.temp.XXXXXX")})
    for (int kind = FakeFileSystem::LOOK_UP; kind < FakeFileSystem::CALL_KINDS; ++kind)
      for (const int err : {EIO, ENOSPC, EACCES}) {
        FakeFileSystem fs;
        fs.lay(PATH, OLD);
        fs.failAt(static_cast<FakeFileSystem::Call>(kind), 1, err);
        const std::string what = temporary + ", call kind " + std::to_string(kind) + ", errno " + std::to_string(err);
        bool committed = false;
        try {
          committed = replace(fs, temporary);
        } catch (const kivo::KIVOException& failure) {
          EXPECT_EQ(failure.rc(), err) << what;
        }
        expectOnlyTheFile(fs, committed ? NEW : OLD, what);
      }
}

TEST(AtomicFile, AFullDiskOrAReadOnlyTreeChangesNothing) {
  FakeFileSystem full;
  full.lay(PATH, OLD);
  full.capacity = OLD.size() + 3;
  EXPECT_THROW(replace(full, PATH + ".new"), kivo::KIVOException);
  expectOnlyTheFile(full, OLD, "full disk");

  FakeFileSystem readOnly;
  readOnly.lay(PATH, OLD);
  readOnly.readOnly = true;
  EXPECT_THROW(replace(readOnly, PATH + ".new"), kivo::KIVOException);
  expectOnlyTheFile(readOnly, OLD, "read-only");
}

// A crash after any call leaves the old file or the new one, whole; a leftover temporary file
// may remain for the next run to remove, but never in the file's place.
TEST(AtomicFile, ACrashAfterAnyCallLeavesTheOldOrTheNewFile) {
  FakeFileSystem counting;
  counting.lay(PATH, OLD);
  replace(counting, PATH + ".new");
  for (int n = 1; n <= counting.calls(); ++n) {
    FakeFileSystem fs;
    fs.lay(PATH, OLD);
    fs.crashAfter(n);
    try {
      replace(fs, PATH + ".new");
    } catch (const FakeFileSystem::Crash&) {
    }
    fs.crash();
    ASSERT_EQ(fs.files.count(PATH), 1u) << "crash after call " << n;
    const std::string& kept = fs.files.at(PATH).content;
    EXPECT_TRUE(kept == OLD || kept == NEW) << "crash after call " << n << ": '" << kept << "'";
  }
}

TEST(AtomicFile, CommitIfAbsentNeverReplacesWhatIsThere) {
  FakeFileSystem fs;
  {
    kivo::AtomicFile file(fs, PATH, PATH + ".tmp-XXXXXX");
    file.write(NEW, 0600);
    EXPECT_TRUE(file.commitIfAbsent());
  }
  expectOnlyTheFile(fs, NEW, "created");
  EXPECT_EQ(fs.files.at(PATH).mode, 0600u);
  {
    kivo::AtomicFile file(fs, PATH, PATH + ".tmp-XXXXXX");
    file.write("other\n", 0600);
    EXPECT_FALSE(file.commitIfAbsent());
  }
  expectOnlyTheFile(fs, NEW, "kept");
}

TEST(AtomicFile, AnUncommittedFileIsRemovedAndNeverCommittedByItsEnd) {
  FakeFileSystem fs;
  fs.lay(PATH, OLD);
  {
    kivo::AtomicFile file(fs, PATH, PATH + ".new");
    file.write(NEW, 0644);
    EXPECT_EQ(fs.files.size(), 2u);
  }
  expectOnlyTheFile(fs, OLD, "abandoned");
}

}  // namespace

namespace {

// A file that already holds what would be written, with the mode and owner the new one would
// take, is left as it is: no temporary file, no rename. Anything that differs is replaced.
TEST(AtomicFile, AFileAsItWouldBeWrittenIsLeftAlone) {
  struct Case {
    const char* what;
    std::string content;
    bool fromAnotherModel;  // the new file takes its attributes from a file of mode 0600
    bool rewriteAlways;
    bool unchanged;
  };
  const Case cases[] = {
      {"the same content", OLD, false, false, true},
      {"other content", NEW, false, false, false},
      {"the same content, attributes of another mode", OLD, true, false, false},
      {"the same content, always rewritten", OLD, false, true, false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.lay(PATH, OLD, 0644);
    fs.lay("/etc/model", OLD, 0600);
    kivo::AtomicFile file(fs, PATH, PATH + ".new");
    if (c.fromAnotherModel) file.takeAttributesFrom("/etc/model");
    if (c.rewriteAlways) file.rewriteAlways();
    file.write(c.content, 0644);
    file.commit();
    EXPECT_EQ(file.unchanged(), c.unchanged) << c.what;
    EXPECT_EQ(fs.callsOf(FakeFileSystem::RENAME), c.unchanged ? 0 : 1) << c.what;
    EXPECT_EQ(fs.files.at(PATH).content, c.content) << c.what;
    EXPECT_EQ(fs.files.count(PATH + ".new"), 0u) << c.what;
  }
}

}  // namespace
