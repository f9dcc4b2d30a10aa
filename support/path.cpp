#include "support/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "support/exception.h"
#include "support/system_error.h"

namespace kivo {

Path::Path(const std::string& text) : absolute_(!text.empty() && text[0] == '/') {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    std::string part = text.substr(start, slash - start);
    if (!part.empty()) components_.push_back(std::move(part));
    start = slash + 1;
  }
  const bool endsInSlash = !text.empty() && text.back() == '/';
  if (!endsInSlash && !components_.empty()) {
    name_ = components_.back();
    components_.pop_back();
  }
}

void Path::dropLast() {
  if (!name_.empty())
    name_.clear();
  else if (!components_.empty())
    components_.pop_back();
}

Path Path::operator/(const std::string& child) const {
  Path joined(*this);
  if (!joined.name_.empty()) joined.components_.push_back(joined.name_);
  joined.name_ = child;
  return joined;
}

std::string Path::string(char separator, bool withName) const {
  std::string out;
  if (absolute_) out.push_back(separator);
  for (const std::string& component : components_) {
    if (out.size() > (absolute_ ? 1U : 0U)) out.push_back(separator);
    out += component;
  }
  if (withName && !name_.empty()) {
    if (out.size() > (absolute_ ? 1U : 0U)) out.push_back(separator);
    out += name_;
  }
  return out;
}

bool Path::exists() const {
  struct stat st {};
  return ::stat(string().c_str(), &st) == 0;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

directory_iterator::directory_iterator(const std::string& dir) : dir_(dir) {
  handle_ = ::opendir(dir.c_str());
  if (handle_ != nullptr) return;
  const int err = errno;
  if (err == ENOENT) {
    throw NotFoundException("kivo", __LINE__, formatMessage("%s: No such directory", dir.c_str()).c_str(),
                            "kivo::NotFoundException", err);
  }
  throw SystemException("kivo", __LINE__, formatMessage("%s: Failed to open", dir.c_str()).c_str(),
                        "kivo::SystemException", err);
}

directory_iterator::~directory_iterator() {
  if (handle_ != nullptr) ::closedir(handle_);
}

bool directory_iterator::next(std::string& entryPath) {
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(handle_);
    if (entry == nullptr) {
      if (errno != 0) KIVO_THROW_ERRNO("Cannot read directory %s", dir_.c_str());
      return false;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    entryPath = dir_;
    if (entryPath.empty() || entryPath.back() != '/') entryPath.push_back('/');
    entryPath += entry->d_name;
    return true;
  }
}

std::vector<std::string> listDirectory(const std::string& dir) {
  std::vector<std::string> entries;
  directory_iterator listing(dir);
  for (std::string entry; listing.next(entry);) entries.push_back(entry);
  return entries;
}

}  // namespace kivo
