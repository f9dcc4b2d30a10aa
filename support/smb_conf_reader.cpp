#include "support/smb_conf_reader.h"

#include <sstream>
#include <vector>

#include "support/text.h"

namespace kivo {
namespace {

// Splits text into logical lines, joining backslash continuations.
std::vector<std::string> logicalLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string physical;
  std::string pending;
  bool continuing = false;
  while (std::getline(in, physical)) {
    if (!physical.empty() && physical.back() == '\r') physical.pop_back();
    std::string trimmedEnd = physical;
    while (!trimmedEnd.empty() && isBlankOrTab(trimmedEnd.back())) trimmedEnd.pop_back();
    const bool continues = !trimmedEnd.empty() && trimmedEnd.back() == '\\';
    if (continues) trimmedEnd.pop_back();
    pending += trimmedEnd;
    continuing = continues;
    if (!continues) {
      lines.push_back(pending);
      pending.clear();
    }
  }
  if (continuing) lines.push_back(pending);
  return lines;
}

std::string sectionName(const std::string& header) {
  const std::size_t close = header.find(']');
  return lower(trimWhiteSpace(header.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
}

bool sameSection(const std::string& found, const std::string& wanted) {
  const std::string w = lower(wanted);
  if (found == w) return true;
  return w == "global" && found == "globals";
}

}  // namespace

std::string normaliseParameterName(const std::string& name) {
  std::string out;
  for (char c : lower(name))
    if (!isBlankOrTab(c) && c != '_') out.push_back(c);
  return out;
}

std::map<std::string, std::string> readSmbConfSection(const std::string& text, const std::string& section) {
  std::map<std::string, std::string> parameters;
  bool inSection = false;
  for (const std::string& raw : logicalLines(text)) {
    const std::string line = trimWhiteSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      inSection = sameSection(sectionName(line), section);
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inSection || equals == std::string::npos) continue;
    const std::string name = normaliseParameterName(line.substr(0, equals));
    if (!name.empty()) parameters[name] = trimWhiteSpace(line.substr(equals + 1));
  }
  return parameters;
}

}  // namespace kivo
