// quorix_agent_standin: a stand-in for the Quorix directory agent, for tests and
// the demo only. It lays down and removes join state and serves the agent
// protocol over a Unix socket from an LDIF snapshot. Never installed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory.h"
#include "domain_controller.h"
#include "samba_secrets.h"

namespace {

using nlohmann::json;
using quorix_standin::Directory;
using quorix_standin::Entry;
using quorix_standin::Refusal;

constexpr const char* kProgram = "quorix_agent_standin";
constexpr const char* kDefaultState = "/var/quorix/join.json";
constexpr const char* kDefaultSocket = "/var/quorix/daemon";
constexpr const char* kDefaultRecord = "/var/quorix/machine-password.log";
constexpr const char* kDefaultConfig = "/etc/quorix/quorix.conf";
constexpr std::uint32_t kMaxRequest = 1u << 20;
constexpr std::size_t kMaxReply = std::size_t{64} << 20;
constexpr std::uint32_t kNobodyGid = 65534;

// A request that breaks the protocol: refused, then the connection is closed.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throwErrno(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string parentOf(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// mkdir -p; directories it makes get 0755 whatever the umask.
void makeDirectories(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a directory");
    return;
  }
  makeDirectories(parentOf(dir));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    if (errno == EEXIST) return;
    throwErrno("cannot create " + dir);
  }
  if (::chmod(dir.c_str(), 0755) != 0) throwErrno("cannot set the mode of " + dir);
}

