// The stand-in agent's way into a test domain controller: the directory read over LDAP and the
// machine account's password set there, through Samba's own Python bindings
// (tests/dc/dc_directory.py). Test and demo stand-in, not product code.
#pragma once

#include <string>

namespace quorix_standin {

struct DomainController {
  std::string url;                // "ldap://dc1.example.com"
  std::string adminPasswordFile;  // the domain administrator's password, on its first line

  // The domain's objects as LDIF. Throws std::runtime_error with the tool's own words.
  std::string exportLdif() const;
  // Sets the password on the account (sAMAccountName, such as "FILESRV$"); the account's new
  // key version number. Throws std::runtime_error with the tool's own words.
  int setPassword(const std::string& account, const std::string& password) const;
};

}  // namespace quorix_standin
