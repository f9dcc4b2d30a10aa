#include "setup/smbconf/line_tests.h"

#include "support/samba_info.h"
#include "support/text.h"

namespace linetest {

bool isComment(const std::string& line) {
  if (kivo::trimWhiteSpace(line).empty()) return false;
  return line[0] == '#' || line[0] == ';';
}

bool contains(const std::string& line, const std::string& text, bool skipComments) {
  if (skipComments && isComment(line)) return false;
  return kivo::SambaInfo::contains(line, text);
}

std::vector<std::string> splitLines(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) content.append(line).push_back('\n');
  return content;
}

}  // namespace linetest
