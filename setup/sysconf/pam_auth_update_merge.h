#pragma once
// Whether Debian's pam-auth-update can merge the administrator's /etc/pam.d/common-* files
// with the profiles its state under /var/lib/pam says it wrote there, as pam-auth-update
// (libpam-runtime 1.5) decides it before it rewrites them. When it cannot, it refuses with
// "Local modifications to /etc/pam.d/common-*, not updating." and changes nothing.
#include <string>

namespace pamauthupdate {

/// One stack type: type is "auth", "account", "password", "session" or
/// "session-noninteractive"; saved is the state file's text, current the common file's.
bool typeMerges(const std::string& type, const std::string& saved, const std::string& current);

}  // namespace pamauthupdate
