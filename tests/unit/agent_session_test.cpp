// The session against a scripted fake agent: every misbehaviour ends in a clean exception.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "setup/idexport/object_lookups.h"
#include "support/agent.h"
#include "tests/unit/scratch_dir.h"

namespace {

using tessary_test::ScratchDir;

// Accepts one client, reads its first request and answers with whatever reply() writes.
class FakeAgent {
 public:
  FakeAgent(const std::string& path, std::function<void(int)> reply) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("fake agent cannot listen");
    thread_ = std::thread([this, reply] {
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::uint32_t length = 0;
      if (::recv(client, &length, 4, MSG_WAITALL) == 4) {
        request_.resize(ntohl(length));
        ::recv(client, &request_[0], request_.size(), MSG_WAITALL);
        reply(client);
      }
      ::close(client);
    });
  }
  ~FakeAgent() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  const std::string& request() const { return request_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::string request_;
};

void sendFrame(int fd, const std::string& body, std::uint32_t declared) {
  const std::uint32_t length = htonl(declared);
  ::send(fd, &length, 4, MSG_NOSIGNAL);
  ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
}

std::function<void(int)> answer(const std::string& body) {
  return [body](int fd) { sendFrame(fd, body, static_cast<std::uint32_t>(body.size())); };
}

TEST(AgentSession, WellFormedRepliesAreRead) {
  ScratchDir dir;
  FakeAgent agent(dir / "daemon", answer(R"({"ok":true,"result":{"kind":1,"name":"EXAMPLE/staff",)"
                                         R"("sid":"S-1-5-21-1-2-3-1108","members":["jdoe","asmith"]}})"));
  kivo::LocalRpcSession session(dir / "daemon", false, false);
  const auto object = session.getObject(kivo::SID("S-1-5-21-1-2-3-1108"), 0);
  ASSERT_EQ(object->kind(), kivo::KivoObj::GROUP);
  const auto group = boost::dynamic_pointer_cast<kivo::Group>(object);
  ASSERT_TRUE(group);
  EXPECT_EQ(group->name(), "EXAMPLE/staff");
  EXPECT_EQ(group->members(), (std::vector<std::string>{"jdoe", "asmith"}));
  EXPECT_NE(agent.request().find(R"("op":"getObject")"), std::string::npos) << agent.request();
}

TEST(AgentSession, RefusalCarriesTheAgentsReason) {
  ScratchDir dir;
  FakeAgent agent(dir / "daemon", answer(R"({"ok":false,"error":"permission denied: caller is not root"})"));
  kivo::LocalRpcSession session(dir / "daemon", false, false);
  try {
    session.getNtlmDomain("EXAMPLE.COM");
    FAIL() << "no exception";
  } catch (const kivo::AgentException& e) {
    EXPECT_STREQ(e.what(), "permission denied: caller is not root");
  }
}

TEST(AgentSession, RefusedPasswordIsAResultCode) {
  ScratchDir dir;
  FakeAgent agent(dir / "daemon", answer(R"({"ok":false,"error":"the machine password is empty"})"));
  kivo::LocalRpcSession session(dir / "daemon", false, false);
  EXPECT_EQ(session.setMachinePassword(kivo::Random::newPassword()), EACCES);
  EXPECT_NE(agent.request().find(R"("op":"setMachinePassword")"), std::string::npos);
}

// A malformed reply in a complete frame leaves the session usable; a broken frame or a closed
// connection closes it, since what follows could be read out of step.
TEST(AgentSession, BrokenExchangesRaiseIOExceptionWithoutHanging) {
  struct Case {
    const char* name;
    std::function<void(int)> reply;
    bool connectionLost;
  };
  const Case cases[] = {
      {"garbage", answer("this is not json"), false},
      {"not an object", answer("[1,2,3]"), false},
      {"missing ok", answer(R"({"result":{}})"), false},
      {"wrong types", answer(R"({"ok":true,"result":{"kind":"user","name":1,"sid":"S-1-5"}})"), false},
      {"negative gid", answer(R"({"ok":true,"result":{"kind":0,"name":"u","sid":"S-1-5-21-1","gid":-1}})"), false},
      {"bad sid", answer(R"({"ok":true,"result":{"kind":0,"name":"u","sid":"S-1-5-x","gid":1}})"), false},
      {"sid with 16 sub-authorities",
       answer(R"({"ok":true,"result":{"kind":0,"name":"u","sid":"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16",)"
              R"("gid":1}})"),
       false},
      {"unknown kind", answer(R"({"ok":true,"result":{"kind":7,"name":"u","sid":"S-1-5-21-1"}})"), false},
      {"truncated frame", [](int fd) { sendFrame(fd, R"({"ok":tr)", 40); }, true},
      {"empty frame", [](int fd) { sendFrame(fd, "", 0); }, true},
      {"huge frame", [](int fd) { sendFrame(fd, "{", 0x7fffffff); }, true},
      {"closed without reply", [](int) {}, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    FakeAgent agent(dir / "daemon", c.reply);
    kivo::LocalRpcSession session(dir / "daemon", false, false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(session.getObject(kivo::SID("S-1-5-21-1-2-3-1104"), 0), kivo::IOException) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(session.connected(), !c.connectionLost) << c.name;
    if (!c.connectionLost) continue;
    try {
      session.getObject(kivo::SID("S-1-5-21-1-2-3-1104"), 0);
      ADD_FAILURE() << c.name << ": a request went out on a lost connection";
    } catch (const kivo::IOException& e) {
      EXPECT_STREQ(e.what(), "The connection to the agent was lost earlier in this run") << c.name;
    }
  }
}

// An agent that begins a reply and sends nothing more, its connection still open, has stopped
// answering: said so, with its socket, once the reply has paused for MID_REPLY_TIMEOUT.
TEST(AgentSession, AnAgentThatStopsInTheMiddleOfAReplyIsNamed) {
  ScratchDir dir;
  FakeAgent agent(dir / "daemon", [](int fd) {
    sendFrame(fd, R"({"ok":true,"res)", 200);
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, 30000);  // until the client gives up and closes
  });
  kivo::LocalRpcSession session(dir / "daemon", false, false);
  const auto start = std::chrono::steady_clock::now();
  try {
    session.getNtlmDomain("example.com");
    ADD_FAILURE() << "a reply cut short was taken";
  } catch (const kivo::AgentStoppedAnswering& e) {
    EXPECT_EQ(std::string(e.what()), "The agent at " + (dir / "daemon") +
                                         " stopped answering in the middle of a reply (nothing more of it for 10 s)");
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kivo::LocalRpcSession::MID_REPLY_TIMEOUT);
  EXPECT_LT(took, kivo::LocalRpcSession::MID_REPLY_TIMEOUT + std::chrono::seconds(5));
  EXPECT_FALSE(session.connected());
}

TEST(AgentSession, MissingOrRefusingSocketIsAnIOException) {
  ScratchDir dir;
  EXPECT_THROW(kivo::LocalRpcSession(dir / "daemon", false, false), kivo::IOException);
  // A socket file with nobody listening.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir / "stale").c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_THROW(kivo::LocalRpcSession(dir / "stale", false, false), kivo::IOException);
}

// The body of the next request frame on fd; empty when the client has left.
std::string readRequest(int fd) {
  std::uint32_t length = 0;
  if (::recv(fd, &length, 4, MSG_WAITALL) != 4) return "";
  std::string body(ntohl(length), '\0');
  if (::recv(fd, &body[0], body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return "";
  return body;
}

std::string userReply(int rid) {
  return R"({"ok":true,"result":{"kind":0,"name":"u)" + std::to_string(rid) + R"(","sid":"S-1-5-21-1-2-3-)" +
         std::to_string(rid) + R"(","gid":513}})";
}

