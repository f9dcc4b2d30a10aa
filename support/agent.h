#pragma once
// The session with the running agent, its directory objects and the host's join state.
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/exception.h"
#include "support/files.h"
#include "support/shredder.h"
#include "support/sid.h"

namespace kivo {

/// The agent refused a request; the text is the agent's reason.
class AgentException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

/// The agent took a connection or began a reply and then sent nothing more in time: it hangs
/// rather than being absent. The text names the agent's socket once a session has it.
class AgentStoppedAnswering : public IOException {
 public:
  using IOException::IOException;
};

extern const char* const AGENT_ENDPOINT;   // "/var/quorix/daemon"
extern const char* const JOIN_STATE_PATH;  // "/var/quorix/join.json"

// Directory attribute names.
extern const char* const AD_CN;
extern const char* const AD_DN;
extern const char* const AD_OBJECT_SID;
extern const char* const AD_USERNAME;
extern const char* const AD_DNS_NAME;
extern const char* const AD_OBJECT_CATEGORY;

namespace WELL_KNOWN_RID {
constexpr std::uint32_t DOMAIN_USERS = 513;
}

/// A directory entry as a search or fetch returns it.
class ADObject {
 public:
  ADObject(std::string dn, SID sid, std::map<std::string, std::vector<std::string>> attributes);
  /// The first value of the attribute (names compared without letter case), "" when absent.
  std::string operator[](const std::string& name) const;
  const std::vector<std::string>& values(const std::string& name) const;
  const SID& sid() const { return sid_; }
  const std::string& dn() const { return dn_; }

 private:
  std::string dn_;
  SID sid_;
  std::map<std::string, std::vector<std::string>> attributes_;  // keyed by lower-case name
};

using ADObjectList = std::vector<boost::shared_ptr<ADObject>>;

/// An object the agent resolves from a SID: a user or a group.
class KivoObj {
 public:
  static constexpr int USER = 0;
  static constexpr int GROUP = 1;
  KivoObj(std::string name, SID sid) : name_(std::move(name)), sid_(std::move(sid)) {}
  virtual ~KivoObj();
  virtual int kind() const = 0;
  const std::string& name() const { return name_; }
  const SID& sid() const { return sid_; }

 private:
  std::string name_;
  SID sid_;
};

class User : public KivoObj {
 public:
  User(std::string name, SID sid, unsigned gid) : KivoObj(std::move(name), std::move(sid)), gid_(gid) {}
  int kind() const override { return USER; }
  unsigned gid() const { return gid_; }

 private:
  unsigned gid_;
};

class Group : public KivoObj {
 public:
  Group(std::string name, SID sid, std::vector<std::string> members)
      : KivoObj(std::move(name), std::move(sid)), members_(std::move(members)) {}
  int kind() const override { return GROUP; }
  const std::vector<std::string>& members() const { return members_; }

 private:
  std::vector<std::string> members_;
};

/// One connection to the agent. Every exchange has a deadline; a failed exchange (no agent,
/// an agent that is not trusted, refused connection, timeout, malformed or oversized reply)
/// throws IOException, a refusal by the agent AgentException.
class LocalRpcSession {
 public:
  /// Connects to the agent's socket at path once agentSocketDistrust and agentPeerDistrust
  /// find nothing wrong; nothing is sent before. The two flags are reserved and must be false.
  LocalRpcSession(const std::string& path, bool reserved1, bool reserved2);
  ~LocalRpcSession();
  LocalRpcSession(const LocalRpcSession&) = delete;
  LocalRpcSession& operator=(const LocalRpcSession&) = delete;

