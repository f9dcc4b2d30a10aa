// LDIF snapshot loading, SID text, filters and searches for the stand-in agent.
#include "directory.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace quorix_standin {

namespace {

char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  }
  return true;
}

// Position of lowerNeedle in hay at or after from, comparing without letter case.
std::size_t findIgnoreCase(std::string_view hay, std::string_view lowerNeedle, std::size_t from) {
  if (lowerNeedle.empty()) return from;
  for (std::size_t i = from; i + lowerNeedle.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    while (j < lowerNeedle.size() && lowerChar(hay[i + j]) == lowerNeedle[j]) ++j;
    if (j == lowerNeedle.size()) return i;
  }
  return std::string_view::npos;
}

// pieces are the lower-case parts of the pattern between its '*'s.
bool wildcardMatch(std::string_view value, const std::vector<std::string>& pieces) {
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (value.size() < first.size() + last.size()) return false;
  if (!equalsIgnoreCase(value.substr(0, first.size()), first)) return false;
  if (!equalsIgnoreCase(value.substr(value.size() - last.size()), last)) return false;
  std::size_t pos = first.size();
  const std::size_t end = value.size() - last.size();
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::size_t found = findIgnoreCase(value.substr(0, end), pieces[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + pieces[i].size();
  }
  return true;
}

bool parseDecimal(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == ' ') continue;  // folding may leave spaces between groups
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = base64Value(c);
    if (v < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFFu));
    }
  }
  if (padding > 2) return std::nullopt;
  return out;
}

// Whether the comma at pos is a separator, not escaped by an odd run of backslashes.
bool separatorAt(std::string_view dn, std::size_t pos) {
  std::size_t slashes = 0;
  while (pos > slashes && dn[pos - slashes - 1] == '\\') ++slashes;
  return slashes % 2 == 0;
}

bool hasSeparator(std::string_view rdn) {
  for (std::size_t i = 0; i < rdn.size(); ++i) {
    if (rdn[i] == ',' && separatorAt(rdn, i)) return true;
  }
  return false;
}

bool inScope(std::string_view dn, std::string_view base, int scope) {
  if (scope == 0) return dn == base;
  std::string_view rest;
  if (base.empty()) {
    if (dn.empty()) return false;
    rest = dn;
  } else {
    if (dn.size() < base.size() + 2 || dn.substr(dn.size() - base.size()) != base) return scope == 2 && dn == base;
    std::size_t comma = dn.size() - base.size() - 1;
    if (dn[comma] != ',' || !separatorAt(dn, comma)) return false;
    rest = dn.substr(0, comma);
  }
  return scope == 2 || !hasSeparator(rest);
}

class FilterParser {
 public:
  explicit FilterParser(std::string_view text) : text_(text) {}

  Filter parseAll() {
    Filter f = parseOne(0);
    skipSpace();
    if (pos_ != text_.size()) fail("text after the filter");
    return f;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Refusal("bad filter: " + what + " at offset " + std::to_string(pos_));
  }
  void skipSpace() {
    while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
  }
  void expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  Filter parseOne(int depth) {
    if (depth > 64) fail("nesting too deep");
    skipSpace();
    expect('(');
    skipSpace();
    if (pos_ >= text_.size()) fail("unexpected end");
    Filter f;
    char c = text_[pos_];
    if (c == '&' || c == '|') {
      ++pos_;
      f.kind = c == '&' ? Filter::Kind::And : Filter::Kind::Or;
      skipSpace();
      while (pos_ < text_.size() && text_[pos_] == '(') {
        f.children.push_back(parseOne(depth + 1));
        skipSpace();
      }
    } else if (c == '!') {
      ++pos_;
      f.kind = Filter::Kind::Not;
      f.children.push_back(parseOne(depth + 1));
      skipSpace();
    } else {
      parseItem(f);
    }
    expect(')');
    return f;
  }

