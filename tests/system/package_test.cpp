// The manual page, the bash completion and the Debian package as an administrator meets them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>

#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"

namespace {

using namespace tessary_test;

struct HostResult {
  int status;
  std::string output;  // standard output and error together
};

// A read-only command on the machine itself (the linters, cpack into a private directory).
HostResult onHost(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  HostResult result{-1, ""};
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe.release());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string MANUAL_PAGE = std::string(TESSARY_SOURCE_DIR) + "/man/tessary.8";
const std::string COMPLETION = std::string(TESSARY_SOURCE_DIR) + "/completion/tessary";

TEST(ManualPage, RendersWithoutWarnings) {
  const HostResult mandoc = onHost("mandoc -T lint " + MANUAL_PAGE);
  EXPECT_EQ(mandoc.status, 0) << mandoc.output;
  EXPECT_EQ(mandoc.output, "");
  const HostResult groff = onHost("groff -ww -z -man " + MANUAL_PAGE);
  EXPECT_EQ(groff.status, 0) << groff.output;
  EXPECT_EQ(groff.output, "");
  // Every result code that the program can end with is explained.
  const HostResult page = onHost("MANWIDTH=100 man -l " + MANUAL_PAGE);
  for (int code : {0,   6,   7,   9,   13,  40,  156, 157, 158, 159, 160, 161, 162, 163, 164, 165,
                   166, 167, 168, 169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180})
    EXPECT_TRUE(containsText(page.output, "\n       " + std::to_string(code) + " ")) << "exit code " << code;
}

// What bash offers after the words typed so far (the last one being completed).
std::string completions(const std::string& words) {
  const HostResult r = onHost("bash -c \"source " + COMPLETION + "; COMP_WORDS=(tessary " + words +
                              "); COMP_CWORD=\\${#COMP_WORDS[@]}; COMP_CWORD=\\$((COMP_CWORD-1)); _tessary; "
                              "printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"\" | LC_ALL=C sort");
  return r.output;
}

TEST(Completion, OffersEveryOptionAndPathsForArguments) {
  const std::string longOptions =
      "--basepath\n--configure\n--domain\n--existing\n--export\n--force\n--gidfile\n--help\n--host\n--info\n"
      "--old\n--password\n--restore\n--supported\n--tdbfile\n--uidfile\n--verbose\n--version\n";
  EXPECT_EQ(completions("--"), longOptions);
  EXPECT_EQ(completions("-V -"),
            longOptions + "-D\n-E\n-H\n-V\n-b\n-c\n-e\n-f\n-g\n-h\n-i\n-o\n-p\n-r\n-s\n-t\n-u\n-v\n");
  const std::string source = TESSARY_SOURCE_DIR;
  EXPECT_EQ(completions("-b " + source + "/sup"), source + "/support\n");
  EXPECT_EQ(completions("--uidfile " + source + "/READ"), source + "/README.md\n");
}

TEST(Package, InstallsRunsAndRemovesCleanly) {
#ifdef TESSARY_SANITIZED
  GTEST_SKIP() << "packages are built from the plain build";
#endif
  char directory[] = "/tmp/tessary-package-XXXXXX";
  ASSERT_NE(::mkdtemp(directory), nullptr);
  const std::string out = directory;
  const HostResult built =
      onHost("cpack -G DEB -B " + out + " --config " + std::string(TESSARY_BINARY_DIR) + "/CPackConfig.cmake");
  ASSERT_EQ(built.status, 0) << built.output;
  const std::string deb = out + "/tessary_4.4.3_amd64.deb";
  const HostResult control = onHost("dpkg-deb -f " + deb + " Depends");
  EXPECT_TRUE(containsText(control.output, "libtdb1")) << control.output;
  EXPECT_TRUE(containsText(control.output, "libkrb5-3")) << control.output;
  const HostResult lint = onHost("lintian --no-tag-display-limit " + deb + " | grep -E '^[EW]:'");
  EXPECT_EQ(lint.output, "") << lint.output;

  Sandbox sandbox;
  const RunResult installed = sandbox.run({"/usr/bin/dpkg", "-i", deb});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  const RunResult version = sandbox.run({"/usr/sbin/tessary", "-v"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "\ntessary (Quorix-idmap 4.4.3-464)\n\n");
  EXPECT_TRUE(sandbox.exists("/usr/share/man/man8/tessary.8.gz"));
  EXPECT_TRUE(sandbox.exists("/usr/share/bash-completion/completions/tessary"));

  const RunResult removed = sandbox.run({"/usr/bin/dpkg", "-r", "tessary"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_FALSE(sandbox.exists("/usr/sbin/tessary"));
  EXPECT_FALSE(sandbox.exists("/usr/share/man/man8/tessary.8.gz"));
  EXPECT_NE(sandbox.run({"/usr/bin/dpkg", "-s", "tessary"}).exitCode, 0);
  onHost("rm -rf " + out);
}

}  // namespace
