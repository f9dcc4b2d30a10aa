#pragma once
// A test domain controller: Debian's Samba AD DC serving the sample domain EXAMPLE.COM (its
// SID, users, groups, memberships and the FILESRV computer object) inside a throwaway root with
// a loopback network of its own. Provisioning takes a minute: it is done once, into a template
// in the build directory, which every controller starts from.
#include <string>

#include "tests/sandbox/sandbox.h"

namespace tessary_test {

class TestDomainController {
 public:
  static constexpr const char* HOST_NAME = "dc1.example.com";
  static constexpr const char* URL = "ldap://dc1.example.com";
  /// The domain administrator's password; test data only.
  static constexpr const char* ADMIN_PASSWORD = "Sample-Domain-Admin-1";
  /// Samba 4's configuration as the member FILESRV, its own files under /srv/samba4, reading
  /// the secrets of the Samba 3.0 tree at /opt/zenthra/samba (written by configureMember).
  static constexpr const char* MEMBER_CONF = "/srv/samba4/smb.conf";
  static constexpr const char* MEMBER_STATE = "/srv/samba4/state";

  /// Why no domain controller can run on this machine; empty when one can.
  static std::string unavailable();
  /// Makes the provisioned template unless it is there for this Samba and this sample; safe
  /// against other test processes doing the same. Throws saying what failed.
  static void provision();

  /// Starts a controller from the template (provisioning it first when needed) and waits until
  /// LDAP, Kerberos and SMB answer. Throws with Samba's output when it does not.
  TestDomainController();
  /// Stops Samba; nothing of it is left running or listening.
  ~TestDomainController();
  TestDomainController(const TestDomainController&) = delete;
  TestDomainController& operator=(const TestDomainController&) = delete;

  /// The controller's own root.
  Sandbox& root() { return sandbox_; }
  /// Lets a member's commands (those it runs or spawns from now on) reach the controller, by
  /// name, over the controller's loopback network.
  void serve(Sandbox& member) const;
  /// Writes MEMBER_CONF into the member's root.
  static void configureMember(Sandbox& member);
  /// The account's key version number as the directory holds it (msDS-KeyVersionNumber).
  int keyVersion(const std::string& account) const;
  /// What Samba has written so far.
  std::string output() const;

 private:
  Sandbox sandbox_;
  pid_t samba_ = -1;
};

}  // namespace tessary_test
