#pragma once
// Failures of the setup operations and the result codes that become exit codes.
#include "support/exception.h"
#include "support/system_error.h"

namespace kivo {

class SambaSetupException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

}  // namespace kivo

namespace rc {
constexpr int NOT_ROOT = 9;
constexpr int AGENT_UNREACHABLE = 13;
constexpr int SECRETS_OPEN_FAILED = 40;
constexpr int IDMAP_MODULE_LOAD_FAILED = 156;
constexpr int IDMAP_STRUCTURE_VERSION = 157;
constexpr int IDMAP_VERSION_FAILED = 158;
constexpr int INTEROP_DISABLED = 159;
constexpr int PASSWORD_SYNC_FAILED = 160;
constexpr int VELAPI_LOAD_FAILED = 161;
constexpr int VELAPI_VERSION_FAILED = 162;
constexpr int SAMBA_NOT_FOUND = 163;
constexpr int SAMBA_WRONG_VERSION = 164;
constexpr int CONFLICTING_SAMBA = 165;
constexpr int SMB_CONF_MERGE_FAILED = 166;
constexpr int VELAPI_NOT_FOUND = 167;
constexpr int IDMAPPER_NOT_INSTALLED = 168;
/// The agent configuration file could not be read to its end or its new version written.
constexpr int AGENT_CONFIG_UPDATE_FAILED = 169;
constexpr int WRITE_SID_FAILED = 170;
constexpr int DOMAIN_SID_UNAVAILABLE = 171;
constexpr int COMPUTER_INFO_UNAVAILABLE = 172;
constexpr int DES_SALT_UNREADABLE = 173;
constexpr int RENAME_FAILED = 174;
constexpr int DELETE_FAILED = 175;
constexpr int SYMLINK_FAILED = 176;
/// The name-service switch file could not be read to its end or its new version written.
constexpr int NSS_UPDATE_FAILED = 177;
/// A backup copy could not be made; the edit that needed it is not made either.
constexpr int BACKUP_FAILED = 178;
/// An ID export file could not be written; the file already at its path is left as it was.
constexpr int EXPORT_FILE_FAILED = 179;
/// Another run that changes files holds the run lock.
constexpr int RUN_LOCKED = 180;
/// winbind's idmap database exists but cannot be read; nothing is exported or copied.
constexpr int IDMAP_UNREADABLE = 181;
/// The connection to the agent was lost during the ID export; no export file is changed.
constexpr int EXPORT_AGENT_LOST = 182;
/// The configure run finished, but PAM files that use pam_winbind were left as they were: no
/// edit could take it out without changing who can log in, or they could not be read.
constexpr int PAM_WINBIND_LEFT = 183;
/// A path to write leads through a directory or a link that another user controls.
constexpr int UNTRUSTED_PATH = 184;
/// --check found changes that a configure run would make (not a failure).
constexpr int CHANGES_PENDING = 185;
/// -r found no backup made by tessary to put back.
constexpr int NOTHING_RESTORED = 186;
constexpr int INTERRUPTED = 187;
/// What a failed, interrupted or killed configure run had changed could not all be put back: the
/// journal keeps the originals of what is not back, and the next run tries again.
constexpr int ROLLBACK_INCOMPLETE = 188;
/// Exit code of a command line that cannot be used.
constexpr int USAGE = 7;
/// Exit code of a Samba release that is too new, and of any failure other than a SambaSetupException.
constexpr int GENERAL_FAILURE = 6;
}  // namespace rc

/// Throws SambaSetupException with the message formatted into the 512-byte buffer.
/// A failed call ends its step: throws code with the message format describes, followed by ": "
/// and the reason the call failed (the text of its errno). The one place a failure's errno
/// becomes a step's words.
#define THROW_STEP_FAILED(code, failure, format, ...)                                                                  \
  throw ::kivo::SambaSetupException(                                                                                   \
      "samba_setup", __LINE__, ::kivo::formatMessage(format ": %s", ##__VA_ARGS__, ::kivo::reasonOf(failure)).c_str(), \
      "kivo::SambaSetupException", (code))

#define THROW_SETUP(code, ...)                                                                           \
  throw ::kivo::SambaSetupException("samba_setup", __LINE__, ::kivo::formatMessage(__VA_ARGS__).c_str(), \
                                    "kivo::SambaSetupException", (code))
