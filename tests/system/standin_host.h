#pragma once
// Lays the agent's pieces into a throwaway root: the stand-in client API library and
// ID-mapper module, the join state and the stand-in agent daemon.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace tessary_test {

/// Which build of each stand-in component to lay down (folders of the stand-in modules build).
struct AgentComponents {
  std::string velapi = "velapi";  // or "velapi-no-entry"; empty: none
  std::string velapiFileName = "libvelapi.so";
  std::string qrx = "qrx";  // or "qrx-v3", "qrx-null-version", "qrx-no-entry"; empty: none
  std::string qrxFileName = "qrx.so";
};

/// Copies the chosen components to /usr/share/quorix/lib and <libDir>/idmap.
void layAgentComponents(Sandbox& sandbox, const std::string& libDir = "/opt/zenthra/samba/lib",
                        const AgentComponents& components = {});

/// The snapshot of the sample domain EXAMPLE.COM that the stand-in agent serves by default.
std::string sampleDomainLdif();

/// The stand-in agent daemon running inside one sandbox, serving a directory snapshot.
class StandInAgent {
 public:
  explicit StandInAgent(Sandbox& sandbox) : sandbox_(sandbox) {}
  ~StandInAgent();
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;

  /// Writes the join state of filesrv.example.com in EXAMPLE.COM (plus extra "--set key=value" arguments).
  void join(const std::vector<std::string>& extra = {});
  /// Lays the snapshot (the sample domain when empty) and starts serving; waits until ready.
  /// extraArgs go to the daemon (such as "--refuse", "<op>").
  void start(const std::string& snapshotLdif = "", const std::vector<std::string>& extraArgs = {});
  /// Starts serving the directory of the domain controller at url (ldap://…), which it reaches
  /// as the domain's administrator; waits until ready.
  void startAgainst(const std::string& url, const std::string& adminPassword,
                    const std::vector<std::string>& extraArgs = {});
  /// From now on start() without a snapshot serves the domain controller at url instead of
  /// the sample domain's snapshot (startAgainst).
  void useDomainController(const std::string& url, const std::string& adminPassword) {
    dcUrl_ = url;
    dcAdminPassword_ = adminPassword;
  }
  void stop();
  /// What the running daemon has written so far.
  std::string output() const { return sandbox_.spawnOutput(pid_); }

 private:
  Sandbox& sandbox_;
  pid_t pid_ = -1;
  std::string dcUrl_, dcAdminPassword_;
};

/// Everything a joined file server needs, with the stand-in Samba 3.0 tree at basePath.
void prepareJoinedHost(Sandbox& sandbox, StandInAgent& agent, const std::string& agentConfig = "");

}  // namespace tessary_test

namespace tessary_test {

/// The SID of the sample domain's object with this relative ID.
std::string sampleSid(int rid);

/// One record of a tdb file: its key and its value, as stored.
using TdbRecord = std::pair<std::string, std::string>;

/// What winbind's idmap database holds for these mappings ("UID 10001" → SID text): the
/// version and high-water-mark records, then every mapping both ways, keys and values as text
/// with their terminating zero byte.
std::vector<TdbRecord> winbindRecords(const std::vector<std::pair<std::string, std::string>>& mappings,
                                      unsigned highWaterMark = 1000);

/// The bytes of a tdb file holding the records, made with libtdb outside the sandbox.
std::string tdbImage(const std::vector<TdbRecord>& records);

/// Writes a winbindd_idmap.tdb at path (inside the root, mode 0600) with winbindRecords.
void writeIdmapDatabase(Sandbox& sandbox, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& mappings);

/// The winbind host's files that -r puts back.
extern const char* const RESTORED_FILES[3];

/// Which kind of temporary file of an edit a path names ("<file>.new", "<file>.tmp-XXXXXX", …);
/// "" when none.
std::string temporaryKind(const std::string& path);

/// A file server that used winbind before: a joined host (prepareJoinedHost) whose
/// nsswitch.conf and Debian PAM stack use winbind, with winbind's idmap database, an
/// administrator's smb.conf with shares, home directories, a Kerberos configuration and
/// Debian's own net command (DEBIAN_NET) at /usr/bin/net.
void prepareWinbindHost(Sandbox& sandbox, StandInAgent& agent);

/// The records of a tdb as tdbdump prints them, one text per record; nullopt when the file is
/// missing or tdbdump cannot read it (the reason then in failure). The values that the agent's
/// every password change makes new (SECRETS/MACHINE_PASSWORD/ and
/// SECRETS/MACHINE_LAST_CHANGE_TIME/) are shown by their size only.
std::optional<std::set<std::string>> secretsRecords(const Sandbox& sandbox, const std::string& path,
                                                    std::string& failure);

/// A secrets database for comparing states: its mode and its records as secretsRecords shows
/// them (the agent's password and time of change by their size only); "absent" when missing.
std::string describeSecrets(const Sandbox& sandbox, const std::string& path);

/// Lays a read-only file system holding a copy of dir over it (smb.conf's directory, say); true
/// when that worked.
bool makeReadOnly(Sandbox& sandbox, const std::string& dir);

/// What is at path inside the root, for comparing states: mode, owner and type, with a link's
/// target and a file's content (short text whole, so a failure says what was found; else its
/// size and a hash); "absent" when nothing.
std::string describePath(const Sandbox& sandbox, const std::string& path);

/// Runs --check --json, then -c --json, and expects the preview to have named exactly the paths
/// the configure run then changed (backups and the secrets database apart, which the preview
/// names among its other changes), and a preview afterwards to find nothing pending.
void expectPreviewIsWhatTheRunChanges(const Sandbox& sandbox);

/// The files prepareWinbindHost lays down, for comparing before and after.
extern const char* const WINBIND_NSSWITCH;
extern const char* const WINBIND_COMMON_AUTH;
extern const char* const ADMIN_SMB_CONF;
extern const char* const DEBIAN_NET;

}  // namespace tessary_test
