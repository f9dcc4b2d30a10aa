#pragma once
// The line tests behind every line-based check and edit, as free functions of text.
#include <string>
#include <vector>

namespace linetest {

/// A comment line: not blank, and its very first character is "#" or ";".
bool isComment(const std::string& line);
/// text occurs in line, letter case ignored; never for a comment line when skipComments.
bool contains(const std::string& line, const std::string& text, bool skipComments);

/// The lines of a file's content as a line-by-line read gives them: split at "\n", the line
/// ends not included; a last line without "\n" is a line too; an empty content has none.
std::vector<std::string> splitLines(const std::string& content);
/// The lines, each followed by "\n".
std::string joinLines(const std::vector<std::string>& lines);

}  // namespace linetest
