#include "setup/smbconf/smb_conf_filter.h"

#include <algorithm>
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

// A value as Samba compares the names of an enumeration's values: letter case and blanks aside.
std::string word(const std::string& value) {
  std::string out;
  for (const char c : kivo::lower(value))
    if (!kivo::isWhiteSpace(c)) out.push_back(c);
  return out;
}

// A boolean as Samba reads it: 1 true, 0 false, -1 no boolean.
int booleanOf(const std::string& value) {
  const std::string w = word(value);
  if (w == "yes" || w == "true" || w == "on" || w == "1") return 1;
  if (w == "no" || w == "false" || w == "off" || w == "0") return 0;
  return -1;
}

// How much signing a server signing value asks of clients, in Samba 3.0's and 4's names: 0 none
// ("default" is none on a member server, and no value at all in 3.0), 1 offered, 2 required; -1
// for no signing value. "desired" is only offered, and no value in 3.0.
int signingLevel(const std::string& value) {
  static const std::map<std::string, int> LEVELS = {
      {"no", 0},        {"false", 0}, {"0", 0},           {"off", 0},     {"disabled", 0},
      {"default", 0},   {"yes", 1},   {"true", 1},        {"1", 1},       {"on", 1},
      {"enabled", 1},   {"auto", 1},  {"if_required", 1}, {"desired", 1}, {"required", 2},
      {"mandatory", 2}, {"force", 2}, {"forced", 2},      {"enforced", 2}};
  const auto found = LEVELS.find(word(value));
  return found == LEVELS.end() ? -1 : found->second;
}

// A shell that ends every login: an absolute path of plain names whose last is false or nologin.
bool refusesLogins(const std::string& shell) {
  if (shell.empty() || shell[0] != '/') return false;
  for (const char c : shell)
    if (c <= ' ' || c > '~' || c == '%') return false;
  std::size_t at = 0;
  std::string name;
  while (at < shell.size()) {
    const std::size_t next = std::min(shell.find('/', at + 1), shell.size());
    name = shell.substr(at + 1, next - at - 1);
    if (name.empty() || name == "." || name == "..") return false;
    at = next;
  }
  return name == "false" || name == "nologin";
}

// A list as Samba splits it, letter case aside.
std::vector<std::string> listOf(const std::string& value) {
  std::vector<std::string> items;
  std::string item;
  for (const char c : kivo::lower(value) + " ") {
    if (kivo::isWhiteSpace(c) || c == ',' || c == ';') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  return items;
}

// An integer written in decimal, blanks around it allowed; false for anything else.
bool integerOf(const std::string& value, long long& number) {
  const std::string text = kivo::trimWhiteSpace(value);
  std::size_t at = text.empty() || (text[0] != '-' && text[0] != '+') ? 0 : 1;
  if (at == text.size() || text.size() - at > 18) return false;
  number = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    number = number * 10 + (text[at] - '0');
  }
  if (text[0] == '-') number = -number;
  return true;
}

// What a parameter's values are, for weighing them.
enum class Kind { SIGNING, SHELL, NO_IS_STRICTER, WORD, NAME, BOOLEAN, INTEGER, LIST, TEXT };

// The parameters of the generated block that the merge weighs, by normalised name.
const std::map<std::string, Kind>& weighedParameters() {
  static const std::map<std::string, Kind> PARAMETERS = {
      {"serversigning", Kind::SIGNING},
      {"templateshell", Kind::SHELL},
      {"winbindenumusers", Kind::NO_IS_STRICTER},
      {"winbindenumgroups", Kind::NO_IS_STRICTER},
      {"enablecorefiles", Kind::NO_IS_STRICTER},
      {"security", Kind::WORD},
      {"realm", Kind::NAME},
      {"workgroup", Kind::NAME},
      {"netbiosname", Kind::NAME},
      {"authmethods", Kind::LIST},
      {"machinepasswordtimeout", Kind::INTEGER},
      {"passdbbackend", Kind::TEXT},
      {"usekerberoskeytab", Kind::BOOLEAN},
      {"idmapbackend", Kind::TEXT},
      {"idmapstandardmappers", Kind::BOOLEAN},
      {"winbindusedefaultdomain", Kind::BOOLEAN},
      {"winbindnestedgroups", Kind::BOOLEAN},
  };
  return PARAMETERS;
}

