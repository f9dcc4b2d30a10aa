#pragma once
// Whether Debian's pam-auth-update can merge the administrator's /etc/pam.d/common-* files
// with the profiles its state under /var/lib/pam says it wrote there, as pam-auth-update
// (libpam-runtime 1.5) decides it before it rewrites them. When it cannot, it refuses with
// "Local modifications to /etc/pam.d/common-*, not updating." and changes nothing.
//
// Also how pam-auth-update reads its profiles (/usr/share/pam-configs) and its state, so that
// the profiles whose lines would put a module into the common files can be told.
#include <string>
#include <utility>
#include <vector>

namespace pamauthupdate {

/// The sections of a state file (/var/lib/pam/<type>): each profile it names after "Module: ",
/// with the lines that follow, in the file's order.
std::vector<std::pair<std::string, std::vector<std::string>>> savedProfiles(const std::string& saved);

/// A profile as pam-auth-update reads it (RFC 822-like fields, a field continued by the
/// indented lines after it).
struct Profile {
  /// Whether "Default: yes": pam-auth-update enables it the first time it sees it.
  bool byDefault = false;
  /// The lines it has pam-auth-update write into the common files, each as written there (with
  /// the type in front): those of every type whose "-Type" is Primary or Additional.
  std::vector<std::string> lines;
};
Profile parseProfile(const std::string& text);

/// Whether name can be passed to pam-auth-update as a profile and comes back as itself in its
/// state: a plain file name, not an option, without blanks, commas or control characters.
bool isPlainProfileName(const std::string& name);

/// One stack type: type is "auth", "account", "password", "session" or
/// "session-noninteractive"; saved is the state file's text, current the common file's.
bool typeMerges(const std::string& type, const std::string& saved, const std::string& current);

}  // namespace pamauthupdate
