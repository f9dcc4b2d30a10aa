#include "support/text.h"

#include <gtest/gtest.h>

#include <climits>

#include "support/exception.h"
#include "support/props.h"
#include "support/system_error.h"

namespace {

TEST(Text, ConversionsAndTrimming) {
  EXPECT_EQ(kivo::upper("Example.com-9"), "EXAMPLE.COM-9");
  EXPECT_EQ(kivo::lower("EXAMPLE.Com"), "example.com");
  EXPECT_EQ(kivo::trimWhiteSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(kivo::trimWhiteSpace(" \t "), "");
  EXPECT_EQ(kivo::itoa(0), "0");
  EXPECT_EQ(kivo::itoa(-2147483648LL), "-2147483648");
  EXPECT_EQ(kivo::itoa(255, 16), "ff");
  EXPECT_EQ(kivo::atoui("  501 users"), 501U);
  EXPECT_EQ(kivo::atoui("x1"), 0U);
  EXPECT_EQ(kivo::atoui("99999999999"), UINT_MAX);
  const unsigned char bytes[] = {0x02, 0x01, 0x00, 0x80};
  EXPECT_EQ(kivo::GetLoHi32(bytes), 0x80000102U);
}

TEST(Text, CharacterClassesAndAnswerWords) {
  for (char c : std::string(" \t\r\n\v\f")) EXPECT_TRUE(kivo::isWhiteSpace(c)) << int(c);
  EXPECT_FALSE(kivo::isWhiteSpace('x'));
  EXPECT_FALSE(kivo::isWhiteSpace('\0'));
  EXPECT_TRUE(kivo::isBlankOrTab(' '));
  EXPECT_TRUE(kivo::isBlankOrTab('\t'));
  EXPECT_FALSE(kivo::isBlankOrTab('\n'));
  EXPECT_FALSE(kivo::isBlankOrTab('_'));
  EXPECT_STREQ(kivo::yesNo(true), "yes");
  EXPECT_STREQ(kivo::yesNo(false), "no");
  EXPECT_STREQ(kivo::trueFalse(true), "true");
  EXPECT_STREQ(kivo::trueFalse(false), "false");
}

TEST(Text, VersionNumbersAreReadFromTheStart) {
  const kivo::VersionNumbers full = kivo::readVersionNumbers("3.0.28a");
  EXPECT_EQ(full.count, 3);
  EXPECT_EQ(full.major, 3);
  EXPECT_EQ(full.minor, 0);
  EXPECT_EQ(full.patch, 28);
  const kivo::VersionNumbers two = kivo::readVersionNumbers("4.17");
  EXPECT_EQ(two.count, 2);
  EXPECT_EQ(two.major, 4);
  EXPECT_EQ(two.minor, 17);
  EXPECT_EQ(two.patch, 0);
  EXPECT_EQ(kivo::readVersionNumbers("3").count, 1);
  EXPECT_EQ(kivo::readVersionNumbers("").count, 0);
  EXPECT_EQ(kivo::readVersionNumbers("Version 3.0.28a").count, 0);
  // A number an int cannot hold ends the reading: it never wraps around to a small one.
  EXPECT_EQ(kivo::readVersionNumbers("4294967299.0.1").count, 0);
  const kivo::VersionNumbers wide = kivo::readVersionNumbers("3.4294967296.1");
  EXPECT_EQ(wide.count, 1);
  EXPECT_EQ(wide.minor, 0);
}

TEST(Messages, FormattedMessagesAreCutAt511Characters) {
  const std::string longPath(2000, 'p');
  const std::string message = kivo::formatMessage("Delete file %s failed: %s", longPath.c_str(), "x");
  EXPECT_EQ(message.size(), 511U);
  EXPECT_EQ(message.compare(0, 12, "Delete file "), 0);
}

TEST(Messages, SystemErrorsCarryTextErrnoAndClassName) {
  try {
    kivo::throwSystemError("kivo", 1, ENOENT, "Cannot open directory %s", "/etc/pam.d/");
    FAIL() << "nothing thrown";
  } catch (const kivo::SystemException& e) {
    EXPECT_STREQ(e.what(), "Cannot open directory /etc/pam.d/: No such file or directory");
    EXPECT_EQ(e.rc(), ENOENT);
    EXPECT_STREQ(e.className(), "kivo::SystemException");
  }
  // A path holding format directives is printed as it is, never read as a format.
  try {
    kivo::throwNotFound("kivo", 1, EACCES, "Cannot open %s", "/tmp/%s%n");
    FAIL() << "nothing thrown";
  } catch (const kivo::NotFoundException& e) {
    EXPECT_STREQ(e.what(), "Cannot open /tmp/%s%n: Permission denied");
  }
}

TEST(Props, ParsesKeyValueLinesAndComments) {
  const auto table = kivo::Props::parse(
      "# comment: ignored\n"
      "samba.base.path: /opt/zenthra/samba\n"
      "  Samba.Version :  3.0.28a  \n"
      "no colon here\n"
      "url: ldap://dc:389\n"
      "samba.version: 3.0.25b\n"
      ": empty key\n");
  EXPECT_EQ(table.size(), 3U);
  EXPECT_EQ(table.at("samba.base.path"), "/opt/zenthra/samba");
  EXPECT_EQ(table.at("samba.version"), "3.0.25b");  // the later entry wins
  EXPECT_EQ(table.at("url"), "ldap://dc:389");      // only the first colon separates
}

}  // namespace
