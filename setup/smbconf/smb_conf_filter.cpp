#include "setup/smbconf/smb_conf_filter.h"

#include "setup/smbconf/line_tests.h"
#include "support/smb_conf_reader.h"
#include "support/text.h"

namespace smbconf {

namespace {

// The name of the section a logical line opens, lower-cased; false when it opens none.
bool sectionOpened(const std::string& logical, std::string& name) {
  const std::string line = kivo::trimWhiteSpace(logical);
  const std::size_t close = line.find(']');
  if (line.empty() || line[0] != '[' || close == std::string::npos) return false;
  name = kivo::lower(kivo::trimWhiteSpace(line.substr(1, close - 1)));
  return true;
}

bool isDropped(const std::string& section) {
  return section == "global" || section == "globals" || section == "samba-test";
}

}  // namespace

std::vector<std::string> keptLines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  bool keeping = false;  // the lines before the first header are global settings
  for (const kivo::SmbConfLine& line : kivo::smbConfLines(lines)) {
    std::string section;
    if (sectionOpened(line.text, section)) keeping = !isDropped(section);
    if (!keeping) continue;
    kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(line.first),
                lines.begin() + static_cast<std::ptrdiff_t>(line.end));
    if (line.unfinished) kept.emplace_back();  // the file ended inside a continued line
  }
  return kept;
}

std::string mergedContent(const std::string& existing, const std::string& generatedBlock,
                          const std::string& testShare) {
  return generatedBlock + linetest::joinLines(keptLines(linetest::splitLines(existing))) + testShare;
}

}  // namespace smbconf
