#include "support/smb_conf_reader.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include "support/exception.h"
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

// The variables substituted in an include name, %L as the global section has set it so far.
std::string includeName(const std::string& value, const SmbConfVariables* variables, const std::string& netbiosSoFar) {
  if (variables == nullptr) return value;
  SmbConfVariables now = *variables;
  if (!netbiosSoFar.empty()) now.netbiosName = netbiosSoFar;
  return substituteVariables(value, now);
}

// Follows the text of the configuration and of the files it includes, in Samba's order; the
// section being read carries on from a file into the one that included it, as in Samba.
class SectionReader {
 public:
  SectionReader(const std::string& section, const SmbConfSource& source)
      : section_(section), source_(source), inSection_(sameSection("global", section)), stack_{source.name} {}

  void read(const std::string& text) {
    for (const std::string& raw : logicalLines(text)) {
      if (!result.problem.empty()) return;
      readLine(trimWhiteSpace(raw));
    }
  }

  SmbConfSection result;

 private:
  void readLine(const std::string& line) {
    if (line.empty() || isCommentStart(line[0])) return;
    if (line[0] == '[') {
      inGlobal_ = sameSection(sectionName(line), "global");
      inSection_ = sameSection(sectionName(line), section_);
      return;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return;
    const std::string name = normaliseParameterName(line.substr(0, equals));
    const std::string value = compressBlanks(line.substr(equals + 1));
    if (name == "include") {
      follow(includeName(value, source_.variables, netbiosSoFar_));
      return;
    }
    if (inGlobal_ && name == "netbiosname") netbiosSoFar_ = upper(value);
    if (inSection_ && !name.empty()) result.parameters[name] = value;
  }

  void follow(const std::string& path) {
    if (!source_.include || path.empty()) return;
    for (const std::string& open : stack_)
      if (open == path) {
        result.problem = "it includes itself: " + chain(path);
        return;
      }
    if (static_cast<int>(stack_.size()) > MAX_INCLUDE_DEPTH) {
      result.problem = "includes are nested more than " + std::to_string(MAX_INCLUDE_DEPTH) + " deep (at " + path + ")";
      return;
    }
    const std::size_t room = INCLUDED_TEXT_LIMIT - included_;
    std::string text;
    bool tooLarge = false;
    try {
      if (!source_.include(path, text, room)) return;
    } catch (const KIVOException& failure) {
      if (failure.rc() != EFBIG) throw;
      tooLarge = true;
    }
    if (tooLarge || text.size() > room) {
      result.problem = "the files it includes add up to more than " + std::to_string(INCLUDED_TEXT_LIMIT >> 20) +
                       " MB (at " + path + ")";
      return;
    }
    included_ += text.size();
    stack_.push_back(path);
    read(text);
    stack_.pop_back();
  }

  // The files open from the first to path, which one of them includes again.
  std::string chain(const std::string& path) const {
    std::string out;
    for (const std::string& file : stack_)
      out += (file.empty() ? std::string("the configuration") : file) + " includes ";
    return out + path;
  }

  const std::string section_;
  const SmbConfSource& source_;
  bool inSection_;
  bool inGlobal_ = true;  // the lines before the first header are global
  std::string netbiosSoFar_;
  std::vector<std::string> stack_;  // the files being read, the outermost first
  std::size_t included_ = 0;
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

SmbConfSection readSmbConfSection(const std::string& text, const std::string& section, const SmbConfSource& source) {
  SectionReader reader(section, source);
  reader.read(text);
  return reader.result;
}

SmbConfSection readSmbConfSection(const std::string& text, const std::string& section, const IncludeReader& include) {
  SmbConfSource source;
  source.include = include;
  return readSmbConfSection(text, section, source);
}

std::string substituteVariables(const std::string& value, const SmbConfVariables& variables) {
  std::string out;
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char next = at + 1 < value.size() ? value[at + 1] : '\0';
    const bool logonServer = value.compare(at, 13, "%LOGONSERVER%") == 0;
    if (value[at] != '%' || logonServer) {
      out += value[at];
      continue;
    }
    if (next == 'L' || next == 'N')
      out += variables.netbiosName;
    else if (next == 'h')
      out += variables.hostName;
    else if (next == 'v')
      out += variables.version;
    else if (next != 'D') {
      out += value[at];  // a variable of a client or a session, or no variable: as written
      continue;
    }
    ++at;
  }
  return out;
}

std::string unquoted(const std::string& value) {
  const std::size_t first = value.find_first_not_of('"');
  if (first == std::string::npos) return "";
  const std::size_t last = value.find_last_not_of('"');
  const std::string inner = value.substr(first, last - first + 1);
  return inner.find('"') == std::string::npos ? inner : value;
}

}  // namespace kivo
