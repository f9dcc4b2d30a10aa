// Values from outside: what each destination allows, their printable form, and what a run takes
// over from its caller (descriptors, SIGPIPE, environment).
#include "support/outside_values.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/console.h"

namespace {

using kivo::ValueUse;

TEST(Printable, EscapesWhatCouldActOnATerminalOrSplitARecord) {
  const struct {
    std::string in;
    std::string out;
    std::string outKeepingLineEnds;
  } cases[] = {
      {"EXAMPLE", "EXAMPLE", "EXAMPLE"},
      {"a\nb", "a\\nb", "a\nb"},
      {"a\r\nb", "a\\r\\nb", "a\\r\nb"},
      {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"\x1b[2Jcleared", "\\x1B[2Jcleared", "\\x1B[2Jcleared"},
      {"del\x7f", "del\\x7F", "del\\x7F"},
      {"tab\tstays", "tab\tstays", "tab\tstays"},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},     // UTF-8 stays
      {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},  // so does a three-byte one
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\xC2\\x9B31m", "c1 \\xC2\\x9B31m"},  // CSI as a C1 control
      {"bad \xff\xfe", "bad \\xFF\\xFE", "bad \\xFF\\xFE"},
      {"cut \xe2\x82", "cut \\xE2\\x82", "cut \\xE2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xC0\\xAF", "overlong \\xC0\\xAF"},
      {"EXAMPLE\\user", "EXAMPLE\\user", "EXAMPLE\\user"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivo::printable(c.in), c.out) << c.in;
    EXPECT_EQ(kivo::printable(c.in, true), c.outKeepingLineEnds) << c.in;
    // Printing twice changes nothing more.
    EXPECT_EQ(kivo::printable(kivo::printable(c.in)), c.out) << c.in;
  }
}

// Each destination against the values the agent could relay: a line end, a zero byte, a section
// start, a substitution, and a value longer than anything it may hold.
TEST(ValueRefusal, EachDestinationRefusesWhatItCannotHold) {
  const std::string longName(300, 'a');
  const struct {
    const char* what;
    std::string value;
    bool message, dnsName, netbiosName;  // accepted as
  } cases[] = {
      {"a plain name", "EXAMPLE", true, true, true},
      {"a DNS name", "filesrv.example.com", true, true, false},
      {"a line end", "EXAMPLE\n[evil]", false, false, false},
      {"a carriage return", "EXAMPLE\r", false, false, false},
      {"a zero byte", std::string("EXA\0MPLE", 8), false, false, false},
      {"a section start", "[evil]", true, false, false},
      {"a substitution", "EX%Uample", true, false, false},
      {"a continued line", "EXAMPLE\\", true, false, false},
      {"a blank", "EX AMPLE", true, false, false},
      {"an LDAP filter end", "FILE)(cn=*", true, false, false},
      {"300 characters", longName, true, false, false},
      {"16 characters", std::string(16, 'A'), true, true, false},
      {"15 characters", std::string(15, 'A'), true, true, true},
      {"an empty label", "example..com", true, false, true},
      {"a label of 64", std::string(64, 'a') + ".com", true, false, false},
      {"empty", "", true, false, false},
      {"a dot", ".", true, false, false},
      {"two dots", "..", true, false, false},
      {"dots within", "EX.AMPLE..", true, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivo::valueRefusal(ValueUse::Message, c.value).empty(), c.message) << c.what;
    EXPECT_EQ(kivo::valueRefusal(ValueUse::DnsName, c.value).empty(), c.dnsName) << c.what;
    EXPECT_EQ(kivo::valueRefusal(ValueUse::NetbiosName, c.value).empty(), c.netbiosName) << c.what;
  }
  EXPECT_EQ(kivo::valueRefusal(ValueUse::NetbiosName, "EXAMPLE\n"), "it holds a control character (byte 0x0A)");
  EXPECT_EQ(kivo::valueRefusal(ValueUse::NetbiosName, "EX%U"), "it holds \"%\", which a NetBIOS name cannot hold here");
  EXPECT_EQ(kivo::valueRefusal(ValueUse::NetbiosName, ".."), "it is only dots, which a path reads as a directory");
  EXPECT_EQ(kivo::valueRefusal(ValueUse::DnsName, longName), "it is 300 bytes long, more than a DNS name's 253");
}

// What descriptor fd names, as the kernel says.
std::string describeFd(int fd) {
  char target[256] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "closed";
}

// In a child: closed standard descriptors come back on /dev/null before anything else is opened,
// the caller's Kerberos and resolver settings are gone, others stay, and a pipe without a reader
// is an error to write to, not a signal.
TEST(PrepareProcess, OpensClosedDescriptorsIgnoresSigpipeAndDropsCallerSettings) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("KRB5_CONFIG", "/home/alice/krb5.conf", 1);
    ::setenv("KRB5_TRACE", "/home/alice/trace", 1);
    ::setenv("KRB5CCNAME", "FILE:/tmp/cc", 1);
    ::setenv("TDB_NO_FSYNC", "1", 1);
    ::setenv("HOSTALIASES", "/home/alice/hosts", 1);
    ::setenv("TESSARY_KEPT", "yes", 1);
    ::close(0);
    ::close(1);
    ::close(2);
    kivo::prepareProcess();
    int failures = 0;
    for (int fd = 0; fd <= 2; ++fd)
      if (describeFd(fd) != "/dev/null") failures |= 1;
    for (const char* name : {"KRB5_CONFIG", "KRB5_TRACE", "KRB5CCNAME", "TDB_NO_FSYNC", "HOSTALIASES"})
      if (std::getenv(name) != nullptr) failures |= 2;
    if (std::getenv("TESSARY_KEPT") == nullptr) failures |= 4;
    int ends[2];
    if (::pipe(ends) != 0) ::_exit(64);
    ::close(ends[0]);
    if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) failures |= 8;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  const int failures = WEXITSTATUS(status);
  EXPECT_EQ(failures & 1, 0) << "a standard descriptor is not /dev/null";
  EXPECT_EQ(failures & 2, 0) << "a caller's setting is still there";
  EXPECT_EQ(failures & 4, 0) << "another setting was removed";
  EXPECT_EQ(failures & 8, 0) << "writing to a pipe without a reader did not fail with EPIPE";
}

}  // namespace
