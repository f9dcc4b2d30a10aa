// Runs the stand-in agent binary on private paths and talks the agent protocol
// to it over raw sockets.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/scratch_dir.h"

namespace {

using nlohmann::json;
using tessary_test::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::string kDomainSid = "S-1-5-21-1004336348-1177238915-682003330";
const std::string kRoot = "DC=example,DC=com";
const std::string kUsers = "CN=Users,DC=example,DC=com";

std::string sid(int rid) { return kDomainSid + "-" + std::to_string(rid); }
std::string user(const std::string& cn) { return "CN=" + cn + "," + kUsers; }

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + body;
}

// A raw protocol client; failures throw, so it also serves in a forked child.
class Client {
 public:
  explicit Client(const std::string& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot connect to " + socketPath + ": " + std::strerror(errno));
    }
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void sendRaw(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("send failed");
    }
  }

  // The next reply frame, or nullopt when the agent closed the connection.
  std::optional<json> readReply() {
    unsigned char header[4];
    if (!readFull(header, 4)) return std::nullopt;
    std::uint32_t n = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 | std::uint32_t{header[2]} << 8 |
                      std::uint32_t{header[3]};
    std::string body(n, '\0');
    if (!readFull(body.data(), n)) throw std::runtime_error("reply cut short");
    return json::parse(body);
  }

  json call(const std::string& op, const json& args) {
    sendRaw(frame(json{{"op", op}, {"args", args}}.dump()));
    auto reply = readReply();
    if (!reply) throw std::runtime_error("the agent closed the connection instead of answering " + op);
    return *reply;
  }

 private:
  bool readFull(void* buffer, std::size_t size) {
    auto* at = static_cast<char*>(buffer);
    while (size > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("no reply within 5 s");
      ssize_t n = ::recv(fd_, at, size, 0);
      if (n == 0) return false;
      if (n < 0) throw std::runtime_error("recv failed");
      at += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
};

json ok(const json& result) { return json{{"ok", true}, {"result", result}}; }
json refused(const std::string& reason) { return json{{"ok", false}, {"error", reason}}; }

json searchArgs(const std::string& filter, const std::string& base, int scope, int limit,
                const std::vector<std::string>& attributes) {
  return json{{"domain", "example.com"}, {"filter", filter}, {"base", base}, {"attributes", attributes},
              {"scope", scope},          {"limit", limit},   {"flag", false}};
}

std::vector<std::string> dnsOf(const json& reply) {
  std::vector<std::string> dns;
  for (const json& object : reply.at("result").at("objects")) dns.push_back(object.at("dn").get<std::string>());
  return dns;
}

pid_t spawn(const std::vector<std::string>& args, int stdoutFd, const std::string& stderrPath) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (stdoutFd >= 0) ::dup2(stdoutFd, 1);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(AGENT_STANDIN_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(AGENT_STANDIN_BINARY, argv.data());
    ::_exit(127);
  }
  return pid;
}

