#pragma once
// Security identifiers: the standard text form and the standard binary encoding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/exception.h"

namespace kivo {

/// A SID text or encoding that cannot be read, or one with more than 15 sub-authorities.
class InvalidSidException : public Base_Exception {
 public:
  using Base_Exception::Base_Exception;
};

class SID {
 public:
  static constexpr std::size_t MAX_SUB_AUTHORITIES = 15;

  /// The null SID.
  SID() = default;
  /// Reads "S-<revision>-<authority>-<sub-authority>…" (decimal; the authority also as 0x
  /// and 12 hexadecimal digits). Throws InvalidSidException for anything else.
  explicit SID(const std::string& text);
  /// Whether text is what the constructor reads; checked without allocating.
  static bool isText(std::string_view text) { return read(text, nullptr) == nullptr; }
  /// Reads the binary encoding. Throws InvalidSidException when it is malformed.
  static SID fromBinary(const unsigned char* bytes, std::size_t size);

  bool isNull() const { return null_; }
  std::uint8_t revision() const { return revision_; }
  std::uint64_t authority() const { return authority_; }
  const std::vector<std::uint32_t>& subAuthorities() const { return subAuthorities_; }

  /// The text form, "" for the null SID.
  std::string toMSString() const;
  /// Revision, count, 6-byte big-endian authority, little-endian sub-authorities; empty when null.
  std::vector<unsigned char> binary() const;
  /// Replaces the last sub-authority (the relative ID). Throws when there is none.
  void setObjectRid(std::uint32_t rid);

  bool operator==(const SID& other) const;
  bool operator!=(const SID& other) const { return !(*this == other); }

 private:
  /// Reads text into sid when one is given; nullptr when text is a SID, else why it is not.
  static const char* read(std::string_view text, SID* sid);

  bool null_ = true;
  std::uint8_t revision_ = 0;
  std::uint64_t authority_ = 0;
  std::vector<std::uint32_t> subAuthorities_;
};

}  // namespace kivo
