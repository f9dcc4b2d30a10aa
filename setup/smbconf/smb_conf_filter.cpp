#include "setup/smbconf/smb_conf_filter.h"

#include "setup/smbconf/line_tests.h"
#include "support/text.h"

namespace smbconf {

namespace {

std::size_t firstVisible(const std::string& line) {
  std::size_t at = 0;
  while (at < line.size() && kivo::isWhiteSpace(line[at])) ++at;
  return at;
}

bool isCommentLine(const std::string& line) {
  const std::size_t at = firstVisible(line);
  return at < line.size() && (line[at] == '#' || line[at] == ';');
}

// Whether Samba reads the next line as the rest of this one.
bool goesOn(const std::string& line) {
  if (isCommentLine(line)) return false;
  std::size_t end = line.size();
  while (end > 0 && kivo::isWhiteSpace(line[end - 1])) --end;
  return end > 0 && line[end - 1] == '\\';
}

// The name of the section a logical line opens, lower-cased; false when it opens none.
bool sectionOpened(const std::string& logical, std::string& name) {
  const std::size_t open = firstVisible(logical);
  if (open >= logical.size() || logical[open] != '[') return false;
  const std::size_t close = logical.find(']', open);
  if (close == std::string::npos) return false;
  name = kivo::lower(kivo::trimWhiteSpace(logical.substr(open + 1, close - open - 1)));
  return true;
}

bool isDropped(const std::string& section) {
  return section == "global" || section == "globals" || section == "samba-test";
}

}  // namespace

std::vector<std::string> keptLines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  bool keeping = false;  // the lines before the first header are global settings
  std::size_t at = 0;
  while (at < lines.size()) {
    // One logical line: its physical lines, and their text joined as Samba joins them.
    const std::size_t first = at;
    std::string logical;
    bool more = true;
    while (more && at < lines.size()) {
      std::string physical = lines[at];
      more = goesOn(physical);
      if (more) {
        while (kivo::isWhiteSpace(physical.back())) physical.pop_back();
        physical.pop_back();  // the backslash
      }
      logical += physical;
      ++at;
    }
    std::string section;
    if (sectionOpened(logical, section)) keeping = !isDropped(section);
    if (!keeping) continue;
    kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(first),
                lines.begin() + static_cast<std::ptrdiff_t>(at));
    if (more) kept.emplace_back();  // the file ended inside a continued line
  }
  return kept;
}

std::string mergedContent(const std::string& existing, const std::string& generatedBlock,
                          const std::string& testShare) {
  return generatedBlock + linetest::joinLines(keptLines(linetest::splitLines(existing))) + testShare;
}

}  // namespace smbconf
