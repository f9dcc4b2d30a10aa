#include "support/sid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "support/agent.h"

namespace {

TEST(Sid, TextAndBinaryFormsRoundTrip) {
  const char* const texts[] = {
      "S-1-5-21-1004336348-1177238915-682003330-1105", "S-1-5-32-544", "S-1-1-0", "S-1-5", "S-1-0x123456789ABC-7",
      "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"};
  for (const char* text : texts) {
    const kivo::SID sid(text);
    EXPECT_EQ(sid.toMSString(), text);
    const std::vector<unsigned char> bytes = sid.binary();
    EXPECT_EQ(bytes.size(), 8 + 4 * sid.subAuthorities().size()) << text;
    EXPECT_EQ(kivo::SID::fromBinary(bytes.data(), bytes.size()), sid) << text;
  }
  const std::vector<unsigned char> expected = {1, 4, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(kivo::SID("S-1-5-21-1-2-3").binary(), expected);
}

TEST(Sid, MalformedTextsAreRefusedCleanly) {
  const char* const texts[] = {"",           "S",
                               "S-1",        "s-1-5-21",
                               "S-1-5-",     "S--5-21",
                               "S-1-5-21-x", "S-1-5-21-4294967296",
                               "S-256-5",    "S-1-281474976710656",
                               "S-1-5- 21",  "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",
                               "X-1-5",      "S-1-5-21-+1"};
  for (const char* text : texts) EXPECT_THROW(kivo::SID{text}, kivo::InvalidSidException) << "'" << text << "'";
  const unsigned char tooMany[8] = {1, 16, 0, 0, 0, 0, 0, 5};
  EXPECT_THROW(kivo::SID::fromBinary(tooMany, sizeof tooMany), kivo::InvalidSidException);
  const unsigned char shortForm[10] = {1, 1, 0, 0, 0, 0, 0, 5, 21, 0};
  EXPECT_THROW(kivo::SID::fromBinary(shortForm, sizeof shortForm), kivo::InvalidSidException);
}

TEST(Sid, NullSidAndRelativeIdReplacement) {
  kivo::SID null;
  EXPECT_TRUE(null.isNull());
  EXPECT_EQ(null.toMSString(), "");
  EXPECT_TRUE(null.binary().empty());
  EXPECT_THROW(null.setObjectRid(513), kivo::InvalidSidException);

  kivo::SID user("S-1-5-21-1-2-3-1104");
  user.setObjectRid(kivo::WELL_KNOWN_RID::DOMAIN_USERS);
  EXPECT_EQ(user.toMSString(), "S-1-5-21-1-2-3-513");
}

TEST(Dn, DomainRootFromDnsName) {
  EXPECT_EQ(kivo::DN::dnFromDomain("example.com"), "DC=example,DC=com");
  EXPECT_EQ(kivo::DN::dnFromDomain("EXAMPLE.COM"), "DC=EXAMPLE,DC=COM");
  EXPECT_EQ(kivo::DN::dnFromDomain("corp.example.com."), "DC=corp,DC=example,DC=com");
  EXPECT_EQ(kivo::DN::dnFromDomain(""), "");
}

TEST(Random, PasswordsArePrintableAndDiffer) {
  const kivo::Shredder first = kivo::Random::newPassword();
  const kivo::Shredder second = kivo::Random::newPassword();
  EXPECT_EQ(first.size(), kivo::Random::PASSWORD_LENGTH);
  EXPECT_EQ(std::strlen(first.c_str()), first.size());
  EXPECT_NE(std::string(first.c_str()), std::string(second.c_str()));
  for (std::size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(first.c_str()[i])));
}

}  // namespace
