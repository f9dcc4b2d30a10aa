#include "support/samba_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "support/dynamic_library.h"
#include "support/files.h"
#include "support/path.h"
#include "support/smb_conf_reader.h"
#include "tests/unit/fake_file_system.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

std::string testData(const std::string& name) {
  std::string text;
  if (!kivo::readFileIfExists(std::string(TESSARY_TEST_DATA_DIR) + "/" + name, text))
    throw std::runtime_error("missing test data " + name);
  return text;
}

const char* const SAMBA30_BUILD_INFO =
    "Build environment:\n"
    "   Built by:    root@build\n"
    "   SRCDIR:      /usr/src/samba-3.0.28a/source\n"
    "\n"
    "Paths:\n"
    "   SBINDIR: /opt/zenthra/samba/sbin\n"
    "   CONFIGFILE: /opt/zenthra/samba/lib/smb.conf\n"
    "   LIBDIR: /opt/zenthra/samba/lib\n"
    "   LOCKDIR: /opt/zenthra/samba/var/locks\n"
    "   PRIVATE_DIR: /opt/zenthra/samba/private\n"
    "\n"
    "System Headers:\n"
    "   HAVE_SYS_ACL_H\n"
    "   CONFIGFILE: /not/a/path\n";

TEST(SambaBuildOutput, ReadsVersionAndPathsOfSamba3AndSamba4) {
  EXPECT_EQ(kivo::SambaInfo::parseVersion("Version 3.0.28a\n"), "3.0.28a");
  EXPECT_EQ(kivo::SambaInfo::parseVersion(testData("smbd-V-samba4.txt")), "4.17.12-Debian");
  EXPECT_EQ(kivo::SambaInfo::parseVersion("smbd: unknown option\n"), "");
  EXPECT_EQ(kivo::SambaInfo::parseVersion(""), "");

  const auto old = kivo::SambaInfo::parseBuildPaths(SAMBA30_BUILD_INFO);
  EXPECT_EQ(old.at("CONFIGFILE"), "/opt/zenthra/samba/lib/smb.conf");  // later sections are not read
  EXPECT_EQ(old.at("PRIVATE_DIR"), "/opt/zenthra/samba/private");
  EXPECT_EQ(old.count("Built by"), 0U);

  const auto current = kivo::SambaInfo::parseBuildPaths(testData("smbd-b-samba4.txt"));
  EXPECT_EQ(current.at("CONFIGFILE"), "/etc/samba/smb.conf");
  EXPECT_EQ(current.at("LOCKDIR"), "/run/samba");
  EXPECT_EQ(current.at("LIBDIR"), "/usr/lib/x86_64-linux-gnu");
  EXPECT_EQ(current.at("PRIVATE_DIR"), "/var/lib/samba/private");
  EXPECT_EQ(current.count("HAVE_SYS_ACL_H"), 0U);
}

TEST(SmbConfReader, ReadsGlobalParametersAsSambaDoes) {
  const std::string conf =
      "; comment\n"
      "[homes]\n"
      "   realm = WRONG.EXAMPLE\n"
      "  [ GLOBAL ]\n"
      "   Realm = EXAMPLE.COM\n"
      "   netbios name = FILESRV\n"
      "   netbios_name = WRONG\n"  // an underscore is part of a name: another parameter
      "   # realm = COMMENTED.EXAMPLE\n"
      "   workgroup = EXA\\\n"
      "MPLE\n"
      "   TemplateHomedir = /home/%D/%U\n"
      "   this line has no equals sign\n"
      "   template shell = /bin/sh\n"
      "   template shell = /bin/bash\r\n"
      "[globals]\n"
      "   server string = = tricky\n";
  const auto global = kivo::readSmbConfSection(conf, "global").parameters;
  EXPECT_EQ(global.at("realm"), "EXAMPLE.COM");
  EXPECT_EQ(global.at("netbiosname"), "FILESRV");
  EXPECT_EQ(global.at("workgroup"), "EXAMPLE");
  EXPECT_EQ(global.at("templatehomedir"), "/home/%D/%U");
  EXPECT_EQ(global.at("templateshell"), "/bin/bash");
  EXPECT_EQ(global.at("serverstring"), "= tricky");
  EXPECT_EQ(kivo::readSmbConfSection(conf, "homes").parameters.at("realm"), "WRONG.EXAMPLE");
}

