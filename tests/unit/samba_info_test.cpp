#include "support/samba_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/smb_conf_reader.h"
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
      "   netbios_name = FILESRV\n"
      "   # realm = COMMENTED.EXAMPLE\n"
      "   workgroup = EXA\\\n"
      "MPLE\n"
      "   TemplateHomedir = /home/%D/%U\n"
      "   this line has no equals sign\n"
      "   template shell = /bin/sh\n"
      "   template shell = /bin/bash\r\n"
      "[globals]\n"
      "   server string = = tricky\n";
  const auto global = kivo::readSmbConfSection(conf, "global");
  EXPECT_EQ(global.at("realm"), "EXAMPLE.COM");
  EXPECT_EQ(global.at("netbiosname"), "FILESRV");
  EXPECT_EQ(global.at("workgroup"), "EXAMPLE");
  EXPECT_EQ(global.at("templatehomedir"), "/home/%D/%U");
  EXPECT_EQ(global.at("templateshell"), "/bin/bash");
  EXPECT_EQ(global.at("serverstring"), "= tricky");
  EXPECT_EQ(kivo::readSmbConfSection(conf, "homes").at("realm"), "WRONG.EXAMPLE");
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

TEST(SambaInfo, AsksTheBuildForVersionAndPaths) {
  ScratchDir base;
  ::mkdir((base / "sbin").c_str(), 0755);
  ::mkdir((base / "etc").c_str(), 0755);
  std::ofstream(base / "etc/smb.conf") << "[global]\n realm = example.com\n netbios name = filesrv\n";
  {
    std::ofstream smbd(base / "sbin/smbd");
    smbd << "#!/bin/sh\n"
         << "case \"$1\" in\n"
         << "  -V) echo 'Version 3.0.28a';;\n"
         << "  -b) printf 'Paths:\\n   CONFIGFILE: " << base / "etc/smb.conf"
         << "\\n   LOCKDIR: /var/lock/samba\\n';;\n"
         << "esac\n";
  }
  ::chmod((base / "sbin/smbd").c_str(), 0755);
  kivo::SambaInfo info(base.path());
  info.populate("");
  EXPECT_EQ(info.version, "3.0.28a");
  EXPECT_EQ(info.smbConfPath, base / "etc/smb.conf");
  EXPECT_EQ(info.lockDir, "/var/lock/samba");
  EXPECT_EQ(info.libDir, base / "lib");  // not reported: the prefix layout fills it in
  EXPECT_EQ(info.realm, "example.com");
  EXPECT_EQ(info.netbiosName, "filesrv");

  kivo::SambaInterop interop;
  EXPECT_EQ(interop.findSmbD(base / "none"), 0);
  EXPECT_EQ(interop.findSmbD(base.path()), 2);
  EXPECT_EQ(interop.sambaInfo.version, "3.0.28a");
  ::symlink("smbd", (base / "sbin/smbd.link").c_str());
  ::mkdir((base / "linked").c_str(), 0755);
  ::symlink((base / "sbin").c_str(), (base / "linked/sbin").c_str());
  EXPECT_EQ(interop.findSmbD(base / "linked"), 2);  // sbin itself may be a link; smbd is a file

  interop.init("EXAMPLE.COM", "FILESRV", base.path());
  EXPECT_TRUE(interop.sambaVersionSupported);
  EXPECT_TRUE(interop.sameRealm);
  EXPECT_TRUE(interop.sharesMachineAccount);
  interop.init("OTHER.COM", "OTHERHOST", base.path());
  EXPECT_FALSE(interop.sameRealm);
  EXPECT_FALSE(interop.sharesMachineAccount);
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
