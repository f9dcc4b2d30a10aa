#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <stdexcept>

namespace kivo {

const std::string EMPTY_STRING;

namespace {
char upperChar(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }
char lowerChar(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
}  // namespace

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

const char* yesNo(bool value) { return value ? "yes" : "no"; }

const char* trueFalse(bool value) { return value ? "true" : "false"; }

VersionNumbers readVersionNumbers(const std::string& version) {
  // As "%d.%d.%d" would read it, except that a number too large for an int ends the reading
  // instead of wrapping around ("4294967299.0" must not read as 3.0).
  VersionNumbers numbers;
  int* const fields[] = {&numbers.major, &numbers.minor, &numbers.patch};
  const char* at = version.c_str();
  const char* const end = at + version.size();
  for (int* field : fields) {
    if (field != fields[0]) {
      if (at == end || *at != '.') break;
      ++at;
    }
    while (at != end && isWhiteSpace(*at)) ++at;
    if (at != end && *at == '+') ++at;
    int value = 0;
    const std::from_chars_result read = std::from_chars(at, end, value);
    if (read.ec != std::errc()) break;
    *field = value;
    ++numbers.count;
    at = read.ptr;
  }
  return numbers;
}

std::string upper(const std::string& text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upperChar);
  return out;
}

std::string lower(const std::string& text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

std::string trimWhiteSpace(const std::string& text) {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && isWhiteSpace(text[first])) ++first;
  while (last > first && isWhiteSpace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::string itoa(long long value, int base) {
  if (base < 2 || base > 36) throw std::invalid_argument("itoa: base out of range");
  if (value < 0 && base != 10) throw std::invalid_argument("itoa: negative value outside base 10");
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string out;
  do {
    out.push_back(digits[magnitude % static_cast<unsigned>(base)]);
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude != 0);
  if (value < 0) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
}

unsigned atoui(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i])) ++i;
  unsigned long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > UINT_MAX) return UINT_MAX;
  }
  return static_cast<unsigned>(value);
}

std::uint32_t GetLoHi32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool containsIgnoreCase(const std::string& text, const std::string& fragment) {
  auto it = std::search(text.begin(), text.end(), fragment.begin(), fragment.end(),
                        [](char a, char b) { return lowerChar(a) == lowerChar(b); });
  return it != text.end() || fragment.empty();
}

}  // namespace kivo