void writeAll(int fd, const char* data, std::size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwErrno("cannot write " + what);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes the file whole or not at all: temp file, fsync, rename, fsync of the directory.
void replaceFile(const std::string& path, const std::string& content, mode_t mode) {
  const std::string dir = parentOf(path);
  makeDirectories(dir);
  std::string temp = path + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) throwErrno("cannot create a temporary file beside " + path);
  try {
    writeAll(fd, content.data(), content.size(), temp);
    if (::fchmod(fd, mode) != 0) throwErrno("cannot set the mode of " + temp);
    if (::fsync(fd) != 0) throwErrno("cannot sync " + temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    throwErrno("cannot rename " + temp + " to " + path);
  }
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// The join state; nullopt when the host has none. Throws Refusal when it is unreadable.
std::optional<json> readJoinState(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  std::ifstream in(path);
  if (!in) throw Refusal("cannot read join state " + path);
  json state = json::parse(in, nullptr, false);
  if (state.is_discarded() || !state.is_object()) throw Refusal("join state " + path + " is not a JSON object");
  return state;
}

std::optional<std::string> stateText(const std::optional<json>& state, const char* key) {
  if (!state) return std::nullopt;
  auto it = state->find(key);
  if (it == state->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return quorix_standin::lowerAscii(a) == quorix_standin::lowerAscii(b);
}

// Argument checks: a missing or mistyped argument is a malformed request.
const json& arg(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) throw ProtocolError(std::string("malformed request: missing argument ") + name);
  return *it;
}
std::string stringArg(const json& args, const char* name) {
  const json& v = arg(args, name);
  if (!v.is_string()) throw ProtocolError(std::string("malformed request: ") + name + " must be a string");
  return v.get<std::string>();
}
std::int64_t integerArg(const json& args, const char* name) {
  const json& v = arg(args, name);
  if (!v.is_number_integer()) throw ProtocolError(std::string("malformed request: ") + name + " must be an integer");
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw Refusal(std::string(name) + " is out of range");
  }
  return v.get<std::int64_t>();
}
bool boolArg(const json& args, const char* name) {
  const json& v = arg(args, name);
  if (!v.is_boolean()) throw ProtocolError(std::string("malformed request: ") + name + " must be true or false");
  return v.get<bool>();
}
std::vector<std::string> stringsArg(const json& args, const char* name) {
  const json& v = arg(args, name);
  bool ok = v.is_array();
  for (const json& item : v) ok = ok && item.is_string();
  if (!ok) throw ProtocolError(std::string("malformed request: ") + name + " must be a list of strings");
  return v.get<std::vector<std::string>>();
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

struct ServeOptions {
  std::string snapshot;
  std::string socket = kDefaultSocket;
  std::string state = kDefaultState;
  std::string record = kDefaultRecord;
  std::string config = kDefaultConfig;  // names the Samba installation whose secrets it keeps
  // A domain controller to serve: the directory is read from it, and the machine password is set
  // there. Without one, the snapshot is the directory.
  std::optional<quorix_standin::DomainController> dc;
  std::string pidfile;
  std::set<std::string> refused;  // operations refused whatever they ask, to test failure paths
  // Tests only: where to put the password that was set, so a test can search everything
  // else for it. Never used by the demo.
  std::string capturePassword;
  // Tests only: the agent dies (SIGKILL to itself) on receiving the request after this many,
  // and lists every request it receives on standard error; -1: never.
  long exitAfter = -1;
  // Tests only: on the request after this many, the agent sends the first half of its reply
  // and nothing more until the client leaves; -1: never.
  long stallAfter = -1;
};

class Agent {
 public:
  Agent(const Directory& directory, const ServeOptions& options) : directory_(directory), options_(options) {}

  // Serves one connection until the client leaves or breaks the protocol. The requests are
  // answered in the order they arrive; a client may send several before it reads the replies.
  // What one receive brings is answered whole, and the replies go out together, so a client
  // that sends many requests at once costs one wake-up and two system calls for all of them.
  void serveConnection(int fd) {
    struct ucred peer {};
    socklen_t peerSize = sizeof peer;
    const bool peerKnown = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0;
    Session session{peerKnown, peerKnown ? peer.uid : static_cast<uid_t>(-1), false, {}};
    std::string input;
    std::string output;
    for (;;) {
      std::size_t at = 0;
      bool close = false;
      while (!close && input.size() - at >= 4) {
        const auto* header = reinterpret_cast<const unsigned char*>(input.data() + at);
        const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                     std::uint32_t{header[2]} << 8 | std::uint32_t{header[3]};
        if (length == 0 || length > kMaxRequest) {
          appendReply(output, refusal(length == 0 ? std::string("protocol error: empty frame")
                                                  : "protocol error: a frame of " + std::to_string(length) +
                                                        " bytes exceeds 1 MiB"));
          close = true;
          break;
        }
        if (input.size() - at - 4 < length) break;
        std::string body = input.substr(at + 4, length);
        ::explicit_bzero(&input[at + 4], length);  // it may hold a machine password
        at += 4 + length;
        if (options_.exitAfter >= 0 && dueToDie(body)) {
          sendAll(fd, output);
          die();
        }
        if (options_.stallAfter >= 0 && ++stallCount_ > options_.stallAfter) {
          sendAll(fd, output);
          stall(fd, handle(body, session, close));
          return;
        }
        appendReply(output, handle(body, session, close));
        ::explicit_bzero(body.data(), body.size());
      }
      input.erase(0, at);
      if (!sendAll(fd, output) || close) return;
      output.clear();
      if (!receiveMore(fd, input)) return;
    }
  }

 private:
  // The join state as last read, read again when the file changes.
  struct JoinStateCache {
    bool known = false;
    bool existed = false;
    struct stat seen {};
    std::optional<json> state;
  };

  struct Session {
    bool peerKnown;
    uid_t peerUid;
    bool authenticated;
    JoinStateCache joinState;
  };

  // Lists the request; true when it is the one after the --exit-after count.
  bool dueToDie(const std::string& body) {
    const long number = ++requests_;
    const json request = json::parse(body, nullptr, false);
    const auto op = request.is_object() ? request.find("op") : request.end();
    const std::string name =
        request.is_object() && op != request.end() && op->is_string() ? op->get<std::string>() : "?";
    std::fprintf(stderr, "%s: request %ld: %s\n", kProgram, number, name.c_str());
    return number > options_.exitAfter;
  }

  // Sends half of reply, then nothing more until the client leaves.
  static void stall(int fd, const json& reply) {
    std::string frame;
    appendReply(frame, reply);
    sendAll(fd, frame.substr(0, frame.size() / 2));
    char byte = 0;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
  }

  // Dies without an answer to the request just received.
  [[noreturn]] void die() {
    std::fprintf(stderr, "%s: killed at request %ld (--exit-after)\n", kProgram, requests_.load());
    std::fflush(stderr);
    ::kill(::getpid(), SIGKILL);
    std::abort();
  }

  static bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  // The join state of the session's host, read again only when the file has changed: a group
  // lookup costs one stat then, not an open and a parse.
  const std::optional<json>& joinState(JoinStateCache& cache) const {
    struct stat now {};
    const bool exists = ::stat(options_.state.c_str(), &now) == 0;
    if (cache.known && exists == cache.existed && (!exists || sameFile(now, cache.seen))) return cache.state;
    cache.state = readJoinState(options_.state);
    cache.known = true;
    cache.existed = exists;
    cache.seen = now;
    return cache.state;
  }

  // Receives what the client has sent so far (at least one byte); false when it left.
  static bool receiveMore(int fd, std::string& input) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      input.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  static json refusal(const std::string& reason) { return json{{"ok", false}, {"error", reason}}; }

  // Appends the frame of a reply: its 4-byte big-endian length, then its JSON text.
  static void appendReply(std::string& output, const json& reply) {
    std::string body = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    if (body.size() > kMaxReply) body = refusal("reply too large").dump();
    const auto length = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) output.push_back(static_cast<char>((length >> shift) & 0xFFu));
    output += body;
  }

  static bool sendAll(int fd, const std::string& output) {
    const char* at = output.data();
    std::size_t left = output.size();
    while (left > 0) {
      ssize_t n = ::send(fd, at, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  json handle(const std::string& body, Session& session, bool& close) {
    json request = json::parse(body, nullptr, false);
    // Whatever the outcome, no copy of a machine password outlives the request.
    struct Wipe {
      json& request;
      ~Wipe() {
        if (!request.is_object()) return;
        auto args = request.find("args");
        if (args == request.end() || !args->is_object()) return;
        auto password = args->find("password");
        if (password == args->end() || !password->is_string()) return;
        auto& text = password->get_ref<std::string&>();
        ::explicit_bzero(text.data(), text.size());
      }
    } wipe{request};
    try {
      // The parser's message quotes the request, which may hold a password: say less.
      if (request.is_discarded()) throw ProtocolError("malformed request: not valid JSON");
      if (!request.is_object()) throw ProtocolError("malformed request: not a JSON object");
      auto op = request.find("op");
      auto args = request.find("args");
      if (op == request.end() || !op->is_string()) throw ProtocolError("malformed request: no op");
      if (args == request.end() || !args->is_object()) throw ProtocolError("malformed request: args must be an object");
      return json{{"ok", true}, {"result", dispatch(op->get<std::string>(), *args, session)}};
    } catch (const ProtocolError& e) {
      close = true;
      return refusal(e.what());
    } catch (const Refusal& e) {
      return refusal(e.what());
    } catch (const std::exception& e) {
      return refusal(std::string("internal error: ") + e.what());
    }
  }

  json dispatch(const std::string& op, const json& args, Session& session) {
    if (options_.refused.count(op) != 0) throw Refusal(op + " refused by this stand-in's --refuse option");
    if (op == "authenticate") {
      // Any local caller may prove who it is; what it may do depends on that identity.
      if (!session.peerKnown) throw Refusal("permission denied: the caller's credentials are unknown");
      session.authenticated = true;
      return json{{"uid", session.peerUid}};
    }
    if (op == "getNtlmDomain") return ntlmDomain(stringArg(args, "domain"));
    if (op == "ldapSearch") return search(args);
    if (op == "ldapFetch") return fetch(args);
    if (op == "getObject") {
      integerArg(args, "flags");
      return getObject(stringArg(args, "sid"), session);
    }
    if (op == "setMachinePassword") return setMachinePassword(args, session);
    throw ProtocolError("unknown op " + op);
  }

  json ntlmDomain(const std::string& domain) {
    auto state = readJoinState(options_.state);
    auto joined = stateText(state, "domain");
    if (!joined) throw Refusal("not joined to a domain");
    if (!equalsIgnoreCase(*joined, domain)) throw Refusal("not joined to domain " + domain);
    auto name = stateText(state, "ntlm.domain");
    if (!name) throw Refusal("join state has no ntlm.domain");
    return json{{"name", *name}};
  }

  static json objectJson(const Entry& entry, const std::vector<std::string>& names) {
    json object{{"dn", entry.dn}};
    if (!entry.sid.empty()) object["sid"] = entry.sid;
    json attributes = json::object();
    for (const std::string& name : names) {
      if (auto values = Directory::valuesFor(entry, name)) attributes[name] = *values;
    }
    object["attributes"] = std::move(attributes);
    return object;
  }

  json search(const json& args) {
    stringArg(args, "domain");
    boolArg(args, "flag");
    const std::string filterText = stringArg(args, "filter");
    const std::string base = stringArg(args, "base");
    const auto names = stringsArg(args, "attributes");
    const std::int64_t scope = integerArg(args, "scope");
    const std::int64_t limit = integerArg(args, "limit");
    if (scope < 0 || scope > 2) throw Refusal("scope must be 0, 1 or 2");
    if (limit < 0) throw Refusal("limit must not be negative");
    auto filter = quorix_standin::parseFilter(filterText);
    json objects = json::array();
    for (const Entry* entry :
         directory_.search(filter, base, static_cast<int>(scope), static_cast<std::size_t>(limit))) {
      objects.push_back(objectJson(*entry, names));
    }
    return json{{"objects", std::move(objects)}};
  }

  json fetch(const json& args) {
    stringArg(args, "domain");
    boolArg(args, "flag");
    const std::string dn = stringArg(args, "dn");
    const auto names = stringsArg(args, "attributes");
    const Entry* entry = directory_.byDn(dn);
    if (entry == nullptr) throw Refusal("no such object");
    return json{{"object", objectJson(*entry, names)}};
  }

  static std::optional<std::string> firstValue(const Entry& entry, const char* lowerName) {
    const auto* a = entry.find(lowerName);
    if (a == nullptr || a->values.empty()) return std::nullopt;
    return a->values.front();
  }

  // The first DC= component of a DN, upper-cased: the NetBIOS-style name when not joined.
  static std::optional<std::string> firstDomainComponent(const std::string& dn) {
    std::size_t start = 0;
    while (start < dn.size()) {
      std::size_t comma = dn.find(',', start);
      std::string rdn = dn.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (rdn.size() > 3 && quorix_standin::lowerAscii(rdn.substr(0, 3)) == "dc=") {
        std::string name = rdn.substr(3);
        for (char& c : name) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return name;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return std::nullopt;
  }

  json getObject(const std::string& sidText, Session& session) {
    auto sid = quorix_standin::canonicalSid(sidText);
    if (!sid) throw Refusal("malformed SID " + sidText);
    const Entry* entry = directory_.bySid(*sid);
    const std::string unresolved = "cannot resolve SID " + sidText;
    if (entry == nullptr || entry->hasObjectClass("computer")) throw Refusal(unresolved);
    auto account = firstValue(*entry, "samaccountname");
    if (!account) throw Refusal(unresolved);
    if (entry->hasObjectClass("user")) {
      std::uint32_t gid = kNobodyGid;
      if (auto gidText = firstValue(*entry, "gidnumber")) {
        char* end = nullptr;
        errno = 0;
        unsigned long value = std::strtoul(gidText->c_str(), &end, 10);
        if (gidText->empty() || *end != '\0' || errno != 0 || value > UINT32_MAX) {
          throw Refusal(unresolved + ": gidNumber is not a number");
        }
        gid = static_cast<std::uint32_t>(value);
      }
      return json{{"kind", 0}, {"name", *account}, {"sid", entry->sid}, {"gid", gid}};
    }
    if (entry->hasObjectClass("group")) {
      auto prefix = stateText(joinState(session.joinState), "ntlm.domain");
      if (!prefix) prefix = firstDomainComponent(entry->dn);
      if (!prefix) throw Refusal(unresolved + ": no domain name");
      json members = json::array();
      if (const auto* member = entry->find("member")) {
        for (const std::string& dn : member->values) members.push_back(directory_.memberName(dn));
      }
      return json{{"kind", 1}, {"name", *prefix + "/" + *account}, {"sid", entry->sid}, {"members", members}};
    }
    throw Refusal(unresolved);
  }

  json setMachinePassword(const json& args, const Session& session) {
    const json& password = arg(args, "password");
    if (!password.is_string()) throw ProtocolError("malformed request: password must be a string");
    if (!session.authenticated || session.peerUid != 0)
      throw Refusal("permission denied: the connection has not authenticated as root");
    const std::string& text = password.get_ref<const std::string&>();
    const std::size_t length = text.size();
    if (length == 0) throw Refusal("the machine password is empty");
    const auto state = readJoinState(options_.state);
    const auto domain = stateText(state, "ntlm.domain");
    if (!domain) throw Refusal("not joined to a domain");
    std::string keyVersion;
    if (options_.dc) keyVersion = ", key version " + std::to_string(setAtDomainController(state, text));
    // Samba reads the machine account's password from its secrets database.
    try {
      const std::string secrets = quorix_standin::secretsPathOf(quorix_standin::sambaBasePath(options_.config));
      quorix_standin::storeMachinePassword(secrets, *domain, text, static_cast<std::uint32_t>(std::time(nullptr)));
    } catch (const std::runtime_error& e) {
      throw Refusal(std::string("cannot store the machine password for Samba: ") + e.what());
    }
    // Beyond Samba's secrets, only the fact and the length are kept; the password itself goes
    // nowhere else (unless a test asked for it to be captured).
    if (!options_.capturePassword.empty()) replaceFile(options_.capturePassword, text, 0600);
    const std::string line =
        utcNow() + " machine password set (length " + std::to_string(length) + ")" + keyVersion + "\n";
    std::lock_guard<std::mutex> lock(recordMutex_);
    makeDirectories(parentOf(options_.record));
    int fd = ::open(options_.record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Refusal("cannot open " + options_.record + ": " + std::strerror(errno));
    try {
      if (::fchmod(fd, 0600) != 0) throwErrno("cannot set the mode of " + options_.record);
      writeAll(fd, line.data(), line.size(), options_.record);
    } catch (const std::exception& e) {
      ::close(fd);
      throw Refusal(e.what());
    }
    ::close(fd);
    return json{{"rc", 0}};
  }

  // Sets the password on the host's computer account at the domain controller (its account name
  // is the host's first name, upper-cased, and "$"); the account's new key version.
  int setAtDomainController(const std::optional<json>& state, const std::string& password) const {
    const auto host = stateText(state, "host");
    if (!host || host->empty()) throw Refusal("join state has no host");
    std::string account = host->substr(0, host->find('.')) + "$";
    for (char& c : account) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    try {
      return options_.dc->setPassword(account, password);
    } catch (const std::runtime_error& e) {
      throw Refusal(std::string("cannot set the machine password at the domain controller: ") + e.what());
    }
  }

  const Directory& directory_;
  const ServeOptions& options_;
  std::mutex recordMutex_;
  std::atomic<long> requests_{0};
  std::atomic<long> stallCount_{0};
};

// One client: its socket and thread. The accept loop owns and closes the socket
// after the thread ends, so a shutdown never hits a reused descriptor.
struct Client {
  int fd = -1;
  std::thread thread;
  std::atomic<bool> done{false};
};

int listenOn(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  makeDirectories(parentOf(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    if (::unlink(path.c_str()) != 0) throwErrno("cannot remove the stale socket " + path);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throwErrno("cannot create a socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    throwErrno("cannot bind " + path);
  }
  if (::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 64) != 0) {
    int saved = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = saved;
    throwErrno("cannot listen on " + path);
  }
  return fd;
}

void reap(std::list<Client>& clients, bool all) {
  for (auto it = clients.begin(); it != clients.end();) {
    if (all) ::shutdown(it->fd, SHUT_RDWR);
    if (all || it->done.load()) {
      it->thread.join();
      ::close(it->fd);
      it = clients.erase(it);
    } else {
      ++it;
    }
  }
}

int serve(const ServeOptions& options) {
  // Stop signals arrive through a descriptor so the accept loop can end in order;
  // blocked before any thread starts so every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) throw std::runtime_error("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) throwErrno("cannot create a signalfd");

  const auto started = std::chrono::steady_clock::now();
  const Directory directory =
      options.dc ? Directory::parseLdif(options.dc->exportLdif()) : Directory::loadLdif(options.snapshot);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  std::fprintf(stderr, "%s: loaded %zu objects from %s in %.2f s\n", kProgram, directory.size(),
               options.dc ? options.dc->url.c_str() : options.snapshot.c_str(), took.count());

  const int listenFd = listenOn(options.socket);
  if (!options.pidfile.empty()) replaceFile(options.pidfile, std::to_string(::getpid()) + "\n", 0644);
  Agent agent(directory, options);
  std::list<Client> clients;
  std::cout << "ready" << std::endl;

  while (true) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll");
    }
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the client left already, or descriptors ran out for a moment
    reap(clients, false);
    Client& client = clients.emplace_back();
    client.fd = fd;
    client.thread = std::thread([&agent, &client] {
      agent.serveConnection(client.fd);
      ::shutdown(client.fd, SHUT_RDWR);  // the client sees the end now, not at the next reap
      client.done.store(true);
    });
  }

  ::close(listenFd);
  ::unlink(options.socket.c_str());
  reap(clients, true);
  if (!options.pidfile.empty()) ::unlink(options.pidfile.c_str());
  ::close(signalFd);
  return 0;
}

const char* kUsage =
    "usage (a stand-in for the Quorix agent, for tests and the demo):\n"
    "  quorix_agent_standin join [--domain D] [--host H] [--ntlm-domain N] [--salt S]\n"
    "                             [--set KEY=VALUE]... [--state PATH]\n"
    "  quorix_agent_standin leave [--state PATH]\n"
    "  quorix_agent_standin serve --snapshot FILE.ldif [--socket PATH] [--state PATH]\n"
    "                             [--record PATH] [--pidfile PATH] [--refuse OP]...\n"
    "                             [--config PATH]\n"
    "  quorix_agent_standin serve --dc URL --dc-admin-password-file PATH [the options above]\n"
    "                             [--capture-password PATH] [--exit-after N]   (tests only)\n"
    "                             [--stall-after N]   (tests only)\n";

// Options of one subcommand: each "--name value" pair, --set and --refuse possibly repeated.
std::multimap<std::string, std::string> parseOptions(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& known) {
  std::multimap<std::string, std::string> out;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (std::find(known.begin(), known.end(), name) == known.end()) throw UsageError("unknown option " + name);
    if (i + 1 >= args.size()) throw UsageError(name + " needs a value");
    if (name != "--set" && name != "--refuse" && out.count(name) != 0) throw UsageError(name + " given twice");
    out.emplace(name, args[i + 1]);
  }
  return out;
}

std::string optionOr(const std::multimap<std::string, std::string>& options, const std::string& name,
                     const std::string& fallback) {
  auto it = options.find(name);
  return it == options.end() ? fallback : it->second;
}

int join(const std::vector<std::string>& args) {
  auto options = parseOptions(args, {"--domain", "--host", "--ntlm-domain", "--salt", "--set", "--state"});
  json state = json::object();
  const std::pair<const char*, const char*> fields[] = {
      {"--domain", "domain"}, {"--host", "host"}, {"--ntlm-domain", "ntlm.domain"}, {"--salt", "des.salt"}};
  for (const auto& [option, key] : fields) {
    auto it = options.find(option);
    if (it != options.end()) state[key] = it->second;
  }
  auto extras = options.equal_range("--set");
  for (auto it = extras.first; it != extras.second; ++it) {
    std::size_t eq = it->second.find('=');
    if (eq == std::string::npos || eq == 0) throw UsageError("--set needs KEY=VALUE, not " + it->second);
    state[it->second.substr(0, eq)] = it->second.substr(eq + 1);
  }
  if (state.empty()) throw UsageError("join needs at least one setting");
  replaceFile(optionOr(options, "--state", kDefaultState), state.dump(2) + "\n", 0644);
  return 0;
}

int leave(const std::vector<std::string>& args) {
  auto options = parseOptions(args, {"--state"});
  const std::string path = optionOr(options, "--state", kDefaultState);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throwErrno("cannot remove " + path);
  return 0;
}

int serveCommand(const std::vector<std::string>& args) {
  auto options =
      parseOptions(args, {"--snapshot", "--socket", "--state", "--record", "--pidfile", "--refuse", "--config", "--dc",
                          "--dc-admin-password-file", "--capture-password", "--exit-after", "--stall-after"});
  ServeOptions serveOptions;
  serveOptions.snapshot = optionOr(options, "--snapshot", "");
  const std::string dc = optionOr(options, "--dc", "");
  if (!dc.empty()) {
    serveOptions.dc = quorix_standin::DomainController{dc, optionOr(options, "--dc-admin-password-file", "")};
    if (serveOptions.dc->adminPasswordFile.empty()) throw UsageError("--dc needs --dc-admin-password-file PATH");
  } else if (serveOptions.snapshot.empty()) {
    throw UsageError("serve needs --snapshot FILE.ldif or --dc URL");
  }
  serveOptions.socket = optionOr(options, "--socket", kDefaultSocket);
  serveOptions.state = optionOr(options, "--state", kDefaultState);
  serveOptions.record = optionOr(options, "--record", kDefaultRecord);
  serveOptions.config = optionOr(options, "--config", kDefaultConfig);
  serveOptions.pidfile = optionOr(options, "--pidfile", "");
  serveOptions.capturePassword = optionOr(options, "--capture-password", "");
  const std::string exitAfter = optionOr(options, "--exit-after", "-1");
  char* end = nullptr;
  serveOptions.exitAfter = std::strtol(exitAfter.c_str(), &end, 10);
  if (exitAfter.empty() || *end != '\0' || serveOptions.exitAfter < -1)
    throw UsageError("--exit-after needs a number of requests, not " + exitAfter);
  const std::string stallAfter = optionOr(options, "--stall-after", "-1");
  serveOptions.stallAfter = std::strtol(stallAfter.c_str(), &end, 10);
  if (stallAfter.empty() || *end != '\0' || serveOptions.stallAfter < -1)
    throw UsageError("--stall-after needs a number of requests, not " + stallAfter);
  auto refused = options.equal_range("--refuse");
  for (auto it = refused.first; it != refused.second; ++it) serveOptions.refused.insert(it->second);
  return serve(serveOptions);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) throw UsageError("no command");
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "join") return join(args);
    if (command == "leave") return leave(args);
    if (command == "serve") return serveCommand(args);
    if (command == "--help" || command == "-h") {
      std::cout << kUsage;
      return 0;
    }
    throw UsageError("unknown command " + command);
  } catch (const UsageError& e) {
    std::cerr << kProgram << ": " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << kProgram << ": " << e.what() << "\n";
    return 1;
  }
}
