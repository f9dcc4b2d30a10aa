#include "support/agent.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/file_system.h"
#include "support/logger.h"
#include "support/path.h"
#include "support/protocol.h"
#include "support/text.h"
#include "support/trusted_path.h"

namespace kivo {

const char* const AGENT_ENDPOINT = "/var/quorix/daemon";
const char* const JOIN_STATE_PATH = "/var/quorix/join.json";
const char* const AD_CN = "cn";
const char* const AD_DN = "distinguishedName";
const char* const AD_OBJECT_SID = "objectSid";
const char* const AD_USERNAME = "sAMAccountName";
const char* const AD_DNS_NAME = "dNSHostName";
const char* const AD_OBJECT_CATEGORY = "objectCategory";

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
constexpr auto REPLY_TIMEOUT = std::chrono::seconds(30);

[[noreturn]] void exchangeFailed(const std::string& message) {
  throw IOException("kivo", __LINE__, formatMessage("%s", message.c_str()).c_str(), "kivo::IOException", EIO);
}

const char* const AGENT_PREFIX = "The agent ";

// Waits until fd is ready for events or the deadline passes. what: how the agent stopped, after
// "The agent stopped answering".
void waitFor(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      const std::string message = std::string(AGENT_PREFIX) + "stopped answering " + what;
      throw AgentStoppedAnswering("kivo", __LINE__, message.c_str(), "kivo::AgentStoppedAnswering", ETIMEDOUT);
    }
    pollfd pfd{fd, events, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) exchangeFailed(std::string("Cannot wait for the agent: ") + std::strerror(errno));
  }
}

// What an untrusted agent socket is reported as: the failure of an unreachable agent, so every
// caller handles it as one, and a record for the administrator, since someone may be posing as
// the agent and the caller's own message does not say why the agent was not used.
[[noreturn]] void notTrusted(const std::string& path, const std::string& reason) {
  const std::string message = "Agent socket " + path + " is not trusted: " + reason;
  Logger::GetLogger("kivo.agent")->log(Logger::ERROR, "%s", message.c_str());
  exchangeFailed(message);
}

[[noreturn]] void unreachable(const std::string& path, const std::string& why) {
  exchangeFailed("Cannot reach the agent at " + path + ": " + why);
}

[[noreturn]] void agentClosed() { exchangeFailed("The agent closed the connection in the middle of a reply"); }

// Whether errno after a failed send or receive says that the agent closed its end: a receive
// meets ECONNRESET when the agent went away with requests it had not read yet.
bool closedByAgent() { return errno == EPIPE || errno == ECONNRESET; }

void sendAll(int fd, const char* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      waitFor(fd, POLLOUT, deadline, "while a request was sent to it");
    } else if (n < 0 && closedByAgent()) {
      agentClosed();
    } else {
      exchangeFailed(std::string("Lost the connection to the agent: ") + std::strerror(errno));
    }
  }
}

// Appends the frame of body (its 4-byte length, then body) to frames.
void appendFrame(std::string& frames, const std::string& body) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size()));
  frames.append(reinterpret_cast<const char*>(&length), sizeof length);
  frames.append(body);
}

void shredStrings(json& value) {
  if (value.is_string()) shred(value.get_ref<std::string&>());
  if (value.is_structured())
    for (json& child : value) shredStrings(child);
}

json attributeList(const char* const* attributes) {
  json names = json::array();
  for (const char* const* a = attributes; a != nullptr && *a != nullptr; ++a) names.push_back(*a);
  return names;
}

}  // namespace

ADObject::ADObject(std::string dn, SID sid, std::map<std::string, std::vector<std::string>> attributes)
    : dn_(std::move(dn)), sid_(std::move(sid)), attributes_(std::move(attributes)) {}

const std::vector<std::string>& ADObject::values(const std::string& name) const {
  static const std::vector<std::string> none;
  auto it = attributes_.find(lower(name));
  return it == attributes_.end() ? none : it->second;
}