// Exit status of a finished process, or -1 when it died of a signal or did not end in time.
int waitExit(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One running `serve`; killed outright if a test leaves it running.
class Daemon {
 public:
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts it and waits for "ready"; the time that took, or throws with its log.
  std::chrono::duration<double> start(const std::vector<std::string>& args, const std::string& logPath,
                                      std::chrono::seconds timeout = std::chrono::seconds(10)) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto started = Clock::now();
    std::vector<std::string> all{"serve"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn(all, out[1], logPath);
    ::close(out[1]);
    std::string seen;
    const auto deadline = started + timeout;
    while (seen.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      char buffer[64];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (seen != "ready\n") throw std::runtime_error("the agent did not get ready: " + readText(logPath));
    return Clock::now() - started;
  }

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  int stop(int signal) {
    ::kill(pid_, signal);
    int status = waitExit(pid_, std::chrono::seconds(10));
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

class AgentStandinTest : public ::testing::Test {
 protected:
  void startAgent(const std::string& snapshot = AGENT_STANDIN_SAMPLE) {
    agent_.start(
        {"--snapshot", snapshot, "--socket", socket_, "--state", state_, "--record", record_, "--config", config_},
        log_);
  }
  // The agent of a host joined to example.com.
  void startJoinedAgent() {
    ASSERT_EQ(runStandin({"join", "--domain", "example.com", "--ntlm-domain", "Example", "--state", state_}), 0);
    startAgent();
  }
  // The agent's configuration names a Samba installation in the scratch directory.
  void SetUp() override {
    std::ofstream(config_) << "# agent configuration\nsamba.base.path: " << samba_ << "\n";
    ::mkdir(samba_.c_str(), 0755);
    ::mkdir((samba_ + "/private").c_str(), 0700);
  }
  void TearDown() override {
    if (agent_.running()) {
      EXPECT_EQ(agent_.stop(SIGTERM), 0) << readText(log_);
    }
  }
  int runStandin(const std::vector<std::string>& args) {
    return waitExit(spawn(args, -1, log_), std::chrono::seconds(10));
  }

  // Traversable by others, so a client running as nobody reaches the socket.
  ScratchDir dir_{"agent-standin", true};
  const std::string socket_ = dir_ / "run/daemon";
  const std::string state_ = dir_ / "state/join.json";
  const std::string record_ = dir_ / "private/machine-password.log";
  const std::string log_ = dir_ / "agent.log";
  const std::string config_ = dir_ / "quorix.conf";
  const std::string samba_ = dir_ / "samba";
  Daemon agent_;
};

TEST_F(AgentStandinTest, SearchFindsTheComputerByItsAccountName) {
  startAgent();
  Client client(socket_);
  const std::vector<std::string> names{"cn",          "distinguishedName", "objectSid",  "sAMAccountName",
                                       "dNSHostName", "objectCategory",    "description"};
  const std::string computer = "CN=FILESRV,CN=Computers,DC=example,DC=com";
  json expected = ok({{"objects",
                       {{{"dn", computer},
                         {"sid", sid(1105)},
                         {"attributes",
                          {{"cn", {"FILESRV"}},
                           {"distinguishedName", {computer}},
                           {"objectSid", {sid(1105)}},
                           {"sAMAccountName", {"FILESRV$"}},
                           {"dNSHostName", {"filesrv.example.com"}},
                           {"objectCategory", {"CN=Computer,CN=Schema,CN=Configuration,DC=example,DC=com"}}}}}}}});
  EXPECT_EQ(client.call("ldapSearch", searchArgs("(samAccountName=FILESRV$)", kRoot, 2, 0, names)), expected);
}

TEST_F(AgentStandinTest, SearchHonoursFilterBaseScopeAndLimit) {
  startAgent();
  Client client(socket_);
  const std::string computer = "CN=FILESRV,CN=Computers,DC=example,DC=com";
  const std::string john = user("John Doe"), alice = user("Alice Smith"), bruce = user("Bruce Wayne");
  const std::string domainUsers = user("Domain Users"), staff = user("staff"), empty = user("empty");
  struct Case {
    std::string filter, base;
    int scope, limit;
    std::vector<std::string> dns;
  };
  const Case cases[] = {
      {"(objectClass=user)", kRoot, 2, 0, {computer, john, alice, bruce}},
      {"(&(objectClass=user)(!(objectClass=computer)))", kRoot, 2, 0, {john, alice, bruce}},
      {"(|(samaccountname=STAFF)(sAMAccountName=JDOE))", kRoot, 2, 0, {john, staff}},
      {"(sAMAccountName=*SMI*)", kRoot, 2, 0, {alice}},
      {"(cn=*e*e)", kRoot, 2, 0, {bruce}},
      {"(gidNumber=10000)", kRoot, 2, 0, {bruce, staff}},
      {"(objectSid=" + sid(1107) + ")", kRoot, 2, 0, {bruce}},
      {"(distinguishedName=cn=john doe,cn=users,dc=example,dc=com)", kRoot, 2, 0, {john}},
      {"(&(objectClass=group)(member=CN=Departed User*))", kRoot, 2, 0, {staff}},
      {"(cn=*)", "cn=users,dc=EXAMPLE,dc=com", 1, 0, {john, alice, bruce, domainUsers, staff, empty}},
      {"(objectClass=container)", kUsers, 2, 0, {kUsers}},
      {"(objectClass=*)", kRoot, 1, 0, {kUsers, "CN=Computers,DC=example,DC=com"}},
      {"(objectClass=*)", kRoot, 0, 0, {kRoot}},
      {"(objectClass=user)", kRoot, 2, 2, {computer, john}},
      {"(objectClass=user)", "DC=other,DC=com", 2, 0, {}},
  };
  for (const Case& c : cases) {
    json reply = client.call("ldapSearch", searchArgs(c.filter, c.base, c.scope, c.limit, {"cn"}));
    ASSERT_EQ(reply.at("ok"), true) << c.filter << ": " << reply;
    EXPECT_EQ(dnsOf(reply), c.dns) << c.filter << " under " << c.base << " scope " << c.scope;
  }
  // Refusals that are not protocol errors leave the connection open.
  EXPECT_EQ(client.call("ldapSearch", searchArgs("(cn=jdoe", kRoot, 2, 0, {})),
            refused("bad filter: expected ')' at offset 8"));
  EXPECT_EQ(client.call("ldapSearch", searchArgs("(cn=*)", kRoot, 3, 0, {})), refused("scope must be 0, 1 or 2"));
  EXPECT_EQ(client.call("ldapSearch", searchArgs("(cn>=a)", kRoot, 2, 0, {}))["ok"], false);
}

TEST_F(AgentStandinTest, FetchAnswersTheObjectAtADn) {
  startAgent();
  Client client(socket_);
  auto fetch = [&](const std::string& dn, const std::vector<std::string>& names) {
    return client.call("ldapFetch", {{"domain", "example.com"}, {"dn", dn}, {"attributes", names}, {"flag", false}});
  };
  EXPECT_EQ(fetch(kRoot, {"objectSid"}),
            ok({{"object", {{"dn", kRoot}, {"sid", kDomainSid}, {"attributes", {{"objectSid", {kDomainSid}}}}}}}));
  // No objectSid, so no sid; distinguishedName answered though not stored.
  const std::string computers = "CN=Computers,DC=example,DC=com";
  EXPECT_EQ(fetch("cn=computers,dc=example,dc=com", {"distinguishedName", "objectSid"}),
            ok({{"object", {{"dn", computers}, {"attributes", {{"distinguishedName", {computers}}}}}}}));
  EXPECT_EQ(fetch(user("John Doe"), {"objectCategory", "objectClass", "unixHomeDirectory"}),
            ok({{"object",
                 {{"dn", user("John Doe")},
                  {"sid", sid(1104)},
                  {"attributes",
                   {{"objectCategory", {"CN=Person,CN=Schema,CN=Configuration,DC=example,DC=com"}},
                    {"objectClass", {"top", "person", "organizationalPerson", "user"}},
                    {"unixHomeDirectory", {"/home/jdoe"}}}}}}}));
  EXPECT_EQ(fetch("CN=Nobody,DC=example,DC=com", {"cn"}), refused("no such object"));
}

TEST_F(AgentStandinTest, GetObjectResolvesUsersAndGroups) {
  startAgent();
  Client client(socket_);
  struct Case {
    std::string sid;
    json reply;
  };
  const Case cases[] = {
      {sid(1104), ok({{"kind", 0}, {"name", "jdoe"}, {"sid", sid(1104)}, {"gid", 10513}})},
      {sid(1106), ok({{"kind", 0}, {"name", "asmith"}, {"sid", sid(1106)}, {"gid", 65534}})},
      {sid(1107), ok({{"kind", 0}, {"name", "bwayne"}, {"sid", sid(1107)}, {"gid", 10000}})},
      {sid(513),
       ok({{"kind", 1}, {"name", "EXAMPLE/Domain Users"}, {"sid", sid(513)}, {"members", {"jdoe", "asmith"}}})},
      {sid(1108), ok({{"kind", 1},
                      {"name", "EXAMPLE/staff"},
                      {"sid", sid(1108)},
                      {"members", {"jdoe", user("Departed User"), "asmith"}}})},
      {sid(1109), ok({{"kind", 1}, {"name", "EXAMPLE/empty"}, {"sid", sid(1109)}, {"members", json::array()}})},
      {sid(1105), refused("cannot resolve SID " + sid(1105))},
      {kDomainSid, refused("cannot resolve SID " + kDomainSid)},
      {sid(9999), refused("cannot resolve SID " + sid(9999))},
      {"S-1-5-21-x-1104", refused("malformed SID S-1-5-21-x-1104")},
      {"S-1-5-", refused("malformed SID S-1-5-")},
      {"", refused("malformed SID ")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.call("getObject", {{"sid", c.sid}, {"flags", 0}}), c.reply) << c.sid;
  }
}

TEST_F(AgentStandinTest, NtlmDomainFollowsTheJoinState) {
  startAgent();
  Client client(socket_);
  auto ntlm = [&](const std::string& domain) { return client.call("getNtlmDomain", {{"domain", domain}}); };
  EXPECT_EQ(ntlm("EXAMPLE.COM"), refused("not joined to a domain"));

  ASSERT_EQ(runStandin({"join", "--domain", "example.com", "--host", "filesrv", "--ntlm-domain", "EXMPL", "--salt",
                        "host/filesrv.example.com@EXAMPLE.COM", "--set", "kdc=dc1.example.com", "--state", state_}),
            0)
      << readText(log_);
  EXPECT_EQ(json::parse(readText(state_)), (json{{"domain", "example.com"},
                                                 {"host", "filesrv"},
                                                 {"ntlm.domain", "EXMPL"},
                                                 {"des.salt", "host/filesrv.example.com@EXAMPLE.COM"},
                                                 {"kdc", "dc1.example.com"}}));
  EXPECT_EQ(modeOf(state_), 0644u);
  EXPECT_EQ(modeOf(dir_ / "state"), 0755u);

  EXPECT_EQ(ntlm("EXAMPLE.COM"), ok({{"name", "EXMPL"}}));
  EXPECT_EQ(ntlm("example.com"), ok({{"name", "EXMPL"}}));
  EXPECT_EQ(ntlm("other.com"), refused("not joined to domain other.com"));
  // A joined host names groups after its NTLM domain.
  EXPECT_EQ(client.call("getObject", {{"sid", sid(1109)}, {"flags", 0}})["result"]["name"], "EXMPL/empty");

  ASSERT_EQ(runStandin({"leave", "--state", state_}), 0);
  EXPECT_FALSE(exists(state_));
  EXPECT_EQ(ntlm("EXAMPLE.COM"), refused("not joined to a domain"));
}

TEST_F(AgentStandinTest, RootSetsTheMachinePasswordAndOnlyItsLengthIsRecorded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  startAgent();
  const std::string password = "Zq9-machine-Secret!";
  Client client(socket_);
  EXPECT_EQ(client.call("setMachinePassword", {{"password", password}}),
            refused("permission denied: the connection has not authenticated as root"));
  EXPECT_FALSE(exists(record_));
  EXPECT_EQ(client.call("authenticate", json::object()), ok({{"uid", 0}}));
  EXPECT_EQ(client.call("setMachinePassword", {{"password", password}}), refused("not joined to a domain"));
  ASSERT_EQ(runStandin({"join", "--domain", "example.com", "--ntlm-domain", "Example", "--state", state_}), 0);
  EXPECT_EQ(client.call("setMachinePassword", {{"password", password}}), ok({{"rc", 0}}));

  // One line: a UTC time stamp of about now, then the length, never the text.
  const std::string record = readText(record_);
  const std::string tail = " machine password set (length 19)\n";
  ASSERT_EQ(record.size(), 20 + tail.size()) << record;
  EXPECT_EQ(record.substr(20), tail);
  std::tm stamp{};
  const char* end = ::strptime(record.c_str(), "%Y-%m-%dT%H:%M:%SZ", &stamp);
  ASSERT_EQ(end, record.c_str() + 20) << record;
  EXPECT_LE(std::abs(::timegm(&stamp) - std::time(nullptr)), 60) << record;
  EXPECT_EQ(modeOf(record_), 0600u);
  EXPECT_EQ(record.find(password), std::string::npos);
  EXPECT_EQ(readText(log_).find(password), std::string::npos);
}

// What Samba reads of the machine account, as tdbdump shows one record; "" when missing.
std::string secretsValue(const std::string& database, const std::string& key) {
  const std::string out = database + ".value";
  const std::string command = "/usr/bin/tdbdump -k '" + key + "' '" + database + "' > '" + out + "' 2>/dev/null";
  return std::system(command.c_str()) == 0 ? readText(out) : "";
}

// The password goes into the secrets database of the Samba installation that the agent's
// configuration names, with the time of the change and the workstation channel type, each
// time anew; another installation's database, and records of others, stay as they are.
TEST_F(AgentStandinTest, ThePasswordIsStoredWhereTheConfiguredSambaReadsItsSecrets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string secrets = samba_ + "/private/secrets.tdb";
  ASSERT_NO_FATAL_FAILURE(startJoinedAgent());
  Client client(socket_);
  EXPECT_EQ(client.call("authenticate", json::object()), ok({{"uid", 0}}));
  for (const std::string password : {"first-Password-1", "second-Password-22"}) {
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(client.call("setMachinePassword", {{"password", password}}), ok({{"rc", 0}}));
    // Another's record, which the next change keeps.
    if (!exists(secrets + ".other")) {
      ASSERT_EQ(std::system(("/usr/bin/tdbtool " + secrets + " insert SECRETS/SID/OTHER other >/dev/null && touch " +
                             secrets + ".other")
                                .c_str()),
                0);
    }
    EXPECT_EQ(secretsValue(secrets, "SECRETS/MACHINE_PASSWORD/EXAMPLE"), password + "\\00");
    EXPECT_EQ(secretsValue(secrets, "SECRETS/MACHINE_SEC_CHANNEL_TYPE/EXAMPLE"), "\\02\\00\\00\\00");
    const std::string stamp = secretsValue(secrets, "SECRETS/MACHINE_LAST_CHANGE_TIME/EXAMPLE");
    // Four bytes, little-endian, as tdbdump escapes them: a printable byte stands for itself.
    std::string raw;
    for (std::size_t i = 0; i < stamp.size();)
      if (stamp[i] == '\\') {
        raw += static_cast<char>(std::stoi(stamp.substr(i + 1, 2), nullptr, 16));
        i += 3;
      } else {
        raw += stamp[i++];
      }
    ASSERT_EQ(raw.size(), 4U) << stamp;
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(raw[static_cast<std::size_t>(i)]);
    EXPECT_GE(value, static_cast<std::uint32_t>(before));
    EXPECT_LE(value, static_cast<std::uint32_t>(std::time(nullptr)));
  }
  EXPECT_EQ(secretsValue(secrets, "SECRETS/SID/OTHER"), "other");
  EXPECT_EQ(modeOf(secrets), 0600u);

  // Another installation, without its private directory: refused, nothing made.
  std::ofstream(config_) << "samba.base.path: " << (dir_ / "elsewhere") << "\n";
  EXPECT_EQ(client.call("setMachinePassword", {{"password", "third-Password"}}),
            refused("cannot store the machine password for Samba: Samba's private directory " +
                    (dir_ / "elsewhere/private") + " is missing"));
  EXPECT_FALSE(exists(dir_ / "elsewhere"));
  EXPECT_EQ(secretsValue(secrets, "SECRETS/MACHINE_PASSWORD/EXAMPLE"), "second-Password-22\\00");
}

// smb.conf says where the private directory is as Samba reads it, through the support library's
// reader: quotes removed, variables substituted, includes and config file followed. Where tessary
// would not take what it read, nothing is stored anywhere.
TEST_F(AgentStandinTest, TheSecretsDatabaseIsWhereSmbConfPutsItAsSambaReadsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
  const std::string smbConf = samba_ + "/lib/smb.conf";
  const std::string defaultSecrets = samba_ + "/private/secrets.tdb";
  ::mkdir((samba_ + "/lib").c_str(), 0755);
  ASSERT_NO_FATAL_FAILURE(startJoinedAgent());
  Client client(socket_);
  EXPECT_EQ(client.call("authenticate", json::object()), ok({{"uid", 0}}));
  // Files of the configuration, by name in the scratch directory; "@" stands for its path.
  const auto lay = [this, &smbConf](const std::vector<std::pair<std::string, std::string>>& files, mode_t mode) {
    for (const auto& [name, text] : files) {
      std::string content = text;
      for (std::size_t at = content.find('@'); at != std::string::npos; at = content.find('@', at))
        content.replace(at, 1, dir_.path());
      const std::string path = name == "smb.conf" ? smbConf : dir_ / name;
      std::ofstream(path, std::ios::trunc) << content;
      ::chmod(path.c_str(), name == "smb.conf" ? 0644 : mode);
    }
  };
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string privateDir;  // in the scratch directory
  } found[] = {
      {"quoted", {{"smb.conf", "[global]\n  private dir = \"@/quoted private\"\n"}}, "quoted private"},
      {"%L", {{"smb.conf", "[global]\n  netbios name = filesrv\n  private dir = @/%L\n"}}, "FILESRV"},
      {"%h", {{"smb.conf", "[global]\n  private dir = @/%h-private\n"}}, shortHost + "-private"},
      {"an include",
       {{"locations.conf", "[global]\n  private directory = @/included\n"},
        {"smb.conf", "[global]\n  private dir = @/overridden\n  include = @/locations.conf\n[data]\n  path = /srv\n"}},
       "included"},
      {"config file",
       {{"other.conf", "[global]\n  netbios name = other\n  private dir = @/%L-secrets\n"},
        {"smb.conf", "[global]\n  private dir = @/not-read\n  config file = @/other.conf\n"}},
       "OTHER-secrets"},
  };
  int n = 0;
  for (const auto& c : found) {
    SCOPED_TRACE(c.what);
    lay(c.files, 0644);
    const std::string dir = dir_ / c.privateDir;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
    const std::string password = "Password-of-case-" + std::to_string(++n);
    EXPECT_EQ(client.call("setMachinePassword", {{"password", password}}), ok({{"rc", 0}}));
    EXPECT_EQ(secretsValue(dir + "/secrets.tdb", "SECRETS/MACHINE_PASSWORD/EXAMPLE"), password + "\\00");
    EXPECT_FALSE(exists(defaultSecrets));
  }

  const std::string untrusted = "[global]\n  private dir = @/untrusted\n";
  const std::string prefix = "cannot store the machine password for Samba: cannot tell where the Samba under " +
                             samba_ + " reads its secrets: ";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    mode_t mode;
    std::string why;
  } refusedCases[] = {
      {"an include others may change",
       {{"locations.conf", untrusted}, {"smb.conf", "include = @/locations.conf\n"}},
       0664,
       smbConf + " includes a file that is not trusted: " + (dir_ / "locations.conf") +
           " could be changed by a user other than root"},
      {"a config file others may change",
       {{"other.conf", untrusted}, {"smb.conf", "config file = @/other.conf\n"}},
       0646,
       smbConf + " includes a file that is not trusted: " + (dir_ / "other.conf") +
           " could be changed by a user other than root"},
      {"includes that go round",
       {{"locations.conf", "include = @/samba/lib/smb.conf\n"}, {"smb.conf", "include = @/locations.conf\n"}},
       0644,
       "Samba cannot load " + smbConf + ": it includes itself: " + smbConf + " includes " + (dir_ / "locations.conf") +
           " includes " + smbConf},
      {"a relative private dir",
       {{"smb.conf", "private dir = \"untrusted\"\n"}},
       0644,
       "smb.conf sets private dir = untrusted, which is not an absolute path free of \".\", \"..\" and control "
       "characters"},
  };
  ASSERT_EQ(::mkdir((dir_ / "untrusted").c_str(), 0700), 0);
  for (const auto& c : refusedCases) {
    SCOPED_TRACE(c.what);
    lay(c.files, c.mode);
    EXPECT_EQ(client.call("setMachinePassword", {{"password", "not-Stored-1"}}), refused(prefix + c.why));
    EXPECT_FALSE(exists(dir_ / "untrusted/secrets.tdb"));
    EXPECT_FALSE(exists(defaultSecrets));
  }
}

// A database whose header libtdb cannot read is refused and left as it is: opened with O_CREAT,
// libtdb would make a new, empty database of it, and the records of others would be gone.
TEST_F(AgentStandinTest, ADamagedSecretsDatabaseIsRefusedAndLeftAsItIs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string secrets = samba_ + "/private/secrets.tdb";
  ASSERT_NO_FATAL_FAILURE(startJoinedAgent());
  Client client(socket_);
  EXPECT_EQ(client.call("authenticate", json::object()), ok({{"uid", 0}}));
  ASSERT_EQ(client.call("setMachinePassword", {{"password", "first-Password-1"}}), ok({{"rc", 0}}));
  const std::string good = readText(secrets);
  ASSERT_GT(good.size(), 64U);
  for (const std::string& header : {std::string(64, '\0'), std::string(64, 'x')}) {
    const std::string damaged = header + good.substr(64);
    std::ofstream(secrets, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(client.call("setMachinePassword", {{"password", "second-Password-22"}}),
              refused("cannot store the machine password for Samba: cannot open " + secrets +
                      ": libtdb cannot read it as a tdb database (damaged, or another kind of file); it is left "
                      "as it is"));
    EXPECT_TRUE(readText(secrets) == damaged);
  }
}

TEST_F(AgentStandinTest, NonRootCallerAuthenticatesButCannotSetThePassword) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  startAgent();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The peer credentials are taken at connect time, so drop root before connecting.
    int rc = 1;
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      try {
        Client client(socket_);
        json replies = {client.call("authenticate", json::object()),
                        client.call("setMachinePassword", {{"password", "not-for-nobody"}})};
        std::string text = replies.dump();
        rc = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
      } catch (...) {
        rc = 2;
      }
    }
    ::_exit(rc);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ASSERT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  EXPECT_EQ(json::parse(text),
            (json{ok({{"uid", 65534}}), refused("permission denied: the connection has not authenticated as root")}));
  EXPECT_FALSE(exists(record_));
}

TEST_F(AgentStandinTest, MalformedRequestIsRefusedAndOnlyThatConnectionCloses) {
  startAgent();
  struct Case {
    std::string bytes, error;
  };
  const Case cases[] = {
      {frame(R"({"op": "getObject", "args": )"), "malformed request: not valid JSON"},
      {frame("[1, 2]"), "malformed request: not a JSON object"},
      {frame(R"({"args": {}})"), "malformed request: no op"},
      {frame(R"({"op": "authenticate", "args": []})"), "malformed request: args must be an object"},
      {frame(R"({"op": "getObject", "args": {"flags": 0}})"), "malformed request: missing argument sid"},
      {frame(R"({"op": "selfDestruct", "args": {}})"), "unknown op selfDestruct"},
      {std::string(4, '\0'), "protocol error: empty frame"},
      {std::string("\x00\x20\x00\x00", 4), "protocol error: a frame of 2097152 bytes exceeds 1 MiB"},
  };
  for (const Case& c : cases) {
    Client bad(socket_);
    bad.sendRaw(c.bytes);
    EXPECT_EQ(bad.readReply(), std::optional<json>(refused(c.error)));
    EXPECT_EQ(bad.readReply(), std::nullopt) << "connection left open after: " << c.error;
    Client good(socket_);
    EXPECT_EQ(good.call("getObject", {{"sid", sid(1104)}, {"flags", 0}})["ok"], true) << "after: " << c.error;
  }
}

TEST_F(AgentStandinTest, AnIdleClientDoesNotHoldUpOthers) {
  startAgent();
  Client slow(socket_);
  const std::string request = frame(json{{"op", "getObject"}, {"args", {{"sid", sid(513)}, {"flags", 0}}}}.dump());
  slow.sendRaw(request.substr(0, 2));  // half a header, then nothing for a while
  Client quick(socket_);
  for (int rid : {1104, 1106, 1107}) {
    EXPECT_EQ(quick.call("getObject", {{"sid", sid(rid)}, {"flags", 0}})["ok"], true);
  }
  slow.sendRaw(request.substr(2));
  auto reply = slow.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["result"]["members"], (json{"jdoe", "asmith"}));
}