// The two values mean the same to Samba.
bool sameMeaning(Kind kind, const std::string& a, const std::string& b) {
  switch (kind) {
    case Kind::SIGNING:
      return signingLevel(a) >= 0 && signingLevel(a) == signingLevel(b);
    case Kind::NO_IS_STRICTER:
    case Kind::BOOLEAN:
      return booleanOf(a) >= 0 && booleanOf(a) == booleanOf(b);
    case Kind::WORD:
      return word(a) == word(b);
    case Kind::NAME:  // Samba upper-cases these; a realm loses one pair of quotes
      return kivo::upper(kivo::unquoted(a)) == kivo::upper(kivo::unquoted(b));
    case Kind::LIST:
      return listOf(a) == listOf(b);
    case Kind::INTEGER: {
      long long x = 0;
      long long y = 0;
      return integerOf(a, x) && integerOf(b, y) ? x == y : a == b;
    }
    case Kind::SHELL:
    case Kind::TEXT:
      break;
  }
  return a == b;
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

// The generated block with the administrator's stricter values on its own lines, and what the
// weighing found (see merge).
class BlockWeigher {
 public:
  BlockWeigher(const std::string& generatedBlock, const std::map<std::string, std::string>& administrators)
      : lines_(linetest::splitLines(generatedBlock)) {
    std::set<std::string> weighed;
    for (const kivo::SmbConfLine& line : kivo::smbConfLines(lines_)) {
      const std::string text = kivo::trimWhiteSpace(line.text);
      const std::size_t equals = text.find('=');
      if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[' || equals == std::string::npos) continue;
      const std::string written = kivo::trimWhiteSpace(text.substr(0, equals));
      const std::string name = kivo::normaliseParameterName(written);
      const std::string generated = kivo::trimWhiteSpace(text.substr(equals + 1));
      const auto set = administrators.find(name);
      if (set == administrators.end() || !weighed.insert(name).second) continue;
      switch (weigh(name, set->second, generated)) {
        case Weighing::KEPT:
          stricter_.emplace(name, set->second);
          keptStricter.push_back(written + " = " + set->second);
          break;
        case Weighing::REPLACED:
          replaced.push_back(Replacement{written, set->second, generated});
          break;
        case Weighing::GENERATED:
          break;
      }
    }
  }

  // The block, each line that sets a stricter parameter holding the administrator's value.
  std::string block() const {
    std::vector<std::string> out;
    for (const kivo::SmbConfLine& line : kivo::smbConfLines(lines_)) {
      const std::size_t equals = line.text.find('=');
      const std::string text = kivo::trimWhiteSpace(line.text);
      const auto stricter = equals == std::string::npos || text.empty() || text[0] == '#' || text[0] == ';'
                                ? stricter_.end()
                                : stricter_.find(kivo::normaliseParameterName(line.text.substr(0, equals)));
      if (stricter == stricter_.end()) {
        out.insert(out.end(), lines_.begin() + static_cast<std::ptrdiff_t>(line.first),
                   lines_.begin() + static_cast<std::ptrdiff_t>(line.end));
        continue;
      }
      std::string name = line.text.substr(0, equals);
      while (!name.empty() && kivo::isWhiteSpace(name.back())) name.pop_back();
      out.push_back(name + " = " + stricter->second);
    }
    return linetest::joinLines(out);
  }

  std::vector<std::string> keptStricter;
  std::vector<Replacement> replaced;

 private:
  const std::vector<std::string> lines_;
  std::map<std::string, std::string> stricter_;
};

}  // namespace

Weighing weigh(const std::string& name, const std::string& administrators, const std::string& generated) {
  const auto& parameters = weighedParameters();
  const auto found = parameters.find(name);
  if (found == parameters.end()) return Weighing::GENERATED;
  const Kind kind = found->second;
  if (sameMeaning(kind, administrators, generated)) return Weighing::GENERATED;
  switch (kind) {
    case Kind::SIGNING:  // a lower level, or no level Samba takes: the generated one stands
      return signingLevel(generated) >= 0 && signingLevel(administrators) > signingLevel(generated)
                 ? Weighing::KEPT
                 : Weighing::GENERATED;
    case Kind::NO_IS_STRICTER:
      return booleanOf(administrators) == 0 && booleanOf(generated) == 1 ? Weighing::KEPT : Weighing::GENERATED;
    case Kind::SHELL:  // the administrator's shell may be one that restricts what a login can do
      if (refusesLogins(generated)) return Weighing::GENERATED;
      return refusesLogins(administrators) ? Weighing::KEPT : Weighing::REPLACED;
    default:
      return Weighing::REPLACED;
  }
}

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
             const kivo::SmbConfVariables* variables, const kivo::IncludeReader& include) {
  kivo::SmbConfSource source;
  source.include = include;
  source.variables = variables;
  const BlockWeigher weigher(generatedBlock, kivo::readSmbConfSection(existing, "global", source).parameters);
  const std::string block = weigher.block();
  const std::vector<std::string> lines = linetest::splitLines(existing);
  GlobalKeeper keeper(block, variables);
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
  return Merged{assemble(pieces, block, testShare), keeper.names(), weigher.keptStricter, weigher.replaced};
}

std::string mergedContent(const std::string& existing, const std::string& generatedBlock,
                          const std::string& testShare) {
  return merge(existing, generatedBlock, testShare).content;
}

}  // namespace smbconf