std::string ADObject::operator[](const std::string& name) const {
  const std::vector<std::string>& found = values(name);
  if (!found.empty()) return found.front();
  return lower(name) == lower(AD_DN) ? dn_ : std::string();
}

KivoObj::~KivoObj() = default;

// Bytes asked of the socket at once; one receive call then brings many small replies.
constexpr std::size_t READ_PIECE = 64 * 1024;

std::string LocalRpcSession::FrameReader::next(int fd, Clock::time_point deadline) {
  fill(fd, sizeof(std::uint32_t), deadline);
  std::uint32_t length = 0;
  std::memcpy(&length, buffer_.data() + start_, sizeof length);
  length = ntohl(length);
  if (length == 0 || length > MAX_REPLY) protocol::malformedReply("frame of " + std::to_string(length) + " bytes");
  fill(fd, sizeof length + length, deadline);
  std::string body = buffer_.substr(start_ + sizeof length, length);
  start_ += sizeof length + length;
  return body;
}

void LocalRpcSession::FrameReader::fill(int fd, std::size_t size, Clock::time_point deadline) {
  if (buffer_.size() - start_ >= size) return;
  buffer_.erase(0, start_);
  start_ = 0;
  while (buffer_.size() < size) {
    const std::size_t held = buffer_.size();
    buffer_.resize(std::max(size, held + READ_PIECE));
    const ssize_t n = ::recv(fd, &buffer_[held], buffer_.size() - held, 0);
    buffer_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0 || closedByAgent()) agentClosed();
    if (errno != EAGAIN && errno != EINTR)
      exchangeFailed(std::string("Lost the connection to the agent: ") + std::strerror(errno));
    if (held == 0) {
      waitFor(fd, POLLIN, deadline, "before its reply");
      continue;
    }
    const auto seconds = std::to_string(MID_REPLY_TIMEOUT.count());
    waitFor(fd, POLLIN, std::min(deadline, Clock::now() + MID_REPLY_TIMEOUT),
            ("in the middle of a reply (nothing more of it for " + seconds + " s)").c_str());
  }
}

void LocalRpcSession::FrameReader::clear() {
  buffer_.clear();
  start_ = 0;
}

void LocalRpcSession::lose() {
  socket_.reset();
  reader_.clear();
  lookups_.clear();
  early_.clear();
  earlyBytes_ = 0;
}

void LocalRpcSession::stoppedAnswering(const AgentStoppedAnswering& failure) {
  const std::string text = failure.what();
  const std::string named = text.compare(0, std::strlen(AGENT_PREFIX), AGENT_PREFIX) == 0
                                ? AGENT_PREFIX + ("at " + path_ + " ") + text.substr(std::strlen(AGENT_PREFIX))
                                : text;
  throw AgentStoppedAnswering("kivo", __LINE__, named.c_str(), "kivo::AgentStoppedAnswering", failure.rc());
}

void LocalRpcSession::sendFrames(std::string& frames) {
  try {
    sendAll(socket_.get(), frames.data(), frames.size(), Clock::now() + REPLY_TIMEOUT);
  } catch (const IOException& failure) {
    shred(frames);
    lose();
    if (const auto* stopped = dynamic_cast<const AgentStoppedAnswering*>(&failure)) stoppedAnswering(*stopped);
    throw;
  }
  shred(frames);
}

std::string LocalRpcSession::receive() {
  try {
    return reader_.next(socket_.get(), Clock::now() + REPLY_TIMEOUT);
  } catch (const IOException& failure) {
    // The stream may be out of step now: no later request may read this reply's rest.
    lose();
    if (const auto* stopped = dynamic_cast<const AgentStoppedAnswering*>(&failure)) stoppedAnswering(*stopped);
    throw;
  }
}

void LocalRpcSession::receiveRepliesDue() {
  while (early_.size() < lookups_.size()) {
    early_.push_back(receive());
    earlyBytes_ += early_.back().size();
    if (earlyBytes_ > MAX_REPLY) {
      lose();
      exchangeFailed("The replies to the lookups in flight exceed " + std::to_string(MAX_REPLY) + " bytes");
    }
  }
}