  void parseItem(Filter& f) {
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      bool nameChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == ';' || c == '.';
      if (!nameChar) break;
      ++pos_;
    }
    if (pos_ == start) fail("expected an attribute name");
    f.attribute = lowerAscii(text_.substr(start, pos_ - start));
    if (pos_ >= text_.size()) fail("unexpected end");
    if (text_[pos_] != '=') fail("only equality terms are supported");
    ++pos_;
    f.pieces.emplace_back();
    while (pos_ < text_.size() && text_[pos_] != ')') {
      char c = text_[pos_];
      if (c == '(') fail("unescaped '(' in a value");
      if (c == '*') {
        f.wildcard = true;
        f.pieces.emplace_back();
        ++pos_;
        continue;
      }
      if (c == '\\') {
        if (pos_ + 2 >= text_.size()) fail("bad escape");
        int hi = hexValue(text_[pos_ + 1]);
        int lo = hexValue(text_[pos_ + 2]);
        if (hi < 0 || lo < 0) fail("bad escape");
        c = static_cast<char>(hi * 16 + lo);
        pos_ += 3;
      } else {
        ++pos_;
      }
      f.pieces.back().push_back(lowerChar(c));
    }
    // A SID value may be written in any letter case or with leading zeros.
    if (!f.wildcard && f.attribute == "objectsid") {
      if (auto canonical = canonicalSid(f.pieces.front())) f.pieces.front() = lowerAscii(*canonical);
    }
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lowerChar(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

class LdifParser {
 public:
  explicit LdifParser(std::vector<Entry>& out) : out_(out) {}

  void parse(std::string_view text) {
    std::size_t pos = 0;
    std::size_t lineNo = 0;
    while (pos <= text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      ++lineNo;
      physical(line, lineNo);
      if (end == text.size()) break;
      pos = end + 1;
    }
    flushLine();
    endRecord();
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("snapshot line " + std::to_string(logicalLineNo_) + ": " + what);
  }

  void physical(std::string_view line, std::size_t lineNo) {
    if (line.empty()) {
      flushLine();
      endRecord();
      return;
    }
    if (line.front() == ' ') {
      if (!havePending_) {
        logicalLineNo_ = lineNo;
        fail("continuation line with nothing to continue");
      }
      if (!pendingIsComment_) pending_.append(line.substr(1));
      return;
    }
    flushLine();
    havePending_ = true;
    logicalLineNo_ = lineNo;
    pendingIsComment_ = line.front() == '#';
    if (!pendingIsComment_) pending_.assign(line);
  }

  void flushLine() {
    if (havePending_ && !pendingIsComment_) logical(pending_);
    havePending_ = false;
    pending_.clear();
  }

  void endRecord() {
    if (inRecord_ && !skipping_) out_.push_back(std::move(current_));
    current_ = Entry{};
    inRecord_ = false;
    skipping_ = false;
  }

  void logical(std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) fail("expected 'name: value'");
    std::string name = lowerAscii(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    bool base64 = !rest.empty() && rest.front() == ':';
    if (base64) rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '<') fail("values by URL are not supported");
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string value;
    if (base64) {
      auto decoded = decodeBase64(rest);
      if (!decoded) fail("bad base64 value of " + name);
      value = std::move(*decoded);
    } else {
      value.assign(rest);
    }

    if (!inRecord_) {
      inRecord_ = true;
      if (name == "version") {  // an LDIF version line heads the file, not an entry
        inRecord_ = false;
        return;
      }
      // Records without a DN (referrals as "ref:" lines) are not objects.
      skipping_ = name != "dn";
      if (!skipping_) {
        current_.dn = std::move(value);
        current_.dnLower = lowerAscii(current_.dn);
      }
      return;
    }
    if (skipping_) return;
    if (name == "dn") fail("a second dn line in one record");
    if (name == "objectsid") {
      auto sid = base64 ? sidFromBinary(value) : canonicalSid(value);
      if (!sid) fail("malformed objectSid of " + current_.dn);
      value = std::move(*sid);
      if (current_.sid.empty()) current_.sid = value;
    }
    auto it = std::find_if(current_.attributes.begin(), current_.attributes.end(),
                           [&](const Attribute& a) { return a.name == name; });
    if (it == current_.attributes.end()) {
      current_.attributes.push_back(Attribute{std::move(name), {}});
      it = std::prev(current_.attributes.end());
    }
    it->values.push_back(std::move(value));
  }

  std::vector<Entry>& out_;
  Entry current_;
  bool inRecord_ = false;
  bool skipping_ = false;
  std::string pending_;
  bool havePending_ = false;
  bool pendingIsComment_ = false;
  std::size_t logicalLineNo_ = 0;
};

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerChar(c);
  return out;
}

