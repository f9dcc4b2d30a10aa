#pragma once
// The text side of the smb.conf merge: which lines of an existing file survive, and the merged
// content built from them, as functions of text that need no files.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

/// The merged file: the generated block, the kept lines of existing each followed by "\n",
/// then the test share text.
std::string mergedContent(const std::string& existing, const std::string& generatedBlock, const std::string& testShare);

/// An output file stream whose bytes collect in memory, so the writers that take a file stream
/// can build a file's whole content before anything is written to disk.
class TextStream : public std::ofstream {
 public:
  TextStream() { std::basic_ios<char>::rdbuf(&text_); }
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;

  std::string text() const { return text_.str(); }

 private:
  std::stringbuf text_;
};

}  // namespace smbconf