json LocalRpcSession::exchange(const std::string& op, json args) {
  if (!socket_.valid()) exchangeFailed("The connection to the agent was lost earlier in this run");
  json request = {{"op", op}, {"args", std::move(args)}};
  std::string body = request.dump();
  shredStrings(request);  // a request may carry a secret
  if (body.size() > MAX_REQUEST) {
    shred(body);
    exchangeFailed("Request " + op + " is too large for the agent");
  }
  // The length and the body in one write: one system call, and one wake-up of the agent.
  std::string frame;
  appendFrame(frame, body);
  shred(body);
  sendFrames(frame);
  receiveRepliesDue();
  return protocol::decodeReply(receive());
}

void LocalRpcSession::sendGetObjects(const std::vector<SID>& sids, int flags) {
  if (!socket_.valid()) exchangeFailed("The connection to the agent was lost earlier in this run");
  if (lookups_.size() + sids.size() > MAX_LOOKUPS_IN_FLIGHT)
    exchangeFailed("More than " + std::to_string(MAX_LOOKUPS_IN_FLIGHT) + " lookups in flight");
  std::string frames;
  for (const SID& sid : sids)
    appendFrame(frames, json{{"op", "getObject"}, {"args", {{"sid", sid.toMSString()}, {"flags", flags}}}}.dump());
  sendFrames(frames);
  lookups_.insert(lookups_.end(), sids.begin(), sids.end());
}

boost::shared_ptr<KivoObj> LocalRpcSession::takeObject() {
  if (!socket_.valid()) exchangeFailed("The connection to the agent was lost earlier in this run");
  if (lookups_.empty()) exchangeFailed("No lookup in flight to take a reply for");
  std::string body;
  if (!early_.empty()) {
    body = std::move(early_.front());
    early_.pop_front();
    earlyBytes_ -= body.size();
  } else {
    body = receive();
  }
  const SID asked = std::move(lookups_.front());
  lookups_.pop_front();
  boost::shared_ptr<KivoObj> object = protocol::decodeKivoObj(protocol::decodeReply(body));
  if (object->sid() != asked) {
    lose();
    exchangeFailed("The agent answered the lookup of " + asked.toMSString() + " for " + object->sid().toMSString() +
                   ": its replies are out of step with the requests");
  }
  return object;
}

LocalRpcSession::LocalRpcSession(const std::string& path, bool, bool) : path_(path) {
  std::string resolved;
  const std::string pathDistrust = agentSocketDistrust(path, resolved);
  if (!pathDistrust.empty()) notTrusted(path, pathDistrust);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The checked path, links resolved: connecting by the given one would follow the links again.
  if (resolved.size() >= sizeof address.sun_path) exchangeFailed("Agent socket path too long: " + resolved);
  std::memcpy(address.sun_path, resolved.c_str(), resolved.size() + 1);
  socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_.valid()) exchangeFailed(std::string("Cannot create a socket for the agent: ") + std::strerror(errno));
  const Clock::time_point deadline = Clock::now() + CONNECT_TIMEOUT;
  while (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == EAGAIN || errno == EINTR) {
      waitFor(socket_.get(), POLLOUT, deadline, "while it was connected to");
      continue;
    }
    unreachable(path, std::strerror(errno));
  }
  const std::string peerDistrust = agentPeerDistrust(socket_.get());
  if (!peerDistrust.empty()) {
    socket_.reset();
    notTrusted(path, peerDistrust);
  }
}

LocalRpcSession::~LocalRpcSession() = default;

void LocalRpcSession::close() { socket_.reset(); }

int LocalRpcSession::authenticateProcess() {
  exchange("authenticate", json::object());
  return 0;
}

std::string LocalRpcSession::getNtlmDomain(const std::string& domain) {
  return protocol::decodeName(exchange("getNtlmDomain", {{"domain", domain}}));
}