const std::string REFUSED = R"({"ok":false,"error":"cannot resolve SID"})";

// Lookups sent together and answered as a scripted agent answers them: each reply is matched to
// its own request, a refusal costs only its lookup, and replies that are out of step or missing
// lose the session (which stops an export with code 182).
TEST(AgentSession, LookupsInFlightAreAnsweredInTheOrderSent) {
  struct Case {
    const char* what;
    std::vector<std::string> replies;   // after all requests are read; then the agent closes
    bool askBetween;                    // a getNtlmDomain request after the lookups, before they are taken
    std::vector<std::string> outcomes;  // per lookup: the user's name, "refused" or "lost"
  };
  const Case cases[] = {
      {"in order", {userReply(1), userReply(2), userReply(3), userReply(4)}, false, {"u1", "u2", "u3", "u4"}},
      {"a refusal in the middle",
       {userReply(1), REFUSED, userReply(3), userReply(4)},
       false,
       {"u1", "refused", "u3", "u4"}},
      {"two replies swapped",
       {userReply(2), userReply(1), userReply(3), userReply(4)},
       false,
       {"lost", "lost", "lost", "lost"}},
      {"the agent leaves after two replies", {userReply(1), userReply(2)}, false, {"u1", "u2", "lost", "lost"}},
      {"another request in between",
       {userReply(1), userReply(2), userReply(3), userReply(4), R"({"ok":true,"result":{"name":"EXAMPLE"}})"},
       true,
       {"u1", "u2", "u3", "u4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    FakeAgent agent(dir / "daemon", [&c](int fd) {
      for (std::size_t i = 1; i < 4 + (c.askBetween ? 1 : 0); ++i) readRequest(fd);
      for (const std::string& reply : c.replies) sendFrame(fd, reply, static_cast<std::uint32_t>(reply.size()));
    });
    kivo::LocalRpcSession session(dir / "daemon", false, false);
    session.sendGetObjects({kivo::SID("S-1-5-21-1-2-3-1"), kivo::SID("S-1-5-21-1-2-3-2"), kivo::SID("S-1-5-21-1-2-3-3"),
                            kivo::SID("S-1-5-21-1-2-3-4")},
                           0);
    EXPECT_EQ(session.lookupsInFlight(), 4U);
    if (c.askBetween) {
      EXPECT_EQ(session.getNtlmDomain("EXAMPLE.COM"), "EXAMPLE");
    }
    for (const std::string& expected : c.outcomes) {
      std::string outcome;
      try {
        outcome = session.takeObject()->name();
      } catch (const kivo::AgentException&) {
        outcome = "refused";
      } catch (const kivo::IOException&) {
        outcome = session.connected() ? "malformed" : "lost";
      }
      EXPECT_EQ(outcome, expected);
    }
  }
}

