#include "setup/samba_setup.h"
#include "support/text.h"

bool SambaSetup::isComment(const std::string& line) {
  if (kivo::trimWhiteSpace(line).empty()) return false;
  return line[0] == '#' || line[0] == ';';
}

bool SambaSetup::contains(const std::string& line, const char* text, bool skipComments) {
  if (skipComments && isComment(line)) return false;
  return kivo::SambaInfo::contains(line, text);
}
