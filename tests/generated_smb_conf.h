#pragma once
// The smb.conf a run writes for the sample host FILESRV in EXAMPLE.COM, as the unit and the
// system tests expect it: tests/data/generated-smb.conf, read in its three parts.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tessary_test {

/// The parts of the generated smb.conf, each ending with its blank line.
struct GeneratedSmbConf {
  std::string block;       // the header comment and the [global] section
  std::string homesShare;  // the [homes] share
  std::string testShare;   // the [samba-test] share
};

/// tests/data/generated-smb.conf in its parts, with realm in place of the file's EXAMPLE.COM.
inline GeneratedSmbConf generatedSmbConf(const std::string& realm = "EXAMPLE.COM") {
  const std::string path = std::string(TESSARY_TEST_DATA_DIR) + "/generated-smb.conf";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();

  const std::size_t homes = text.find("\n[homes]\n");
  const std::size_t testShare = text.find("\n[samba-test]\n");
  const std::string realmLine = "\n    realm = EXAMPLE.COM\n";
  const std::size_t realmAt = text.find(realmLine);
  if (homes == std::string::npos || testShare == std::string::npos || testShare < homes || realmAt > homes)
    throw std::runtime_error(path + " is not a generated smb.conf");

  GeneratedSmbConf parts;
  parts.block = text.substr(0, homes + 1);
  parts.block.replace(realmAt, realmLine.size(), "\n    realm = " + realm + "\n");
  parts.homesShare = text.substr(homes + 1, testShare - homes);
  parts.testShare = text.substr(testShare + 1);
  return parts;
}

}  // namespace tessary_test
