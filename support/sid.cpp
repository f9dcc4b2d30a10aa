#include "support/sid.h"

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
bool readNumber(const std::string& part, int base, std::uint64_t limit, std::uint64_t& value) {
  if (part.empty()) return false;
  value = 0;
  for (char c : part) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
    if (value > (limit - digit) / static_cast<unsigned>(base)) return false;
    value = value * static_cast<unsigned>(base) + digit;
  }
  return true;
}

std::vector<std::string> splitDashes(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) return parts;
    start = dash + 1;
  }
}

}  // namespace

SID::SID(const std::string& text) {
  const std::vector<std::string> parts = splitDashes(text);
  if (parts.size() < 3 || parts[0] != "S") invalid("not of the form S-1-…", text);
  std::uint64_t value = 0;
  if (!readNumber(parts[1], 10, 255, value)) invalid("bad revision", text);
  revision_ = static_cast<std::uint8_t>(value);
  const std::string& authority = parts[2];
  const bool hex = authority.size() > 2 && authority[0] == '0' && (authority[1] == 'x' || authority[1] == 'X');
  if (!readNumber(hex ? authority.substr(2) : authority, hex ? 16 : 10, MAX_AUTHORITY, authority_))
    invalid("bad identifier authority", text);
  if (parts.size() - 3 > MAX_SUB_AUTHORITIES) invalid("more than 15 sub-authorities", text);
  for (std::size_t i = 3; i < parts.size(); ++i) {
    if (!readNumber(parts[i], 10, UINT32_MAX, value)) invalid("bad sub-authority", text);
    subAuthorities_.push_back(static_cast<std::uint32_t>(value));
  }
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
