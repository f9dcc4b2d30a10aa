// Resolving a path root writes to: links and directories another user controls are refused.
#include "support/trusted_path.h"

#include <gtest/gtest.h>

#include <functional>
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

namespace {

// Root's own state: every directory down to it is root's, no link, writable by root alone, or
// the refusal names the first that is not and why. What does not exist yet is root's to make.
TEST(RootOnlyDirectories, RefuseTheFirstDirectoryNotRootsAlone) {
  struct StateCase {
    const char* what;
    std::function<void(FakeFileSystem&)> lay;
    std::string refusal;  // "" when accepted
  };
  const std::string prefix = "Refusing /var/lib/tessary for tessary's own state: it ";
  const StateCase cases[] = {
      {"root's, 0755", [](FakeFileSystem& fs) { fs.layDirectory("/var/lib/tessary", 0755, 0); }, ""},
      {"missing", [](FakeFileSystem&) {}, ""},
      {"sticky but writable by all", [](FakeFileSystem& fs) { fs.layDirectory("/var/lib/tessary", 01777, 0); },
       prefix + "is writable by group or others (mode 1777)"},
      {"a user's", [](FakeFileSystem& fs) { fs.layDirectory("/var/lib/tessary", 0700, ALICE); },
       prefix + "is owned by uid 1000 (mode 0700), not by root"},
      {"a link", [](FakeFileSystem& fs) { fs.layLink("/var/lib/tessary", "/home/alice/state"); },
       prefix + "is a symbolic link"},
      {"a file", [](FakeFileSystem& fs) { fs.lay("/var/lib/tessary", ""); }, prefix + "is not a directory"},
      {"a group-writable directory above", [](FakeFileSystem& fs) { fs.layDirectory("/var/lib", 0775, 0); },
       "Refusing /var/lib for tessary's own state: it is writable by group or others (mode 0775)"},
  };
  for (const StateCase& c : cases) {
    FakeFileSystem fs = host();
    c.lay(fs);
    std::string refusal;
    try {
      kivo::checkRootOnlyDirectories(fs, "/var/lib/tessary/journal");
    } catch (const kivo::UntrustedPath& failure) {
      refusal = failure.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.what;
  }
}

}  // namespace
