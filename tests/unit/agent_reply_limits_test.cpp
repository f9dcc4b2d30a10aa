// The limits every agent reply and the join state are held to before they are parsed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/protocol.h"

namespace {

using kivo::protocol::MAX_NESTING;
using namespace std::string_literals;

// A getNtlmDomain reply whose result holds, under "deep", arrays nested so that the whole reply
// is depth levels deep (the reply and its result are two of them).
std::string replyNested(std::size_t depth) {
  const std::size_t arrays = depth - 2;
  return R"({"ok":true,"result":{"name":"EXAMPLE","deep":)" + std::string(arrays, '[') + std::string(arrays, ']') +
         "}}";
}

TEST(AgentReplyLimits, NestingIsCountedOutsideStringsOnly) {
  const struct {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"", 0, false},
      {"1", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"[[]]", 1, true},
      {R"({"a":[{}]})", 3, false},
      {R"({"a":[{}]})", 2, true},
      {"[][][]", 1, false},
      {R"("[[[")", 0, false},
      {R"(["\"[[["])", 1, false},
      {R"(["\\"[[)", 1, true},  // the escaped backslash ends the escape, the quote the string
      {"]]]][[", 2, false},     // closers without openers do not lower the count below zero
      {"{[", 1, true},
      {"[\0[["s, 1, false},      // a NUL byte ends the text for nlohmann's reader
      {"[\"\0\",[["s, 1, true},  // but not inside a string
  };
  for (const auto& c : cases)
    EXPECT_EQ(kivo::protocol::nestedDeeperThan(c.text, c.limit), c.deeper) << c.text << " limit " << c.limit;
}

TEST(AgentReplyLimits, RepliesUpToTheLimitAreReadDeeperOnesAreMalformed) {
  const struct {
    std::size_t depth;
    bool accepted;
  } cases[] = {{3, true}, {MAX_NESTING, true}, {MAX_NESTING + 1, false}};
  for (const auto& c : cases) {
    const std::string body = replyNested(c.depth);
    try {
      const nlohmann::json result = kivo::protocol::decodeReply(body);
      EXPECT_TRUE(c.accepted) << c.depth;
      EXPECT_EQ(kivo::protocol::decodeName(result), "EXAMPLE") << c.depth;
    } catch (const kivo::IOException& e) {
      EXPECT_FALSE(c.accepted) << c.depth;
      EXPECT_EQ(std::string(e.what()), "Malformed reply from the agent: nested more than 32 levels deep") << c.depth;
    }
  }
}

TEST(AgentReplyLimits, BracketsInTextAreNotNesting) {
  const std::string name = std::string(100000, '[') + "\\\"" + std::string(100000, '{');
  const nlohmann::json result = kivo::protocol::decodeReply(R"({"ok":true,"result":{"name":")" + name + R"("}})");
  EXPECT_EQ(kivo::protocol::decodeName(result), std::string(100000, '[') + "\"" + std::string(100000, '{'));
}

TEST(AgentReplyLimits, ABodyOverTheFrameLimitIsMalformed) {
  const std::string body =
      R"({"ok":true,"result":{"name":")" + std::string(kivo::LocalRpcSession::MAX_REPLY, 'x') + R"("}})";
  EXPECT_THROW(kivo::protocol::decodeReply(body), kivo::IOException);
}

TEST(AgentReplyLimits, JoinStateIsHeldToTheSameNesting) {
  EXPECT_EQ(kivo::settingFromJoinState(R"({"domain":"example.com","extra":[[[]]]})", "domain"), "example.com");
  const std::string deep =
      R"({"domain":"example.com","extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(kivo::settingFromJoinState(deep, "domain"), kivo::IOException);
}

}  // namespace
