#include "support/dpkg_paths.h"

#include <sstream>

namespace kivo {
namespace {

const std::string LOCAL_DIVERSION = "local diversion ";
const std::string PACKAGE_DIVERSION = "diversion by ";

// Splits "<head>: <path>" where path is absolute: head holds no "/" (package names and the
// diversion phrases have none), so the first ": /" ends it.
bool splitLine(const std::string& line, std::string& head, std::string& path) {
  const std::size_t colon = line.find(": /");
  if (colon == std::string::npos) return false;
  head = line.substr(0, colon);
  path = line.substr(colon + 2);
  return true;
}

// "local diversion from" → holder "", end "from"; "diversion by pkg to" → holder "pkg", end "to".
bool diversionHead(const std::string& head, std::string& holder, std::string& end) {
  std::string rest;
  if (head.compare(0, LOCAL_DIVERSION.size(), LOCAL_DIVERSION) == 0) {
    holder.clear();
    rest = head.substr(LOCAL_DIVERSION.size());
  } else if (head.compare(0, PACKAGE_DIVERSION.size(), PACKAGE_DIVERSION) == 0) {
    rest = head.substr(PACKAGE_DIVERSION.size());
    const std::size_t space = rest.rfind(' ');
    if (space == std::string::npos) return false;
    holder = rest.substr(0, space);
    rest = rest.substr(space + 1);
  } else {
    return false;
  }
  end = rest;
  return end == "from" || end == "to";
}

void addOwners(const std::string& head, DpkgPathFacts& facts) {
  std::istringstream packages(head);
  for (std::string package; std::getline(packages, package, ',');) {
    const std::size_t first = package.find_first_not_of(' ');
    if (first != std::string::npos) facts.owners.push_back(package.substr(first));
  }
}

}  // namespace

std::string dpkgSearchPattern(const std::string& path) {
  std::string pattern;
  for (const char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::map<std::string, DpkgPathFacts> parseDpkgSearch(const std::string& output) {
  std::map<std::string, DpkgPathFacts> facts;
  std::istringstream in(output);
  DpkgDiversion pending;  // a "from" line waits for its "to" line, which dpkg prints next
  bool open = false;
  for (std::string line; std::getline(in, line);) {
    std::string head;
    std::string path;
    if (!splitLine(line, head, path)) continue;
    std::string holder;
    std::string end;
    if (!diversionHead(head, holder, end)) {
      addOwners(head, facts[path]);
    } else if (end == "from") {
      pending = DpkgDiversion{path, "", holder};
      open = true;
    } else if (open && holder == pending.holder) {
      pending.to = path;
      facts[pending.from].diversions.push_back(pending);
      if (pending.to != pending.from) facts[pending.to].diversions.push_back(pending);
      open = false;
    }
  }
  return facts;
}

}  // namespace kivo
