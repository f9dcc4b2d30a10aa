#include "support/sid.h"

#include <array>
#include <cinttypes>
#include <cstdio>

#include "support/text.h"

namespace kivo {
namespace {

constexpr std::uint64_t MAX_AUTHORITY = (std::uint64_t{1} << 48) - 1;

[[noreturn]] void invalid(const char* what, const std::string& text) {
  throw InvalidSidException("kivo", __LINE__, formatMessage("Invalid SID %s: %s", text.c_str(), what).c_str(),
                            "kivo::InvalidSidException", 22);
}

// Reads a non-empty run of digits in the given base that does not exceed limit.
bool readNumber(std::string_view part, unsigned base, std::uint64_t limit, std::uint64_t& value) {
  if (part.empty()) return false;
  value = 0;
  for (const char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  return true;
}

// The parts of a SID's text between hyphens, without allocating: at most revision, authority
// and the sub-authorities a SID can hold are kept, one more only counted.
struct SidParts {
  std::array<std::string_view, 3 + SID::MAX_SUB_AUTHORITIES> part;
  std::size_t count = 0;
};

SidParts splitDashes(std::string_view text) {
  SidParts parts;
  for (std::size_t start = 0;;) {
    const std::size_t dash = text.find('-', start);
    if (parts.count < parts.part.size())
      parts.part[parts.count] = text.substr(start, dash == std::string_view::npos ? dash : dash - start);
    ++parts.count;
    if (dash == std::string_view::npos) return parts;
    start = dash + 1;
  }
}

}  // namespace

const char* SID::read(std::string_view text, SID* sid) {
  const SidParts parts = splitDashes(text);
  if (parts.count < 3 || parts.part[0] != "S") return "not of the form S-1-…";
  std::uint64_t value = 0;
  if (!readNumber(parts.part[1], 10, 255, value)) return "bad revision";
  if (sid != nullptr) sid->revision_ = static_cast<std::uint8_t>(value);
  const std::string_view authority = parts.part[2];
  const bool hex = authority.size() > 2 && authority[0] == '0' && (authority[1] == 'x' || authority[1] == 'X');
  if (!readNumber(hex ? authority.substr(2) : authority, hex ? 16 : 10, MAX_AUTHORITY, value))
    return "bad identifier authority";
  if (sid != nullptr) sid->authority_ = value;
  if (parts.count - 3 > MAX_SUB_AUTHORITIES) return "more than 15 sub-authorities";
  for (std::size_t i = 3; i < parts.count; ++i) {
    if (!readNumber(parts.part[i], 10, UINT32_MAX, value)) return "bad sub-authority";
    if (sid != nullptr) sid->subAuthorities_.push_back(static_cast<std::uint32_t>(value));
  }
  return nullptr;
}

SID::SID(const std::string& text) {
  if (const char* why = read(text, this)) invalid(why, text);
  null_ = false;
}

SID SID::fromBinary(const unsigned char* bytes, std::size_t size) {
  if (size < 8) invalid("binary form too short", "");
  const std::size_t count = bytes[1];
  if (count > MAX_SUB_AUTHORITIES) invalid("more than 15 sub-authorities", "");
  if (size != 8 + 4 * count) invalid("binary form of the wrong size", "");
  SID sid;
  sid.revision_ = bytes[0];
  for (std::size_t i = 2; i < 8; ++i) sid.authority_ = sid.authority_ << 8 | bytes[i];
  for (std::size_t i = 0; i < count; ++i) sid.subAuthorities_.push_back(GetLoHi32(bytes + 8 + 4 * i));
  sid.null_ = false;
  return sid;
}

std::string SID::toMSString() const {
  if (null_) return "";
  char number[32];
  std::string text = "S-" + std::to_string(revision_) + "-";
  if (authority_ <= UINT32_MAX)
    std::snprintf(number, sizeof number, "%" PRIu64, authority_);
  else
    std::snprintf(number, sizeof number, "0x%012" PRIX64, authority_);
  text += number;
  for (std::uint32_t sub : subAuthorities_) text += "-" + std::to_string(sub);
  return text;
}

std::vector<unsigned char> SID::binary() const {
  std::vector<unsigned char> bytes;
  if (null_) return bytes;
  bytes.push_back(revision_);
  bytes.push_back(static_cast<unsigned char>(subAuthorities_.size()));
  for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(authority_ >> shift));
  for (std::uint32_t sub : subAuthorities_)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<unsigned char>(sub >> shift));
  return bytes;
}

void SID::setObjectRid(std::uint32_t rid) {
  if (null_ || subAuthorities_.empty()) invalid("no relative ID to replace", toMSString());
  subAuthorities_.back() = rid;
}

bool SID::operator==(const SID& other) const {
  return null_ == other.null_ && revision_ == other.revision_ && authority_ == other.authority_ &&
         subAuthorities_ == other.subAuthorities_;
}

}  // namespace kivo
