#pragma once
// A private temporary directory for tests that need real files, removed afterwards.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace tessary_test {

class ScratchDir {
 public:
  /// Makes /tmp/<prefix>-XXXXXX, private to its owner. With traversable, others may pass
  /// through it too (mode 0755), so a program running as another user reaches what is inside.
  explicit ScratchDir(const std::string& prefix = "tessary-unit", bool traversable = false) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
    if (traversable) ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tessary_test
