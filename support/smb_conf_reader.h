#pragma once
// Reading parameters out of smb.conf text the way Samba does.
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kivo {

/// A parameter name as Samba compares it: letter case and white space ignored (an underscore
/// counts: "netbios_name" is no parameter), and the synonyms Samba accepts for the parameters
/// read here taken to their main name ("lock dir" is "lock directory").
std::string normaliseParameterName(const std::string& name);

/// One logical line of smb.conf: the physical lines [first, end) and their text as Samba joins
/// them. A line ending in a backslash (blanks after it allowed) goes on with the next, without
/// the backslash; a comment line (first visible character "#" or ";") never does; a carriage
/// return before a line end is dropped. unfinished: the text ended inside a continued line.
struct SmbConfLine {
  std::size_t first = 0;
  std::size_t end = 0;
  std::string text;
  bool unfinished = false;
};
std::vector<SmbConfLine> smbConfLines(const std::vector<std::string>& physical);

/// Fetches the text of an included file, at most limit bytes; false when there is no such file
/// (Samba then goes on without it). A file larger than limit is reported by throwing a
/// KIVOException with code EFBIG.
using IncludeReader = std::function<bool(const std::string& path, std::string& text, std::size_t limit)>;

/// What Samba puts for the variables of a value that need no client (smb.conf(5), VARIABLE
/// SUBSTITUTIONS), as the daemons see them while they load their configuration.
struct SmbConfVariables {
  std::string netbiosName;  // %L and %N (no automounter): the NetBIOS name, in upper case
  std::string hostName;     // %h: the host name up to its first dot
  std::string version;      // %v: the Samba version
};

/// value with %L, %N, %h and %v replaced and %D (the domain of a user; none while loading)
/// removed, as Samba's basic substitution does; every other variable (those of a client or a
/// session, %T, %d) stays as written. %LOGONSERVER% is no %L.
std::string substituteVariables(const std::string& value, const SmbConfVariables& variables);

/// A string parameter as Samba 3.0 hands it out: the double quotes at its start and end removed,
/// unless that leaves a double quote inside, when it stays as written.
std::string unquoted(const std::string& value);

/// Where the text read comes from and how its includes are followed.
struct SmbConfSource {
  std::string name;       // the file's name: loops of includes back to it are found by it
  IncludeReader include;  // null: includes are not followed
  /// Substitutes the variables of include names; null: names are taken as written. %L and %N
  /// are the NetBIOS name set so far in the global section, else netbiosName, as in Samba.
  const SmbConfVariables* variables = nullptr;
};

/// The most that included files may add up to: a configuration that includes more is not
/// loaded (so a file that includes itself under another name is refused quickly).
constexpr std::size_t INCLUDED_TEXT_LIMIT = std::size_t{8} << 20;

/// One section's parameters as Samba reads them.
struct SmbConfSection {
  std::map<std::string, std::string> parameters;  // by normalised name; the last setting wins
  std::string problem;                            // why Samba would not load the file; "" when it would
};

/// The parameters of one section (name compared without letter case or surrounding blanks;
/// "global" also matches "globals"; every section of that name counts), keyed by normalised
/// name. Read as Samba reads it (a byte-order mark is no blank: a header after one opens nothing,
/// and what follows stays in the section before it); a line whose
/// first visible character is "#" or ";" is a comment and never continues; any other line
/// ending in a backslash continues on the next; runs of blanks in a value are one space; lines
/// without "=" are skipped; a later setting replaces an earlier one. An include parameter, in
/// any section, splices the named file in at that point (the file name as written, variables
/// substituted: a relative one is taken from the current directory, as Samba does) when the
/// source has an include reader; a missing file is skipped. A file that includes itself, on
/// its own or through others, includes nested more than 100 deep, and included files adding
/// up to more than INCLUDED_TEXT_LIMIT are problems: Samba would not load the configuration.
SmbConfSection readSmbConfSection(const std::string& text, const std::string& section, const SmbConfSource& source);
SmbConfSection readSmbConfSection(const std::string& text, const std::string& section,
                                  const IncludeReader& include = IncludeReader());

}  // namespace kivo
