// Where the Samba installation that the agent serves keeps its secrets, and the machine
// account's records there. Test and demo stand-in, not product code.
#pragma once

#include <cstdint>
#include <string>

namespace quorix_standin {

// The Samba base path recorded in the agent's configuration file (its "samba.base.path"
// setting), or the default installation when the file or the setting is missing.
std::string sambaBasePath(const std::string& agentConfig);

// The secrets database of the Samba installation at basePath, found as tessary finds it with
// the support library (kivo::SambaInfo): secrets.tdb in the private directory that its smb.conf
// sets ("private dir", read as Samba reads it: quotes, variables such as %L, includes, config
// file), else the one its smbd reports (`smbd -b`), else <basePath>/private; the smb.conf is the
// one `smbd -b` names, else <basePath>/lib/smb.conf. The build is asked once per base path in
// the life of the process. Throws std::runtime_error when tessary would not take what it found
// (an smbd or an included file that a user other than root could have changed, a location that
// is no plain absolute path, a configuration Samba would not load).
std::string secretsPathOf(const std::string& basePath);

// Stores the machine account's password for Samba, as Samba 3.0 keeps it: under
// SECRETS/MACHINE_PASSWORD/<DOMAIN> the password and a zero byte, under
// SECRETS/MACHINE_LAST_CHANGE_TIME/<DOMAIN> the time and under
// SECRETS/MACHINE_SEC_CHANNEL_TYPE/<DOMAIN> 2 (a workstation), each a 32-bit little-endian
// number. The keys carry no zero byte; the domain is upper-cased. The three records are written
// in one transaction of libtdb, as Samba writes its secrets; the database is made (mode 0600)
// when missing, its directory never. Throws std::runtime_error saying what failed.
void storeMachinePassword(const std::string& secretsPath, const std::string& domain, const std::string& password,
                          std::uint32_t changeTime);

}  // namespace quorix_standin
