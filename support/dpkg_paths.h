#pragma once
// What dpkg's database says about paths: the packages that own them and the diversions that
// lead away from them or onto them, as `dpkg-query --search` prints it.
#include <map>
#include <string>
#include <vector>

namespace kivo {

/// One diversion: files installed at from go to to instead.
struct DpkgDiversion {
  std::string from;
  std::string to;
  /// The package that made it; empty for a local diversion (made by an administrator or a tool).
  std::string holder;
};

struct DpkgPathFacts {
  /// The packages that install a file at the path.
  std::vector<std::string> owners;
  /// Every diversion whose from or to is the path.
  std::vector<DpkgDiversion> diversions;
};

/// The argument of `dpkg-query --search` that matches path and nothing else: the characters
/// dpkg would take for wildcards are escaped.
std::string dpkgSearchPattern(const std::string& path);

/// The facts in the standard output of `dpkg-query --search`, by path. A path that no line
/// names has none (no package owns it and nothing diverts it).
std::map<std::string, DpkgPathFacts> parseDpkgSearch(const std::string& output);

}  // namespace kivo