// A user named by its SID, as the reply to a lookup of sid.
std::string userNamedBy(const std::string& sid) {
  return nlohmann::json{{"ok", true}, {"result", {{"kind", 0}, {"name", sid}, {"sid", sid}, {"gid", 513}}}}.dump();
}

// An agent that answers every getObject request with a user named by the SID asked for, and
// lists the SIDs asked for after the first, which FakeAgent has read already and which asked
// for first.
std::function<void(int)> echoAgent(std::vector<std::string>& asked, const std::string& first) {
  return [&asked, first](int fd) {
    std::string reply = userNamedBy(first);
    sendFrame(fd, reply, static_cast<std::uint32_t>(reply.size()));
    for (std::string body = readRequest(fd); !body.empty(); body = readRequest(fd)) {
      asked.push_back(nlohmann::json::parse(body)["args"]["sid"].get<std::string>());
      reply = userNamedBy(asked.back());
      sendFrame(fd, reply, static_cast<std::uint32_t>(reply.size()));
    }
  };
}

// Over several windows, with entries that have no lookup and entries the export passes by
// without taking theirs: each entry gets its own object, and the agent is asked for every
// entry with a lookup exactly once, in entry order.
TEST(ObjectLookups, EachEntryGetsItsOwnObjectAcrossWindows) {
  constexpr std::size_t ENTRIES = 5 * idexport::ObjectLookups::WINDOW + 3;
  auto sidOf = [](std::size_t i) -> std::optional<kivo::SID> {
    if (i % 7 == 3) return std::nullopt;
    return kivo::SID("S-1-5-21-1-2-3-" + std::to_string(1000 + i));
  };
  std::vector<std::string> asked;
  std::vector<std::string> expected;
  ScratchDir dir;
  {
    FakeAgent agent(dir / "daemon", echoAgent(asked, sidOf(0)->toMSString()));
    kivo::LocalRpcSession session(dir / "daemon", false, false);
    idexport::ObjectLookups lookups(session, ENTRIES, sidOf);
    for (std::size_t i = 0; i < ENTRIES; ++i) {
      const std::optional<kivo::SID> sid = sidOf(i);
      if (!sid) continue;
      expected.push_back(sid->toMSString());
      if (i % 50 == 25) continue;  // passed by, its lookup already sent
      EXPECT_EQ(lookups.take(i)->name(), sid->toMSString()) << i;
    }
    EXPECT_EQ(session.lookupsInFlight(), 0U);
  }
  ASSERT_FALSE(expected.empty());
  expected.erase(expected.begin());  // the request FakeAgent read
  EXPECT_EQ(asked, expected);
}

}  // namespace
