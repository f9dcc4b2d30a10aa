#include "support/smb_conf_reader.h"

#include <sstream>
#include <vector>

#include "support/text.h"

namespace kivo {
namespace {

// Samba stops loading a configuration whose includes go deeper than this.
constexpr int MAX_INCLUDE_DEPTH = 100;

// Other names Samba accepts for the parameters tessary reads, normalised, with their main name.
struct Synonym {
  const char* name;
  const char* main;
};
const Synonym SYNONYMS[] = {{"lockdir", "lockdirectory"}, {"privatedirectory", "privatedir"}};

bool isCommentStart(char c) { return c == '#' || c == ';'; }

std::size_t firstVisible(const std::string& line) {
  std::size_t at = 0;
  while (at < line.size() && isWhiteSpace(line[at])) ++at;
  return at;
}

// The logical lines of one file's text.
std::vector<std::string> logicalLines(const std::string& text) {
  std::vector<std::string> physical;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) physical.push_back(line);
  std::vector<std::string> lines;
  for (const SmbConfLine& line : smbConfLines(physical)) lines.push_back(line.text);
  return lines;
}

// A value as Samba keeps it: trimmed, every run of blanks one space.
std::string compressBlanks(const std::string& value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (isWhiteSpace(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string sectionName(const std::string& header) {
  const std::size_t close = header.find(']');
  return lower(trimWhiteSpace(header.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
}

bool sameSection(const std::string& found, const std::string& wanted) {
  const std::string w = lower(wanted);
  if (found == w) return true;
  return w == "global" && found == "globals";
}

// Follows the text of the configuration and of the files it includes, in Samba's order; the
// section being read carries on from a file into the one that included it, as in Samba.
class SectionReader {
 public:
  SectionReader(const std::string& section, const IncludeReader& include)
      : section_(section), include_(include), inSection_(sameSection("global", section)) {}

  void read(const std::string& text, int depth) {
    for (const std::string& raw : logicalLines(text)) {
      if (!result.problem.empty()) return;
      readLine(trimWhiteSpace(raw), depth);
    }
  }

  SmbConfSection result;

 private:
  void readLine(const std::string& line, int depth) {
    if (line.empty() || isCommentStart(line[0])) return;
    if (line[0] == '[') {
      inSection_ = sameSection(sectionName(line), section_);
      return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return;
    const std::string name = normaliseParameterName(line.substr(0, equals));
    const std::string value = compressBlanks(line.substr(equals + 1));
    if (name == "include") {
      if (inSection_) result.includes.push_back(value);
      follow(value, depth);
      return;
    }
    if (inSection_ && !name.empty()) result.parameters[name] = value;
  }

  void follow(const std::string& path, int depth) {
    if (!include_ || path.empty()) return;
    if (depth + 1 > MAX_INCLUDE_DEPTH) {
      result.problem = "includes are nested more than " + std::to_string(MAX_INCLUDE_DEPTH) + " deep (at " + path + ")";
      return;
    }
    std::string text;
    if (include_(path, text)) read(text, depth + 1);
  }

  const std::string section_;
  const IncludeReader& include_;
  bool inSection_;
};

}  // namespace

std::vector<SmbConfLine> smbConfLines(const std::vector<std::string>& physical) {
  std::vector<SmbConfLine> lines;
  SmbConfLine current;
  bool continuing = false;
  for (std::size_t i = 0; i < physical.size(); ++i) {
    std::string part = physical[i];
    if (!part.empty() && part.back() == '\r') part.pop_back();
    if (!continuing) current = SmbConfLine{i, i, "", false};
    const std::size_t start = firstVisible(part);
    const bool comment = !continuing && start < part.size() && isCommentStart(part[start]);
    if (!comment) {
      while (!part.empty() && isBlankOrTab(part.back())) part.pop_back();
      continuing = !part.empty() && part.back() == '\\';
      if (continuing) part.pop_back();
    }
    current.text += part;
    current.end = i + 1;
    if (!continuing) lines.push_back(current);
  }
  if (continuing) {
    current.unfinished = true;
    lines.push_back(current);
  }
  return lines;
}

std::string normaliseParameterName(const std::string& name) {
  std::string out;
  for (const char c : lower(name))
    if (!isWhiteSpace(c)) out.push_back(c);
  for (const Synonym& synonym : SYNONYMS)
    if (out == synonym.name) return synonym.main;
  return out;
}

SmbConfSection readSmbConfSection(const std::string& text, const std::string& section, const IncludeReader& include) {
  SectionReader reader(section, include);
  reader.read(text, 0);
  return reader.result;
}

}  // namespace kivo