  /// Proves to the agent that this process runs as root; 0 on success.
  int authenticateProcess();
  std::string getNtlmDomain(const std::string& domain);
  /// attributes is a null-terminated list of names. Null or empty when nothing matches.
  boost::shared_ptr<ADObjectList> ldapSearch(const std::string& domain, const std::string& filter,
                                             const std::string& base, const char* const* attributes, int scope,
                                             int limit, bool flag);
  boost::shared_ptr<ADObject> ldapFetch(const std::string& domain, const std::string& dn, const char* const* attributes,
                                        bool flag);
  boost::shared_ptr<KivoObj> getObject(const SID& sid, int flags);
  /// Sends a getObject request for each SID, all in one write, without waiting for the
  /// replies: the agent answers the requests of a connection in the order they arrive, so
  /// many lookups share the wait for one. takeObject returns the replies in the same order;
  /// another request in between reads the replies still due first and keeps them. At most
  /// MAX_LOOKUPS_IN_FLIGHT lookups may be sent and not yet taken.
  void sendGetObjects(const std::vector<SID>& sids, int flags);
  /// The user or group of the oldest lookup of sendGetObjects not yet taken. Throws as
  /// getObject: AgentException when the agent refused that lookup, IOException for a reply
  /// that cannot be read. A reply for another SID than the one asked for means the replies are
  /// out of step with the requests: the session is closed then, as for a lost connection.
  boost::shared_ptr<KivoObj> takeObject();
  /// Lookups sent with sendGetObjects and not yet taken.
  std::size_t lookupsInFlight() const { return lookups_.size(); }
  /// 0 when the agent has set the new machine password, else the agent's result code
  /// (EACCES when it refused). A failed exchange still throws IOException.
  int setMachinePassword(const Shredder& password);
  void close();
  /// False once an exchange has failed on the connection itself (the agent went away, did
  /// not answer in time, or sent a frame that cannot be read): the stream may then be out of
  /// step, so the session is closed and every later request fails at once. A refusal or a
  /// malformed reply in a complete frame leaves the session usable.
  bool connected() const { return socket_.valid(); }

  static constexpr std::size_t MAX_REQUEST = 1024 * 1024;
  static constexpr std::size_t MAX_REPLY = 64 * 1024 * 1024;
  static constexpr std::size_t MAX_LOOKUPS_IN_FLIGHT = 256;
  /// Once a reply has begun, the longest the agent may send nothing more of it: it writes a
  /// reply at once, so such a pause means it has stopped.
  static constexpr std::chrono::seconds MID_REPLY_TIMEOUT{10};

  /// The frames arriving on one connected socket, read in large pieces: one receive call
  /// often brings many replies.
  class FrameReader {
   public:
    /// The body of the next frame from fd, read by the deadline: a 4-byte big-endian length,
    /// then that many bytes. Throws IOException when the length is 0 or above MAX_REPLY, the
    /// connection ends early or the deadline passes.
    std::string next(int fd, std::chrono::steady_clock::time_point deadline);
    /// Forgets what was read and not yet taken.
    void clear();

   private:
    /// Reads until at least size bytes are buffered past start_.
    void fill(int fd, std::size_t size, std::chrono::steady_clock::time_point deadline);
    std::string buffer_;
    std::size_t start_ = 0;
  };

 private:
  nlohmann::json exchange(const std::string& op, nlohmann::json args);
  void sendFrames(std::string& frames);
  /// The next reply's body; a failure to read it closes the session.
  std::string receive();
  /// Reads the replies still due to sendGetObjects, so that the next reply is a new request's.
  void receiveRepliesDue();
  /// Closes the connection and forgets every lookup in flight.
  void lose();
  /// failure, which came from a wait for the agent, as the agent at this session's socket.
  [[noreturn]] void stoppedAnswering(const AgentStoppedAnswering& failure);
  std::string path_;
  UniqueFd socket_;
  FrameReader reader_;
  std::deque<SID> lookups_;        // the SIDs of the lookups in flight, oldest first
  std::deque<std::string> early_;  // replies to the oldest of them, read before they were taken
  std::size_t earlyBytes_ = 0;
};

/// The DN of a domain's root: "example.com" gives "DC=example,DC=com".
namespace DN {
std::string dnFromDomain(const std::string& domain);
}

/// A setting of the host's join state (domain, host, des.salt, …). Throws IOException when
/// the host is not joined or the setting is absent.
std::string loadSetting(const std::string& key);
/// The text setting key of join state text (a JSON object); IOException when the text is not
/// such an object, is nested deeper than protocol::MAX_NESTING, or lacks the setting.
std::string settingFromJoinState(const std::string& text, const std::string& key);

/// Why the agent socket at path cannot be trusted with a machine password or with the SIDs it
/// answers; "" when it can, and resolved then holds the path to connect to. Trusted means: the
/// path leads only through directories root alone can change (resolveTrustedPath, for root) to
/// a socket owned by root, in a directory owned by root that neither its group nor others may
/// write to, sticky bit or not, since whoever may add entries there could have served it first.
/// Throws IOException when the socket or a directory on the way is missing or cannot be examined.
std::string agentSocketDistrust(const std::string& path, std::string& resolved);

/// Why the process at the other end of the connected Unix socket fd cannot be trusted as the
/// agent; "" when it can: the kernel says (SO_PEERCRED) it ran as root when it began to listen.
std::string agentPeerDistrust(int fd);

}  // namespace kivo
