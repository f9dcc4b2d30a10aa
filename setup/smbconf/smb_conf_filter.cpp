#include "setup/smbconf/smb_conf_filter.h"

#include "setup/smbconf/line_tests.h"

namespace smbconf {

namespace {

// Comment lines never match, so a commented-out header neither opens nor ends a section.
bool has(const std::string& line, const char* text) { return linetest::contains(line, text, true); }

bool isHeader(const std::string& line) { return has(line, "[") && has(line, "]"); }

}  // namespace

bool filterLine(FilterState& state, const std::string& line) {
  switch (state) {
    case FilterState::BeforeGlobal:
      // Samba reads a [globals] section as [global] too.
      if (has(line, "[GLOBAL]") || has(line, "[GLOBALS]")) state = FilterState::InGlobal;
      return false;
    case FilterState::InGlobal:
      if (has(line, "[samba-test]")) {
        state = FilterState::InTestShare;
        return false;
      }
      if (isHeader(line)) {
        state = FilterState::Copying;
        return true;
      }
      return false;
    case FilterState::InTestShare:
      if (isHeader(line) && !has(line, "[samba-test]")) {
        state = FilterState::Copying;
        return true;
      }
      return false;
    case FilterState::Copying:
      if (has(line, "[samba-test]")) {
        state = FilterState::InTestShare;
        return false;
      }
      return true;
  }
  return false;
}

std::vector<std::string> keptLines(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  FilterState state = FilterState::BeforeGlobal;
  for (const std::string& line : lines)
    if (filterLine(state, line)) kept.push_back(line);
  return kept;
}

std::string mergedContent(const std::string& existing, const std::string& generatedBlock,
                          const std::string& testShare) {
  return generatedBlock + linetest::joinLines(keptLines(linetest::splitLines(existing))) + testShare;
}

}  // namespace smbconf
