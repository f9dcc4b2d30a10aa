#pragma once
// The text side of the smb.conf merge: which lines of an existing file survive, and the merged
// content built from them, as functions of text that need no files.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace smbconf {

/// Where the filter stands in the existing file.
enum class FilterState { BeforeGlobal, InGlobal, InTestShare, Copying };

/// Decides one line: returns whether it is kept and moves state to the state of the next line.
bool filterLine(FilterState& state, const std::string& line);

/// The lines of an existing file that the merge keeps, in their order.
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
