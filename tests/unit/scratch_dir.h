#pragma once
// A private temporary directory for tests that need real files, removed afterwards.
#include <ftw.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace tessary_test {

class ScratchDir {
 public:
  ScratchDir() {
    char name[] = "/tmp/tessary-unit-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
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
