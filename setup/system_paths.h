#pragma once
// The fixed places on a host that tessary reads, scans or edits, and the name backups take:
// one definition, so that restore looks where the edits left them, and so that whatever
// stands in for a host (the test roots) can hide every one of them from the machine it runs on.

namespace syspath {

constexpr const char* NSSWITCH = "/etc/nsswitch.conf";
constexpr const char* PAM_DIRECTORY = "/etc/pam.d/";
constexpr const char* PAM_CONF = "/etc/pam.conf";
/// Where libpam looks a service up when /etc/pam.d has no file of that name.
constexpr const char* PAM_VENDOR_DIRECTORY = "/usr/lib/pam.d/";
/// tessary's own records of what it changed outside the places restore looks at by itself.
constexpr const char* STATE_DIRECTORY = "/var/lib/tessary";
/// The journal of a configure run that has not ended: what undoes each of its changes.
constexpr const char* JOURNAL_DIRECTORY = "/var/lib/tessary/journal";
/// The PAM files edited outside /etc/pam.d and the overrides written in place of vendor files.
constexpr const char* PAM_RECORDS = "/var/lib/tessary/pam-files";
/// Debian's manager of /etc/pam.d/common-*, and the state it keeps of what it wrote there.
constexpr const char* PAM_AUTH_UPDATE = "/usr/sbin/pam-auth-update";
constexpr const char* PAM_AUTH_UPDATE_STATE = "/var/lib/pam";
/// The stack types it writes: /etc/pam.d/common-<type> and its state file <state>/<type>.
constexpr const char* PAM_AUTH_UPDATE_TYPES[] = {"auth", "account", "password", "session", "session-noninteractive"};
/// The state file of the profiles it has seen.
constexpr const char* PAM_AUTH_UPDATE_SEEN = "/var/lib/pam/seen";
/// The profiles it writes the common files from, as the packages installed them (left to the
/// test roots as the host has them, as pam-auth-update itself is).
constexpr const char* PAM_AUTH_UPDATE_PROFILES = "/usr/share/pam-configs";
/// winbind's idmap database, in the Samba build's idmap directory.
constexpr const char* IDMAP_DATABASE = "winbindd_idmap.tdb";
/// The share the generated smb.conf offers for testing, made world-writable.
constexpr const char* TEST_SHARE_DIRECTORY = "/samba-test";
/// Appended to a file's path to name its backup (and the copy of the idmap database).
constexpr const char* BACKUP_SUFFIX = ".pre_tessary";

/// The supported Samba's base path when neither the command line nor the agent names one.
constexpr const char* DEFAULT_SAMBA_BASE = "/opt/zenthra/samba";
/// Where the conflict scan looks for another Samba's daemon, as <prefix>/sbin/smbd.
constexpr const char* SAMBA_PREFIXES[] = {DEFAULT_SAMBA_BASE, "/opt/samba", "/usr",
                                          "/usr/local/samba", "/usr/local", "/"};
/// The client API library of the agent.
constexpr const char* VELAPI_DIRECTORY = "/usr/share/quorix/lib";
/// Taken by the runs that change files.
constexpr const char* RUN_LOCK = "/run/tessary.lock";

/// The command links: every entry of <base><sourceSuffix> gets a link in linkDirectory.
struct CommandLinkPass {
  const char* sourceSuffix;
  const char* linkDirectory;
};
constexpr CommandLinkPass COMMAND_LINK_PASSES[] = {{"/sbin", "/usr/sbin"}, {"/bin", "/usr/bin"}};

/// Everything of a host's own that tessary reads or scans at a fixed path, and the state of a
/// distribution's own Samba that Samba's tools read by default. A test root hides each entry
/// (a directory with all it holds) before it lays its sample host, so that the machine it
/// runs on cannot show through. A new fixed path read by tessary belongs here.
constexpr const char* HOST_STATE[] = {
    // NSS, PAM, name resolution and Kerberos
    "/etc/nsswitch.conf", "/etc/pam.d", "/etc/pam.conf", "/usr/lib/pam.d", "/var/lib/pam", "/etc/hosts",
    "/etc/krb5.conf", "/etc/krb5.conf.d",
    // the agent: its configuration, join state and socket, client library
    "/etc/quorix", "/var/quorix", "/usr/share/quorix",
    // Samba installations the conflict scan finds, and the default base path
    "/opt/zenthra/samba", "/opt/samba", "/usr/local/samba", "/usr/sbin/smbd", "/usr/local/sbin/smbd", "/sbin/smbd",
    // a distribution's Samba: configuration and state
    "/etc/samba", "/var/lib/samba", "/var/cache/samba", "/run/samba",
    // the run lock, tessary's own records, and journald's socket
    "/run/tessary.lock", "/var/lib/tessary", "/run/systemd/journal"};

}  // namespace syspath