std::optional<std::string> sidFromBinary(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t count = byte(1);
  if (count > 15 || bytes.size() != 8 + 4 * count) return std::nullopt;
  std::uint64_t authority = 0;
  for (std::size_t i = 2; i < 8; ++i) authority = (authority << 8) | byte(i);
  std::string text = "S-" + std::to_string(byte(0)) + "-" + std::to_string(authority);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t at = 8 + 4 * k;
    std::uint32_t sub = static_cast<std::uint32_t>(byte(at)) | static_cast<std::uint32_t>(byte(at + 1)) << 8 |
                        static_cast<std::uint32_t>(byte(at + 2)) << 16 | static_cast<std::uint32_t>(byte(at + 3)) << 24;
    text += "-" + std::to_string(sub);
  }
  return text;
}

std::optional<std::string> canonicalSid(std::string_view text) {
  if (text.size() < 2 || lowerChar(text[0]) != 's' || text[1] != '-') return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t pos = 2;
  while (true) {
    std::size_t dash = text.find('-', pos);
    parts.push_back(text.substr(pos, dash == std::string_view::npos ? std::string_view::npos : dash - pos));
    if (dash == std::string_view::npos) break;
    pos = dash + 1;
  }
  if (parts.size() < 2 || parts.size() > 2 + 15) return std::nullopt;
  std::uint64_t revision = 0;
  std::uint64_t authority = 0;
  if (!parseDecimal(parts[0], 255, revision) || !parseDecimal(parts[1], (std::uint64_t{1} << 48) - 1, authority)) {
    return std::nullopt;
  }
  std::string out = "S-" + std::to_string(revision) + "-" + std::to_string(authority);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::uint64_t sub = 0;
    if (!parseDecimal(parts[i], 0xFFFFFFFFu, sub)) return std::nullopt;
    out += "-" + std::to_string(sub);
  }
  return out;
}

const Attribute* Entry::find(std::string_view lowerName) const {
  for (const Attribute& a : attributes) {
    if (a.name == lowerName) return &a;
  }
  return nullptr;
}

bool Entry::hasObjectClass(std::string_view lowerClass) const {
  const Attribute* classes = find("objectclass");
  if (classes == nullptr) return false;
  return std::any_of(classes->values.begin(), classes->values.end(),
                     [&](const std::string& v) { return equalsIgnoreCase(v, lowerClass); });
}

bool Filter::matches(const Entry& entry) const {
  switch (kind) {
    case Kind::And:
      return std::all_of(children.begin(), children.end(), [&](const Filter& f) { return f.matches(entry); });
    case Kind::Or:
      return std::any_of(children.begin(), children.end(), [&](const Filter& f) { return f.matches(entry); });
    case Kind::Not:
      return !children.front().matches(entry);
    case Kind::Equal:
      break;
  }
  auto test = [&](std::string_view value) {
    return wildcard ? wildcardMatch(value, pieces) : equalsIgnoreCase(value, pieces.front());
  };
  if (attribute == "distinguishedname" || attribute == "dn") return test(entry.dn);
  const Attribute* a = entry.find(attribute);
  if (a == nullptr) return false;
  return std::any_of(a->values.begin(), a->values.end(), test);
}

