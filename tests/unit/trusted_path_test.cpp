// Resolving a path root writes to: links and directories another user controls are refused.
#include "support/trusted_path.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/fake_file_system.h"

namespace {

using tessary_test::FakeFileSystem;

constexpr uid_t ALICE = 1000;

// /etc with the password file; /home/alice owned by alice; /tmp world-writable and sticky;
// /srv/shared writable by its group; /var/exports root's own.
FakeFileSystem host() {
  FakeFileSystem fs;
  fs.lay("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  fs.layDirectory("/home/alice", 0755, ALICE);
  fs.layDirectory("/tmp", 01777, 0);
  fs.layDirectory("/srv/shared", 0775, 0);
  fs.layDirectory("/var/exports", 0755, 0);
  fs.lay("/var/exports/passwd", "");
  return fs;
}

struct Case {
  const char* what;
  void (*lay)(FakeFileSystem&);
  std::string path;
  uid_t user;
  std::string resolved;  // empty: refused
};

TEST(TrustedPath, LinksAndDirectoriesOthersControlAreRefused) {
  const Case cases[] = {
      {"root's own directory", [](FakeFileSystem&) {}, "/var/exports/passwd", 0, "/var/exports/passwd"},
      {"a name still to be made", [](FakeFileSystem&) {}, "/var/exports/new/group", 0, "/var/exports/new/group"},
      {"dots", [](FakeFileSystem&) {}, "/var/./exports/../exports//passwd", 0, "/var/exports/passwd"},
      {"a link root made", [](FakeFileSystem& fs) { fs.layLink("/var/ids", "exports", 0); }, "/var/ids/passwd", 0,
       "/var/exports/passwd"},
      {"a directory link in alice's home", [](FakeFileSystem& fs) { fs.layLink("/home/alice/ids", "/etc", ALICE); },
       "/home/alice/ids/passwd", 0, ""},
      {"any name under alice's home", [](FakeFileSystem&) {}, "/home/alice/passwd", 0, ""},
      {"alice's home when alice runs it", [](FakeFileSystem&) {}, "/home/alice/passwd", ALICE, "/home/alice/passwd"},
      {"alice's link in sticky /tmp", [](FakeFileSystem& fs) { fs.layLink("/tmp/d", "/etc", ALICE); }, "/tmp/d/passwd",
       0, ""},
      {"root's link in sticky /tmp", [](FakeFileSystem& fs) { fs.layLink("/tmp/d", "/var/exports", 0); },
       "/tmp/d/passwd", 0, "/var/exports/passwd"},
      {"a new file in sticky /tmp", [](FakeFileSystem&) {}, "/tmp/passwd", 0, "/tmp/passwd"},
      {"a group-writable directory", [](FakeFileSystem&) {}, "/srv/shared/passwd", 0, ""},
      {"a link to a directory others control", [](FakeFileSystem& fs) { fs.layLink("/var/ids", "/home/alice", 0); },
       "/var/ids/passwd", 0, ""},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs = host();
    c.lay(fs);
    if (c.resolved.empty()) {
      EXPECT_THROW(kivo::resolveTrustedPath(fs, c.path, c.user), kivo::UntrustedPath) << c.what;
    } else {
      EXPECT_EQ(kivo::resolveTrustedPath(fs, c.path, c.user), c.resolved) << c.what;
    }
  }
}

TEST(TrustedPath, TheReasonNamesTheComponent) {
  FakeFileSystem fs = host();
  fs.layLink("/home/alice/ids", "/etc", ALICE);
  try {
    kivo::resolveTrustedPath(fs, "/home/alice/ids/passwd", 0);
    FAIL() << "not refused";
  } catch (const kivo::UntrustedPath& refused) {
    EXPECT_STREQ(refused.what(), "/home/alice belongs to uid 1000");
  }
}

TEST(TrustedPath, ALinkLoopEnds) {
  FakeFileSystem fs = host();
  fs.layLink("/var/a", "b", 0);
  fs.layLink("/var/b", "a", 0);
  EXPECT_THROW(kivo::resolveTrustedPath(fs, "/var/a/passwd", 0), kivo::SystemException);
}

}  // namespace
