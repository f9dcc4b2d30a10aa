// Every fixed path tessary reads or scans is one that the test roots hide from the machine.
#include "setup/system_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/agent.h"
#include "support/props.h"

namespace {

bool hidden(const std::string& path) {
  for (const char* entry : syspath::HOST_STATE) {
    const std::string e = entry;
    if (path == e || path.compare(0, e.size() + 1, e + "/") == 0) return true;
  }
  return false;
}

TEST(SystemPaths, EveryFixedPathTessaryReadsIsHiddenInTestRoots) {
  std::vector<std::string> read = {syspath::NSSWITCH,         syspath::PAM_CONF,     "/etc/pam.d",
                                   syspath::VELAPI_DIRECTORY, syspath::RUN_LOCK,     syspath::DEFAULT_SAMBA_BASE,
                                   kivo::AGENT_ENDPOINT,      kivo::JOIN_STATE_PATH, kivo::AGENT_CONFIG_PATH};
  for (const std::string prefix : syspath::SAMBA_PREFIXES) read.push_back((prefix == "/" ? "" : prefix) + "/sbin/smbd");
  for (const std::string& path : read) EXPECT_TRUE(hidden(path)) << path;
  EXPECT_EQ(std::string(syspath::PAM_DIRECTORY), "/etc/pam.d/");
  // What must stay: the link directories as such, only the commands laid in them are the test's.
  for (const syspath::CommandLinkPass& pass : syspath::COMMAND_LINK_PASSES) EXPECT_FALSE(hidden(pass.linkDirectory));
}

}  // namespace
