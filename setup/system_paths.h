#pragma once
// The system files that the configure run edits and restore puts back, and the name their
// backups take: one definition, so that restore always looks where the edits left them.

namespace syspath {

constexpr const char* NSSWITCH = "/etc/nsswitch.conf";
constexpr const char* PAM_DIRECTORY = "/etc/pam.d/";
constexpr const char* PAM_CONF = "/etc/pam.conf";
/// Appended to a file's path to name its backup (and the copy of the idmap database).
constexpr const char* BACKUP_SUFFIX = ".pre_tessary";

}  // namespace syspath