TEST(SambaInfo, FallsBackToPrefixLayoutAndSambaDefaults) {
  ScratchDir base;
  kivo::SambaInfo info(base.path());
  info.populate("");
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.libDir, base / "lib");
  EXPECT_EQ(info.lockDir, base / "var/locks");
  EXPECT_EQ(info.smbConfPath, base / "lib/smb.conf");
  EXPECT_EQ(info.secretsPath, base / "private/secrets.tdb");
  EXPECT_EQ(info.templateHomedir, "/home/%D/%U");
  EXPECT_EQ(info.templateShell, "/bin/false");
  EXPECT_EQ(info.workgroup, "WORKGROUP");
  EXPECT_EQ(info.realm, "");
}

// smbd runs as root: one under /tmp, which every user may add to, is never run, and the
// prefix layout applies. (The system tests ask stand-in builds laid as root.)
TEST(SambaInfo, ABuildOthersCouldHaveChangedIsNotAsked) {
  ScratchDir base;
  ::mkdir((base / "sbin").c_str(), 0755);
  ::mkdir((base / "lib").c_str(), 0755);
  std::ofstream(base / "lib/smb.conf") << "[global]\n realm = example.com\n netbios name = filesrv\n";
  {
    std::ofstream smbd(base / "sbin/smbd");
    smbd << "#!/bin/sh\ntouch " << base / "ran"
         << "\necho 'Version 3.0.28a'\n";
  }
  ::chmod((base / "sbin/smbd").c_str(), 0755);
  kivo::SambaInfo info(base.path());
  info.populate("");
  EXPECT_FALSE(kivo::Path(base / "ran").exists());
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(info.refusal.rfind("its smbd is not run: /tmp is writable by group or others", 0), 0U) << info.refusal;
  EXPECT_EQ(info.smbConfPath, base / "lib/smb.conf");
  EXPECT_EQ(info.lockDir, base / "var/locks");
  EXPECT_EQ(info.realm, "EXAMPLE.COM");  // upper-cased, as Samba does
  EXPECT_EQ(info.netbiosName, "FILESRV");

  kivo::SambaInterop interop;
  EXPECT_EQ(interop.findSmbD(base / "none"), 0);
  EXPECT_EQ(interop.findSmbD(base.path()), 2);
  EXPECT_FALSE(interop.sambaInfo.refusal.empty());
  ASSERT_EQ(::symlink("smbd", (base / "sbin/smbd.link").c_str()), 0);
  ASSERT_EQ(::mkdir((base / "linked").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((base / "sbin").c_str(), (base / "linked/sbin").c_str()), 0);
  EXPECT_EQ(interop.findSmbD(base / "linked"), 2);  // sbin itself may be a link; smbd is a file

  interop.init("EXAMPLE.COM", "FILESRV", base.path());
  EXPECT_FALSE(interop.sambaVersionSupported);
  EXPECT_TRUE(interop.sameRealm);
  EXPECT_FALSE(kivo::Path(base / "ran").exists());
}

TEST(SambaBuildOutput, PathsAreTakenOnlyForWhatTheyName) {
  const std::map<std::string, std::string> samba3 = kivo::SambaInfo::parseBuildPaths(SAMBA30_BUILD_INFO);
  const std::map<std::string, std::string> samba4 = kivo::SambaInfo::parseBuildPaths(testData("smbd-b-samba4.txt"));
  EXPECT_EQ(kivo::SambaInfo::buildPathsRefusal(samba3), "");
  EXPECT_EQ(kivo::SambaInfo::buildPathsRefusal(samba4), "");
  EXPECT_EQ(kivo::SambaInfo::buildPathsRefusal({}), "");
  const struct {
    const char* name;
    std::string value;
    std::string refusal;  // "" when taken
  } cases[] = {
      {"CONFIGFILE", "/etc/samba/smb.conf", ""},
      {"CONFIGFILE", "/smb.conf", ""},
      {"CONFIGFILE", "", ""},  // not reported: the prefix layout applies
      {"CONFIGFILE", "/etc/passwd", "CONFIGFILE: /etc/passwd, which is not a file called smb.conf"},
      {"CONFIGFILE", "/etc/samba/smb.conf.old", "which is not a file called smb.conf"},
      {"CONFIGFILE", "/etc/samba/smb.conf/", "which is not a file called smb.conf"},
      {"CONFIGFILE", "/etc/samba/SMB.CONF", "which is not a file called smb.conf"},
      {"CONFIGFILE", "smb.conf", "CONFIGFILE: smb.conf, which is not an absolute path"},
      {"CONFIGFILE", "/etc/samba/../smb.conf", "which is not an absolute path"},
      {"LOCKDIR", "var/locks", "LOCKDIR: var/locks, which is not an absolute path"},
      {"LOCKDIR", "./var/locks", "which is not an absolute path"},
      {"LOCKDIR", "/run/samba/.", "which is not an absolute path"},
      {"LOCKDIR", "/run/sam\x1b[2Jba", "which is not an absolute path"},
      {"LOCKDIR", "/run/samba/", ""},
      {"PRIVATE_DIR", "private", "PRIVATE_DIR: private, which is not an absolute path"},
      {"PRIVATE_DIR", "/var/lib/samba/../../../etc", "which is not an absolute path"},
      {"LIBDIR", "lib", "LIBDIR: lib, which is not an absolute path"},
      // Entries tessary does not use are not judged.
      {"SWATDIR", "swat", ""},
      {"SMB_PASSWD_FILE", "/etc/passwd", ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> paths = samba3;
    paths[c.name] = c.value;
    const std::string refusal = kivo::SambaInfo::buildPathsRefusal(paths);
    SCOPED_TRACE(std::string(c.name) + ": \"" + c.value + "\"");
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      EXPECT_EQ(refusal.rfind("smbd -b reports ", 0), 0U) << refusal;
    }
  }
}

// A file system whose directories have the owners and modes given; the rest as laid.
class OwnedTree : public tessary_test::FakeFileSystem {
 public:
  std::map<std::string, kivo::PathInfo> directories;
  void directory(const std::string& path, mode_t mode, uid_t uid = 0) {
    kivo::PathInfo info;
    info.kind = kivo::PathInfo::DIRECTORY;
    info.mode = mode;
    info.uid = uid;
    directories[path] = info;
  }
  kivo::PathInfo lookUp(const std::string& path, bool followLinks) override {
    const auto it = directories.find(path);
    return it != directories.end() ? it->second : FakeFileSystem::lookUp(path, followLinks);
  }
};

TEST(ComponentTrust, OnlyFilesNoOneButRootCanHaveChangedAreLoadedOrRun) {
  const struct {
    const char* what;
    std::function<void(OwnedTree&)> change;
    std::string path;
    std::string refusal;  // "" when trusted
  } cases[] = {
      {"root's file in root's directories", [](OwnedTree&) {}, "/opt/q/lib/qrx.so", ""},
      {"nothing there", [](OwnedTree&) {}, "/opt/q/lib/none.so", ""},
      {"nothing there, nor its directory", [](OwnedTree&) {}, "/opt/none/qrx.so", ""},
      {"writable by others", [](OwnedTree& t) { t.files["/opt/q/lib/qrx.so"].mode = 0757; }, "/opt/q/lib/qrx.so",
       "/opt/q/lib/qrx.so is writable by group or others (mode 0757)"},
      {"writable by its group", [](OwnedTree& t) { t.files["/opt/q/lib/qrx.so"].mode = 0775; }, "/opt/q/lib/qrx.so",
       "/opt/q/lib/qrx.so is writable by group or others (mode 0775)"},
      {"owned by a user", [](OwnedTree& t) { t.files["/opt/q/lib/qrx.so"].uid = 1000; }, "/opt/q/lib/qrx.so",
       "/opt/q/lib/qrx.so is owned by uid 1000, not root"},
      {"its directory writable by others", [](OwnedTree& t) { t.directory("/opt/q/lib", 0777); }, "/opt/q/lib/qrx.so",
       "/opt/q/lib is writable by group or others (mode 0777)"},
      {"a sticky directory others may add to", [](OwnedTree& t) { t.directory("/opt/q", 01777); }, "/opt/q/lib/qrx.so",
       "/opt/q is writable by group or others (mode 1777)"},
      {"a directory above owned by a user", [](OwnedTree& t) { t.directory("/opt", 0755, 1000); }, "/opt/q/lib/qrx.so",
       "/opt is owned by uid 1000, not root"},
      {"the root directory writable by its group", [](OwnedTree& t) { t.directory("/", 0775); }, "/opt/q/lib/qrx.so",
       "/ is writable by group or others (mode 0775)"},
      {"a link to root's file", [](OwnedTree& t) { t.layLink("/opt/q/lib/qrx.link", "../../q/lib/qrx.so"); },
       "/opt/q/lib/qrx.link", ""},
      {"a link into a directory others may write",
       [](OwnedTree& t) {
         t.lay("/srv/drop/qrx.so", "", 0755);
         t.directory("/srv/drop", 0777);
         t.layLink("/opt/q/lib/qrx.link", "/srv/drop/qrx.so");
       },
       "/opt/q/lib/qrx.link", "/srv/drop is writable by group or others (mode 0777)"},
      {"a directory link to a user's directory",
       [](OwnedTree& t) {
         t.lay("/home/u/lib/qrx.so", "", 0755);
         t.directory("/home/u", 0755, 1000);
         t.layLink("/opt/ql", "/home/u/lib");
       },
       "/opt/ql/qrx.so", "/home/u is owned by uid 1000, not root"},
      {"a link loop", [](OwnedTree& t) { t.layLink("/opt/q/loop", "loop"); }, "/opt/q/loop",
       "/opt/q/loop leads through too many symbolic links"},
      {"a directory, not a file", [](OwnedTree&) {}, "/opt/q/lib", "/opt/q/lib is not a regular file"},
      {"a directory named with a dot", [](OwnedTree&) {}, "/opt/q/lib/.", "/opt/q/lib is not a regular file"},
      {"the root directory", [](OwnedTree&) {}, "/", "/ is not a regular file"},
      {"a file on the way", [](OwnedTree&) {}, "/opt/q/lib/qrx.so/x", "/opt/q/lib/qrx.so is not a directory"},
      {"a relative path", [](OwnedTree&) {}, "lib/qrx.so", "lib/qrx.so is not an absolute path"},
      {"dot-dot on the way", [](OwnedTree& t) { t.directory("/srv", 0777); }, "/srv/../opt/q/lib/qrx.so",
       "/srv is writable by group or others (mode 0777)"},
  };
  for (const auto& c : cases) {
    OwnedTree tree;
    tree.lay("/opt/q/lib/qrx.so", "module", 0755);
    tree.lay("/opt/q/sbin/smbd", "daemon", 0755);
    c.change(tree);
    EXPECT_EQ(kivo::componentRefusal(tree, c.path), c.refusal) << c.what;
  }
}

// A program to run must be there, and a script's interpreter is judged as the script is.
TEST(ComponentTrust, AProgramToRunIsThereAndSoIsATrustedInterpreter) {
  const struct {
    const char* what;
    std::function<void(OwnedTree&)> change;
    std::string refusal;
  } cases[] = {
      {"a program of its own",
       [](OwnedTree& t) {
         t.lay("/usr/sbin/tool",
               "\x7f"
               "ELF",
               0755);
       },
       ""},
      {"a script with root's interpreter",
       [](OwnedTree& t) {
         t.lay("/usr/sbin/tool", "#!/usr/bin/perl -w\nprint 1;\n", 0755);
         t.lay("/usr/bin/perl",
               "\x7f"
               "ELF",
               0755);
       },
       ""},
      {"a script whose interpreter others may change",
       [](OwnedTree& t) {
         t.lay("/usr/sbin/tool", "#! /usr/bin/perl\n", 0755);
         t.lay("/usr/bin/perl",
               "\x7f"
               "ELF",
               0757);
       },
       "its interpreter: /usr/bin/perl is writable by group or others (mode 0757)"},
      {"a script whose interpreter is missing",
       [](OwnedTree& t) { t.lay("/usr/sbin/tool", "#!/usr/bin/perl\n", 0755); },
       "its interpreter: /usr/bin/perl is missing"},
      {"no program", [](OwnedTree&) {}, "/usr/sbin/tool is missing"},
  };
  for (const auto& c : cases) {
    OwnedTree tree;
    c.change(tree);
    EXPECT_EQ(kivo::programRefusal(tree, "/usr/sbin/tool"), c.refusal) << c.what;
  }
}

TEST(SambaInfo, FindsLibrariesByNameThenNewestVersion) {
  ScratchDir dir;
  EXPECT_EQ(kivo::SambaInfo::findLib(dir.path(), "libvelapi"), "");
  std::ofstream(dir / "libvelapi.so.2") << "";
  std::ofstream(dir / "libvelapi.so.10") << "";
  std::ofstream(dir / "libvelapi_extra.so") << "";
  EXPECT_EQ(kivo::SambaInfo::findLib(dir.path(), "libvelapi"), dir / "libvelapi.so.10");
  std::ofstream(dir / "libvelapi.so") << "";
  EXPECT_EQ(kivo::SambaInfo::findLib(dir.path(), "libvelapi"), dir / "libvelapi.so");
  EXPECT_EQ(kivo::SambaInfo::findLib(dir / "missing", "qrx"), "");
}

}  // namespace
