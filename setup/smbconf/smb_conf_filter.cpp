#include "setup/smbconf/smb_conf_filter.h"

#include <map>
#include <set>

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

// A stretch of the existing file: a global section (its kept lines) or a kept section.
struct Piece {
  bool global;
  std::vector<std::string> lines;
};

// Picks the administrator's global parameter lines that the generated block leaves as they were.
class GlobalKeeper {
 public:
  GlobalKeeper(const std::string& generatedBlock, const kivo::SmbConfVariables* variables)
      : generated_(kivo::readSmbConfSection(generatedBlock, "global").parameters), variables_(variables) {
    if (variables_ != nullptr) netbiosSoFar_ = variables_->netbiosName;
  }

  void keep(const kivo::SmbConfLine& line, const std::vector<std::string>& lines, std::vector<std::string>& kept) {
    const std::string text = kivo::trimWhiteSpace(line.text);
    const std::size_t equals = text.find('=');
    if (text.empty() || linetest::isComment(text) || equals == std::string::npos) return;
    const std::string written = kivo::trimWhiteSpace(text.substr(0, equals));
    const std::string name = kivo::normaliseParameterName(written);
    const std::string value = kivo::trimWhiteSpace(text.substr(equals + 1));
    if (name == "netbiosname") netbiosSoFar_ = kivo::upper(value);
    if (name.empty() || generated_.count(name) != 0) return;
    note(written, name);
    if (name == "include" && variables_ != nullptr) {
      kivo::SmbConfVariables now = *variables_;
      now.netbiosName = netbiosSoFar_;
      const std::string included = kivo::substituteVariables(value, now);
      if (included != value) {
        kept.push_back("    " + written + " = " + included);
        return;
      }
    }
    kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(line.first),
                lines.begin() + static_cast<std::ptrdiff_t>(line.end));
    if (line.unfinished) kept.emplace_back();
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  void note(const std::string& written, const std::string& name) {
    if (!noted_.insert(name).second) return;
    std::string shown;  // runs of blanks as one, as Samba reads a name
    for (const char c : written) {
      if (kivo::isWhiteSpace(c) && !shown.empty() && shown.back() == ' ') continue;
      shown.push_back(kivo::isWhiteSpace(c) ? ' ' : c);
    }
    names_.push_back(shown);
  }

  const std::map<std::string, std::string> generated_;
  const kivo::SmbConfVariables* variables_;
  std::string netbiosSoFar_;
  std::set<std::string> noted_;
  std::vector<std::string> names_;
};

// Heads each global section of kept settings; dropped with the section's other comments by the
// next merge, and written again.
const char* const KEPT_HEADER =
    "[global]\n#  Kept from the earlier configuration: the generated [global] section below wins.\n";

// The pieces as the merged file holds them (see merge).
std::string assemble(const std::vector<Piece>& pieces, const std::string& generatedBlock,
                     const std::string& testShare) {
  std::size_t last = pieces.size();
  for (std::size_t i = 0; i < pieces.size(); ++i)
    if (pieces[i].global && !pieces[i].lines.empty()) last = i;
  std::string content = last == pieces.size() ? generatedBlock : std::string();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (piece.global && !piece.lines.empty()) content += KEPT_HEADER;
    if (!piece.global || i <= last) content += linetest::joinLines(piece.lines);
    if (i == last) content += generatedBlock;
  }
  return content + testShare;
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

Merged merge(const std::string& existing, const std::string& generatedBlock, const std::string& testShare,
             const kivo::SmbConfVariables* variables) {
  const std::vector<std::string> lines = linetest::splitLines(existing);
  GlobalKeeper keeper(generatedBlock, variables);
  std::vector<Piece> pieces;
  pieces.push_back(Piece{true, {}});  // the settings before the first header
  bool dropping = false;
  for (const kivo::SmbConfLine& line : kivo::smbConfLines(lines)) {
    std::string section;
    if (sectionOpened(line.text, section)) {
      dropping = section == "samba-test";
      const bool global = section == "global" || section == "globals";
      if (!dropping) pieces.push_back(Piece{global, {}});
      if (global || dropping) continue;
    }
    if (dropping) continue;
    Piece& piece = pieces.back();
    if (piece.global) {
      keeper.keep(line, lines, piece.lines);
      continue;
    }
    piece.lines.insert(piece.lines.end(), lines.begin() + static_cast<std::ptrdiff_t>(line.first),
                       lines.begin() + static_cast<std::ptrdiff_t>(line.end));
    if (line.unfinished) piece.lines.emplace_back();
  }
  return Merged{assemble(pieces, generatedBlock, testShare), keeper.names()};
}

std::string mergedContent(const std::string& existing, const std::string& generatedBlock,
                          const std::string& testShare) {
  return merge(existing, generatedBlock, testShare).content;
}

}  // namespace smbconf
