#pragma once
// The lines of the user and group export files and the choices behind their fields, as
// functions of text.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "setup/idexport/idmap_scan.h"
#include "support/sid.h"

namespace idexport {

/// The group ID written when the nobody-GID setting is empty.
constexpr unsigned DEFAULT_NOBODY_GID = 65534;

/// An entry that no line of an export file can carry: a field would hold a ":", a line end or
/// a zero byte, a field would mean something else where the file lands (a compat entry, a
/// home directory that climbs out of its directory), or an ID is not one a password or group
/// file can hold.
/// Such an entry is left out like one the agent cannot resolve, rather than written as a line
/// that reads as other fields or other lines.
class UnexportableEntry : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Throws UnexportableEntry when text, the "what" of an entry, holds a ":", a line end or a
/// zero byte.
void checkField(const char* what, const std::string& text);
/// Throws UnexportableEntry when name, a user's or a group's, is one the password or group file
/// reads as something else: what checkField refuses, a leading "+", "-" or "@" (the compat
/// entries and netgroups of nsswitch's compat mode), or only dots (a directory in a path).
void checkName(const std::string& name);
/// Throws UnexportableEntry when home is what checkField refuses, is not an absolute path, or
/// holds a "." or ".." component: a home directory is used as it stands, never resolved.
void checkHomeDir(const std::string& home);
/// Throws UnexportableEntry when shell is what checkField refuses or is not an absolute path.
void checkShell(const std::string& shell);
/// Throws UnexportableEntry unless idText, the ID part of an idmap key, is decimal digits
/// naming an ID below 4294967295 (which stands for "no ID" in the system's calls).
void checkIdText(const std::string& idText);
/// Whether checkIdText accepts idText.
bool validIdText(const std::string& idText);

/// "name:x:uid:gid:name:home:shell" and a line end. Throws UnexportableEntry for a field that
/// the line cannot carry or that means something else there (checkName, checkHomeDir,
/// checkShell), or a gid of 4294967295.
std::string userLine(const std::string& name, unsigned uid, unsigned gid, const std::string& home,
                     const std::string& shell);
/// "name:x:gidText:members" and a line end. Throws UnexportableEntry for a field that the
/// line cannot carry, or a name that checkName refuses.
std::string groupLine(const std::string& name, const std::string& gidText, const std::string& members);
/// The agent's group name less everything up to and including its last "/".
std::string groupName(const std::string& agentName);
/// The members joined by ",": each is preceded by "," unless the text is still empty. A member
/// is the agent's text, written as it is (a distinguished name keeps its commas). Throws
/// UnexportableEntry for a member that holds what no field can hold.
std::string joinMembers(const std::vector<std::string>& members);

/// The members a group line can carry, in their order. A member text holding ",", ":", a line
/// end or a zero byte (the distinguished name of a member the agent did not turn into a name)
/// is replaced by the account name resolve gives for it; when resolve gives "" or a name that
/// still cannot be carried, the member is left out and leftOut is told its text and why. An
/// empty text is left out without a word.
std::vector<std::string> exportableMembers(const std::vector<std::string>& members,
                                           const std::function<std::string(const std::string&)>& resolve,
                                           const std::function<void(const std::string&, const char*)>& leftOut);

/// The nobody GID the setting's text names; DEFAULT_NOBODY_GID when it is empty.
unsigned nobodyGid(const std::string& setting);
/// The user's own group ID unless it is nobody; then the GID that winbind mapped to the Domain
/// Users group of the user's domain (sidToId value "GID n"), else nobody. A mapped value of
/// fewer than four characters throws std::out_of_range.
unsigned primaryGroup(unsigned userGid, unsigned nobody, kivo::SID userSid, const IdmapTable& sidToId);

/// One component of the home directory template: "" for an empty one, "/" and the workgroup
/// for "%D", "/" and the name for "%U", else "/" and the component unchanged.
std::string expandSegment(const std::string& segment, const std::string& name, const std::string& workgroup);

}  // namespace idexport
