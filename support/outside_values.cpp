#include "support/outside_values.h"

#include <cstdio>
#include <cstring>

namespace kivo {
namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Besides letters and digits, what a NetBIOS name may hold here: Windows allows a few more
// ("%", "(", ")", ",", blanks), but those start Samba substitutions, end LDAP filters or split
// smb.conf lists, and no name tessary writes needs them.
const char* const NETBIOS_PUNCTUATION = "-_.!@#$^&{}'~";

std::string describeControl(unsigned char c) {
  char text[64];
  std::snprintf(text, sizeof text, "it holds a control character (byte 0x%02X)", static_cast<unsigned>(c));
  return text;
}

std::string dnsNameRefusal(const std::string& value) {
  if (value.size() > DNS_NAME_LIMIT)
    return "it is " + std::to_string(value.size()) + " bytes long, more than a DNS name's " +
           std::to_string(DNS_NAME_LIMIT);
  std::size_t label = 0;
  for (const char c : value) {
    if (c == '.') {
      if (label == 0) return "it has an empty label";
      label = 0;
      continue;
    }
    if (!isLetterOrDigit(c) && c != '-' && c != '_') return std::string("it holds \"") + c + "\", not a DNS name's";
    if (++label > 63) return "it has a label longer than 63 bytes";
  }
  if (label == 0) return "it has an empty label";
  return "";
}

std::string netbiosNameRefusal(const std::string& value) {
  if (value.size() > NETBIOS_NAME_LIMIT)
    return "it is " + std::to_string(value.size()) + " bytes long, more than a NetBIOS name's " +
           std::to_string(NETBIOS_NAME_LIMIT);
  for (const char c : value)
    if (!isLetterOrDigit(c) && std::strchr(NETBIOS_PUNCTUATION, c) == nullptr)
      return std::string("it holds \"") + c + "\", which a NetBIOS name cannot hold here";
  // Dots are allowed, but a workgroup of only dots becomes the "%D" component of home directory
  // paths, where it names the directory itself or the one above.
  if (value.find_first_not_of('.') == std::string::npos) return "it is only dots, which a path reads as a directory";
  return "";
}

// The length of the UTF-8 sequence at text[at], 0 when the bytes there are not one.
std::size_t utf8SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (lead == 0xE0) low = 0xA0;   // no overlong forms
  if (lead == 0xED) high = 0x9F;  // no surrogates
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  if (length == 0 || at + length > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  // U+0080 to U+009F are the C1 controls: escape sequences to a terminal.
  if (lead == 0xC2 && byte(at + 1) <= 0x9F) return 0;
  return length;
}

void appendEscape(std::string& out, unsigned char c) {
  if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
    out += hex;
  }
}

}  // namespace

int firstControlCharacter(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (isControl(static_cast<unsigned char>(text[i]))) return static_cast<int>(i);
  return -1;
}

std::string valueRefusal(ValueUse use, const std::string& value) {
  const int control = firstControlCharacter(value);
  if (control >= 0) return describeControl(static_cast<unsigned char>(value[static_cast<std::size_t>(control)]));
  if (use == ValueUse::Message) return "";
  if (value.empty()) return "it is empty";
  return use == ValueUse::DnsName ? dnsNameRefusal(value) : netbiosNameRefusal(value);
}

std::string printable(const std::string& text, bool keepLineEnds) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (isControl(c) && c != '\t' && !(keepLineEnds && c == '\n'))
        appendEscape(out, c);
      else
        out.push_back(static_cast<char>(c));
      ++at;
      continue;
    }
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      appendEscape(out, c);
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

}  // namespace kivo