boost::shared_ptr<ADObjectList> LocalRpcSession::ldapSearch(const std::string& domain, const std::string& filter,
                                                            const std::string& base, const char* const* attributes,
                                                            int scope, int limit, bool flag) {
  const json result = exchange("ldapSearch", {{"domain", domain},
                                              {"filter", filter},
                                              {"base", base},
                                              {"attributes", attributeList(attributes)},
                                              {"scope", scope},
                                              {"limit", limit},
                                              {"flag", flag}});
  return protocol::decodeObjectList(result);
}

boost::shared_ptr<ADObject> LocalRpcSession::ldapFetch(const std::string& domain, const std::string& dn,
                                                       const char* const* attributes, bool flag) {
  const json result = exchange(
      "ldapFetch", {{"domain", domain}, {"dn", dn}, {"attributes", attributeList(attributes)}, {"flag", flag}});
  return protocol::decodeFetchedObject(result);
}

boost::shared_ptr<KivoObj> LocalRpcSession::getObject(const SID& sid, int flags) {
  const json result = exchange("getObject", {{"sid", sid.toMSString()}, {"flags", flags}});
  return protocol::decodeKivoObj(result);
}

int LocalRpcSession::setMachinePassword(const Shredder& password) {
  json result;
  try {
    result = exchange("setMachinePassword", {{"password", std::string(password.c_str(), password.size())}});
  } catch (const AgentException& refusal) {
    // The agent refused the password: a result code, as for any other rejection of it.
    return refusal.rc();
  }
  return protocol::decodeRc(result);
}

std::string DN::dnFromDomain(const std::string& domain) {
  std::string dn;
  std::size_t start = 0;
  while (start <= domain.size()) {
    std::size_t dot = domain.find('.', start);
    if (dot == std::string::npos) dot = domain.size();
    if (dot > start) dn += (dn.empty() ? "DC=" : ",DC=") + domain.substr(start, dot - start);
    start = dot + 1;
  }
  return dn;
}

std::string loadSetting(const std::string& key) {
  std::string text;
  bool present = false;
  try {
    present = readFileIfExists(JOIN_STATE_PATH, text);
  } catch (const KIVOException& e) {
    exchangeFailed(std::string("Cannot read the agent's join state: ") + e.what());
  }
  if (!present) exchangeFailed(std::string("The host is not joined to a domain (") + JOIN_STATE_PATH + " is missing)");
  return settingFromJoinState(text, key);
}

std::string settingFromJoinState(const std::string& text, const std::string& key) {
  const bool tooDeep = protocol::nestedDeeperThan(text, protocol::MAX_NESTING);
  const json state = tooDeep ? json(json::value_t::discarded) : json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object())
    exchangeFailed(std::string("The agent's join state ") + JOIN_STATE_PATH + " is damaged");
  auto it = state.find(key);
  if (it == state.end() || !it->is_string()) exchangeFailed("The agent's join state has no setting " + key);
  return it->get<std::string>();
}

std::string agentSocketDistrust(const std::string& path, std::string& resolved) {
  try {
    resolved = resolveTrustedPath(systemFileSystem(), path, 0);
  } catch (const UntrustedPath& e) {
    return e.what();
  } catch (const KIVOException& e) {
    unreachable(path, e.what());
  }
  const std::string directory = directoryOf(resolved);
  struct stat info {};
  if (::lstat(directory.c_str(), &info) != 0) unreachable(path, std::strerror(errno));
  // The resolution let a sticky directory pass; here whoever may add a name could have bound it.
  if (info.st_uid != 0) return formatMessage("%s belongs to uid %u", directory.c_str(), info.st_uid);
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return directory + " can be written by users other than root, sticky bit or not";
  if (::lstat(resolved.c_str(), &info) != 0) unreachable(path, std::strerror(errno));
  if (!S_ISSOCK(info.st_mode)) return resolved + " is not a socket";
  if (info.st_uid != 0) return formatMessage("%s belongs to uid %u", resolved.c_str(), info.st_uid);
  return "";
}

std::string agentPeerDistrust(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return std::string("the peer's credentials cannot be read: ") + std::strerror(errno);
  if (peer.uid != 0) return formatMessage("the peer is uid %u, not root", peer.uid);
  return "";
}

}  // namespace kivo