Filter parseFilter(std::string_view text) {
  std::string wrapped;
  // A bare "name=value" is accepted as if it had its parentheses.
  if (text.find_first_not_of(' ') == std::string_view::npos) throw Refusal("bad filter: empty");
  if (text[text.find_first_not_of(' ')] != '(') {
    wrapped = "(" + std::string(text) + ")";
    text = wrapped;
  }
  return FilterParser(text).parseAll();
}

Directory Directory::loadLdif(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open snapshot " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read snapshot " + path);
  return parseLdif(buffer.str());
}

Directory Directory::parseLdif(std::string_view text) {
  Directory d;
  LdifParser(d.entries_).parse(text);
  d.index();
  return d;
}

void Directory::index() {
  byDn_.reserve(entries_.size());
  bySid_.reserve(entries_.size());
  byAccount_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (!byDn_.emplace(e.dnLower, i).second) throw std::runtime_error("snapshot holds " + e.dn + " twice");
    if (!e.sid.empty() && !bySid_.emplace(e.sid, i).second) {
      throw std::runtime_error("snapshot holds SID " + e.sid + " twice");
    }
    if (const Attribute* account = e.find("samaccountname")) {
      for (const std::string& name : account->values) byAccount_[lowerAscii(name)].push_back(i);
    }
  }
}

const Entry* Directory::byDn(std::string_view dn) const {
  auto it = byDn_.find(lowerAscii(dn));
  return it == byDn_.end() ? nullptr : &entries_[it->second];
}

const Entry* Directory::bySid(const std::string& canonical) const {
  auto it = bySid_.find(canonical);
  return it == bySid_.end() ? nullptr : &entries_[it->second];
}

// The entries a filter can match when an index answers it, in snapshot order;
// nullopt when only a scan of every entry can.
std::optional<std::vector<std::size_t>> Directory::candidates(const Filter& filter) const {
  if (filter.kind == Filter::Kind::And) {
    for (const Filter& child : filter.children) {
      if (auto found = candidates(child)) return found;
    }
    return std::nullopt;
  }
  if (filter.kind != Filter::Kind::Equal || filter.wildcard) return std::nullopt;
  const std::string& value = filter.pieces.front();
  std::vector<std::size_t> out;
  if (filter.attribute == "samaccountname") {
    auto it = byAccount_.find(value);
    if (it != byAccount_.end()) out = it->second;
  } else if (filter.attribute == "distinguishedname" || filter.attribute == "dn") {
    auto it = byDn_.find(value);
    if (it != byDn_.end()) out.push_back(it->second);
  } else if (filter.attribute == "objectsid") {
    auto canonical = canonicalSid(value);
    auto it = canonical ? bySid_.find(*canonical) : bySid_.end();
    if (it != bySid_.end()) out.push_back(it->second);
  } else {
    return std::nullopt;
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<const Entry*> Directory::search(const Filter& filter, std::string_view base, int scope,
                                            std::size_t limit) const {
  const std::string baseLower = lowerAscii(base);
  std::vector<const Entry*> found;
  auto consider = [&](const Entry& e) {
    if (limit > 0 && found.size() >= limit) return;
    if (inScope(e.dnLower, baseLower, scope) && filter.matches(e)) found.push_back(&e);
  };
  if (auto indexed = candidates(filter)) {
    for (std::size_t i : *indexed) consider(entries_[i]);
  } else {
    for (const Entry& e : entries_) {
      consider(e);
      if (limit > 0 && found.size() >= limit) break;
    }
  }
  return found;
}

std::optional<std::vector<std::string>> Directory::valuesFor(const Entry& entry, const std::string& requested) {
  const std::string name = lowerAscii(requested);
  if (const Attribute* a = entry.find(name)) return a->values;
  if (name == "distinguishedname") return std::vector<std::string>{entry.dn};
  return std::nullopt;
}

std::string Directory::memberName(const std::string& memberDn) const {
  if (const Entry* member = byDn(memberDn)) {
    if (const Attribute* account = member->find("samaccountname")) return account->values.front();
  }
  return memberDn;
}

}  // namespace quorix_standin
