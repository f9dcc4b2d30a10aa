// The stand-in agent's directory: an LDIF snapshot held in memory, with the
// lookups the agent protocol asks for. Test and demo stand-in, not product code.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorix_standin {

// A request the directory refuses; its text is the refusal reason on the wire.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string lowerAscii(std::string_view text);

// "S-1-5-21-…" from the binary wire form; nullopt when the bytes are not a SID.
std::optional<std::string> sidFromBinary(std::string_view bytes);
// The canonical "S-1-…" text of a SID written as text; nullopt when malformed.
std::optional<std::string> canonicalSid(std::string_view text);

struct Attribute {
  std::string name;  // lower case: names compare without letter case
  std::vector<std::string> values;
};

struct Entry {
  std::string dn;
  std::string dnLower;
  std::string sid;  // empty when the object has no objectSid
  std::vector<Attribute> attributes;

  const Attribute* find(std::string_view lowerName) const;
  bool hasObjectClass(std::string_view lowerClass) const;
};

// One parsed search filter; equality terms with '*' wildcards, &, | and !.
struct Filter {
  enum class Kind { And, Or, Not, Equal } kind = Kind::Equal;
  std::vector<Filter> children;
  std::string attribute;            // lower case, for Equal
  std::vector<std::string> pieces;  // lower-case value split at each '*', for Equal
  bool wildcard = false;            // whether the value held a '*'

  bool matches(const Entry& entry) const;
};

// Throws Refusal on a filter it cannot parse.
Filter parseFilter(std::string_view text);

class Directory {
 public:
  // Throws std::runtime_error naming the line when the snapshot is not valid LDIF.
  static Directory loadLdif(const std::string& path);
  static Directory parseLdif(std::string_view text);

  std::size_t size() const { return entries_.size(); }

  // The entries under base in that scope (0 base, 1 children, 2 subtree) that
  // match the filter, in snapshot order, at most limit of them when limit > 0.
  std::vector<const Entry*> search(const Filter& filter, std::string_view base, int scope, std::size_t limit) const;
  const Entry* byDn(std::string_view dn) const;
  const Entry* bySid(const std::string& canonical) const;

  // Text values of one attribute as the protocol shows them: objectSid as
  // "S-…" text, distinguishedName as the DN even when not stored.
  static std::optional<std::vector<std::string>> valuesFor(const Entry& entry, const std::string& requested);

  // The name a member DN resolves to: its sAMAccountName, else the DN itself.
  std::string memberName(const std::string& memberDn) const;

 private:
  void index();
  std::optional<std::vector<std::size_t>> candidates(const Filter& filter) const;

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> byDn_;
  std::unordered_map<std::string, std::size_t> bySid_;
  std::unordered_map<std::string, std::vector<std::size_t>> byAccount_;
};

}  // namespace quorix_standin
