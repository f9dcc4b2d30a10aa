#pragma once
// Reading parameters out of smb.conf text the way Samba does.
#include <map>
#include <string>

namespace kivo {

/// A parameter name as Samba compares it: letter case, blanks and underscores ignored.
std::string normaliseParameterName(const std::string& name);

/// The parameters of one section (name compared without letter case; "global" also
/// matches "globals"), keyed by normalised name. Continuation lines (a line ending in
/// a backslash) are joined, comment lines ("#" or ";") and lines without "=" are skipped,
/// and a later setting of a parameter replaces an earlier one, as in Samba.
std::map<std::string, std::string> readSmbConfSection(const std::string& text, const std::string& section);

}  // namespace kivo
