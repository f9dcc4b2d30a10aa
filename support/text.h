#pragma once
// Small text helpers of the support library.
#include <cstdint>
#include <string>

namespace kivo {

extern const std::string EMPTY_STRING;

std::string upper(const std::string& text);
std::string lower(const std::string& text);
/// Copy without leading and trailing blanks, tabs, carriage returns and line ends.
std::string trimWhiteSpace(const std::string& text);
/// Text of value in the given base (2 to 36); negative values only in base 10.
std::string itoa(long long value, int base = 10);
/// Leading decimal digits of text as an unsigned number (blanks skipped); 0 when none,
/// the largest unsigned value when they overflow.
unsigned atoui(const std::string& text);
/// 32-bit value from four little-endian bytes.
std::uint32_t GetLoHi32(const unsigned char* bytes);
/// True when fragment occurs in text, letter case ignored (ASCII).
bool containsIgnoreCase(const std::string& text, const std::string& fragment);

/// A blank, tab, carriage return, line end, vertical tab or form feed: what trimWhiteSpace removes.
bool isWhiteSpace(char c);
/// A blank or a tab: what indents a line or separates the words of a setting.
bool isBlankOrTab(char c);

/// "yes" or "no".
const char* yesNo(bool value);
/// "true" or "false".
const char* trueFalse(bool value);

/// The leading numbers of a version text such as "3.0.28a", as sscanf's "%d.%d.%d" reads them,
/// except that a number too large for an int ends the reading.
struct VersionNumbers {
  int count = 0;  // how many of the three were read, from the start: 0 to 3
  int major = 0;
  int minor = 0;
  int patch = 0;
};
VersionNumbers readVersionNumbers(const std::string& version);

}  // namespace kivo
