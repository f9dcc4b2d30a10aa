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

/// Fetches the text of an included file; false when there is no such file (Samba then goes on
/// without it).
using IncludeReader = std::function<bool(const std::string& path, std::string& text)>;

/// One section's parameters as Samba reads them.
struct SmbConfSection {
  std::map<std::string, std::string> parameters;  // by normalised name; the last setting wins
  std::vector<std::string> includes;              // the files the section includes, in order
  std::string problem;                            // why Samba would not load the file; "" when it would
};

/// The parameters of one section (name compared without letter case or surrounding blanks;
/// "global" also matches "globals"; every section of that name counts), keyed by normalised
/// name. Read as Samba reads it (a byte-order mark is no blank: a header after one opens nothing,
/// and what follows stays in the section before it); a line whose
/// first visible character is "#" or ";" is a comment and never continues; any other line
/// ending in a backslash continues on the next; runs of blanks in a value are one space; lines
/// without "=" are skipped; a later setting replaces an earlier one. An include parameter, in
/// any section, splices the named file in at that point (the file name as written: a relative
/// one is taken from the current directory, as Samba does) when include is given; a missing
/// file is skipped, and includes nested more than 100 deep are a problem, as in Samba.
SmbConfSection readSmbConfSection(const std::string& text, const std::string& section,
                                  const IncludeReader& include = IncludeReader());

}  // namespace kivo