TEST_F(AgentStandinTest, StopSignalEndsTheAgentCleanly) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    // A socket file left by an agent that died replaces cleanly.
    ::mkdir((dir_ / "run").c_str(), 0755);
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(stale);

    const std::string pidfile = dir_ / "agent.pid";
    Daemon agent;
    agent.start({"--snapshot", AGENT_STANDIN_SAMPLE, "--socket", socket_, "--state", state_, "--pidfile", pidfile,
                 "--config", config_},
                log_);
    EXPECT_EQ(readText(pidfile), std::to_string(agent.pid()) + "\n");
    EXPECT_EQ(modeOf(socket_), 0666u);
    // A served connection left open must not hold up the shutdown.
    Client idle(socket_);
    EXPECT_EQ(idle.call("getObject", {{"sid", sid(1104)}, {"flags", 0}})["ok"], true);
    EXPECT_EQ(agent.stop(signal), 0);
    EXPECT_FALSE(exists(socket_));
    EXPECT_FALSE(exists(pidfile));
    EXPECT_EQ(idle.readReply(), std::nullopt);
  }
}

TEST_F(AgentStandinTest, LargeSnapshotLoadsAndAnswersQuickly) {
  constexpr int kCount = 100000;
  const std::string snapshot = dir_ / "large.ldif";
  const std::string base = "DC=big,DC=test";
  const std::string domainSid = "S-1-5-21-11-22-33-";
  auto userDn = [&](int i) { return "CN=user" + std::to_string(i) + ",CN=Users," + base; };
  {
    std::string text;
    text.reserve(std::size_t{kCount} * 420);
    for (int i = 0; i < kCount; ++i) {
      const std::string n = std::to_string(i);
      text += "dn: " + userDn(i) +
              "\nobjectClass: top\nobjectClass: person\nobjectClass: organizationalPerson\n"
              "objectClass: user\ncn: user" +
              n + "\nsAMAccountName: user" + n + "\nobjectSid: " + domainSid + std::to_string(100000 + i) +
              "\ngidNumber: " + std::to_string(20000 + i % 7) + "\n\n";
    }
    for (int i = 0; i < kCount; ++i) {
      const std::string n = std::to_string(i);
      text += "dn: CN=group" + n + ",CN=Users," + base + "\nobjectClass: top\nobjectClass: group\ncn: group" + n +
              "\nsAMAccountName: group" + n + "\nobjectSid: " + domainSid + std::to_string(300000 + i) +
              "\nmember: " + userDn(i) + "\nmember: " + userDn((i + 1) % kCount) + "\n\n";
    }
    std::ofstream(snapshot, std::ios::binary) << text;
  }
  const auto loadTime = agent_.start(
      {"--snapshot", snapshot, "--socket", socket_, "--state", state_, "--record", record_, "--config", config_}, log_,
      std::chrono::seconds(60));
  std::cout << "200,000-object snapshot loaded and listening in " << loadTime.count() << " s\n";
  RecordProperty("load_seconds", std::to_string(loadTime.count()));
  EXPECT_LT(loadTime.count(), 15.0);

  Client client(socket_);
  const auto started = Clock::now();
  for (int i = 0; i < 200; ++i) {
    const int k = (i * 7919) % kCount;
    ASSERT_EQ(client.call("getObject", {{"sid", domainSid + std::to_string(100000 + k)}, {"flags", 0}}),
              ok({{"kind", 0},
                  {"name", "user" + std::to_string(k)},
                  {"sid", domainSid + std::to_string(100000 + k)},
                  {"gid", 20000 + k % 7}}));
  }
  EXPECT_EQ(client.call("getObject", {{"sid", domainSid + std::to_string(300000 + kCount - 1)}, {"flags", 0}}),
            ok({{"kind", 1},
                {"name", "BIG/group" + std::to_string(kCount - 1)},
                {"sid", domainSid + std::to_string(300000 + kCount - 1)},
                {"members", {"user" + std::to_string(kCount - 1), "user0"}}}));
  json found = client.call("ldapSearch", searchArgs("(sAMAccountName=user77777)", base, 2, 0, {"cn"}));
  EXPECT_EQ(dnsOf(found), std::vector<std::string>{userDn(77777)});
  const std::chrono::duration<double> lookups = Clock::now() - started;
  std::cout << "202 lookups in " << lookups.count() << " s\n";
  EXPECT_LT(lookups.count(), 5.0);
}

}  // namespace
