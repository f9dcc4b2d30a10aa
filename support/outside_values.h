#pragma once
// Values that come from outside the program (the agent, the directory, smb.conf, the host's
// environment): what each place they are written to allows, and their printable form for the
// console and the log.
#include <string>

namespace kivo {

/// Where a value from outside goes; each has its own rules (valueRefusal).
enum class ValueUse {
  /// Shown on the console and in the log only: no control character or zero byte.
  Message,
  /// A DNS name (realm, domain, host): in smb.conf, secrets.tdb keys and directory searches.
  /// Labels of letters, digits, "-" and "_" separated by single dots, at most 253 bytes.
  DnsName,
  /// A NetBIOS name or workgroup: in smb.conf, secrets.tdb keys and directory search filters.
  /// 1 to 15 bytes of letters, digits and -_.!@#$^&{}'~ (no "%", "[", "(", "\", blank ...),
  /// not only dots.
  NetbiosName,
};

/// Most bytes of a NetBIOS name or workgroup, as Samba and Windows take them.
constexpr std::size_t NETBIOS_NAME_LIMIT = 15;
/// Most bytes of a DNS name.
constexpr std::size_t DNS_NAME_LIMIT = 253;

/// Why value cannot be used as use says; "" when it can.
std::string valueRefusal(ValueUse use, const std::string& value);

/// The first control character (bytes 0 to 31 and 127) in text, or -1 when there is none.
int firstControlCharacter(const std::string& text);

/// text with every byte that could act on a terminal or split a log record written as an escape:
/// a line end as \n, a carriage return as \r, any other control character (a zero byte, escape,
/// delete, the C1 controls U+0080 to U+009F) and bytes that are not UTF-8 as \xHH. Tabs stay.
/// keepLineEnds leaves line ends as they are, for console text whose own lines the program made.
std::string printable(const std::string& text, bool keepLineEnds = false);

}  // namespace kivo
