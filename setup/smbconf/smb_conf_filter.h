#pragma once
// The text side of the smb.conf merge: which lines of an existing file survive, and the merged
// content built from them, as functions of text that need no files.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/smb_conf_reader.h"

namespace smbconf {

/// The lines of an existing file that the merge keeps, in their order: every section but the
/// global one and the test share, each with all its lines as they stand, wherever it stands.
/// Lines are read as Samba reads them: a header is a line whose first visible character is
/// "[" (its name up to "]", blanks and letter case aside); a line whose first visible
/// character is "#" or ";" is a comment; any other line ending in a backslash goes on with the
/// next, which is then never a header. Every [global] or [globals] section and the lines before
/// the first header (global settings too) are dropped, and so is every [samba-test] section.
/// A byte-order mark is no blank, as in Samba: a header after one opens nothing. A kept last
/// line that would go on with whatever follows is ended by an empty line.
std::vector<std::string> keptLines(const std::vector<std::string>& lines);

/// How the merge weighs the administrator's value of a parameter that the generated block sets
/// against the generated value.
enum class Weighing {
  GENERATED,  // the generated value stands, and it is no less strict: nothing to say
  KEPT,       // the administrator's value is stricter and does not break the join: it stands
  REPLACED,   // the generated value must stand for the interop, though it means something else
};
/// The weighing for the parameter name (normalised as normaliseParameterName does) between the
/// two values as Samba reads them: names of values compared as Samba compares them (letter case
/// and blanks aside), booleans and signing levels by what they mean, whichever of their
/// spellings. Stricter values kept: server signing at "required" (or "mandatory", "force", ...)
/// over a lower level; a template shell that refuses logins (an absolute .../false or
/// .../nologin) over one that allows them; No over Yes for the winbind enumerations and core
/// files. Replaced with a warning where they differ: security, realm, workgroup, netbios name,
/// auth methods, machine password timeout, passdb backend, use kerberos keytab, idmap backend,
/// idmap standard mappers, any other template shell, winbind use default domain and winbind
/// nested groups. Every other parameter (server string, syslog, a database location) is
/// GENERATED.
Weighing weigh(const std::string& name, const std::string& administrators, const std::string& generated);

/// One of the generated parameters whose administrator's value the merge replaced although it
/// means something else: named as the generated block writes it, the values as Samba read them.
struct Replacement {
  std::string name;
  std::string was;
  std::string now;
};

/// A merged file and the administrator's global parameters it kept, each named as first written.
struct Merged {
  std::string content;
  std::vector<std::string> keptGlobals;
  /// The administrator's stricter values that stand in the generated block, as "name = value",
  /// in the block's order.
  std::vector<std::string> keptStricter;
  std::vector<Replacement> replaced;
};

/// The merged file. The administrator's global settings stay, each global section (and the
/// settings before the first header) as a [global] section of its parameter lines that the
/// generated block does not set (its includes among them), so that every share inherits what it
/// did; comments, blank lines and the lines that set what the generated block sets go. The
/// generated block follows the last of these sections, so that nothing the administrator's
/// settings or includes say overrides it; the kept sections (see keptLines) stand around them
/// as they stood, and the test share ends the file. Where no global setting is kept, that is:
/// the generated block, the kept lines, each followed by "\n", and the test share. With
/// variables, the variables that need no client in a kept include's name are substituted as
/// Samba did at that point, so that the name means what it meant whatever the generated block
/// now sets before it.
/// Each parameter of the generated block is weighed (see weigh) against the value Samba took
/// from the existing file's global settings, through its includes when include reads them (the
/// last setting wins); a stricter value takes the place of the generated one on the block's own
/// line, so that a merge of the merged file finds it again and keeps it.
Merged merge(const std::string& existing, const std::string& generatedBlock, const std::string& testShare,
             const kivo::SmbConfVariables* variables = nullptr,
             const kivo::IncludeReader& include = kivo::IncludeReader());
/// merge's content.
std::string mergedContent(const std::string& existing, const std::string& generatedBlock, const std::string& testShare);

}  // namespace smbconf
