#include "support/atomic_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "support/exception.h"
#include "support/path.h"

namespace kivo {

namespace {

// Files up to this size are compared with what a write would put there; larger ones are
// written as ever.
constexpr std::size_t COMPARED_LIMIT = std::size_t{64} << 20;

// The template of a temporary file beside path; in a root run, what a killed run left from it
// is removed first.
std::string temporaryTemplateFor(FileSystem& fs, const std::string& path) {
  std::string templ = path + ".tmp-XXXXXX";
  if (::getuid() == 0) removeLeftovers(fs, templ, PathInfo::REGULAR);
  return templ;
}

}  // namespace

AtomicFile::AtomicFile(FileSystem& fs, std::string path) : AtomicFile(fs, path, temporaryTemplateFor(fs, path)) {}

AtomicFile::AtomicFile(FileSystem& fs, std::string path, std::string temporaryName)
    : fs_(fs), path_(std::move(path)), temporary_(std::move(temporaryName)), model_(path_) {}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (!pending_) return;
  pending_ = false;
  try {
    fs_.unlink(temporary_);
  } catch (...) {
    // Nothing more to do: a leftover is removed by the next run.
  }
}

void AtomicFile::reserve() {
  const int file = fs_.createFile(temporary_, 0600);
  pending_ = true;
  try {
    fs_.close(file, temporary_);
  } catch (...) {
    discard();
    throw;
  }
}

bool AtomicFile::holds(const std::string& content) {
  if (rewriteAlways_) return false;
  try {
    const PathInfo now = fs_.lookUp(path_, false);
    if (now.kind != PathInfo::REGULAR) return false;
    if (model_ != path_) {
      const PathInfo model = fs_.lookUp(model_, true);
      if (model.kind != PathInfo::REGULAR || model.mode != now.mode || model.uid != now.uid || model.gid != now.gid)
        return false;
    }
    std::string there;
    return fs_.readFile(path_, there, COMPARED_LIMIT) && there == content;
  } catch (const KIVOException&) {
    return false;  // written as ever
  }
}

void AtomicFile::write(const std::string& content, mode_t mode) {
  unchanged_ = holds(content);
  if (unchanged_) return;
  fill(mode, [&](int file) { fs_.writeAll(file, content, temporary_); });
}

void AtomicFile::writeCopyOf(const std::string& source, mode_t mode) {
  std::string content;
  try {
    unchanged_ = !rewriteAlways_ && fs_.readFile(source, content, COMPARED_LIMIT) && holds(content);
  } catch (const KIVOException&) {
    unchanged_ = false;  // too large to compare, or unreadable: the copy below says what is wrong
  }
  if (unchanged_) return;
  fill(mode, [&](int file) { fs_.copyContent(source, file, temporary_); });
}

void AtomicFile::fill(mode_t mode, const std::function<void(int)>& writeContent) {
  const PathInfo old = fs_.lookUp(model_, true);
  const int file = fs_.createFile(temporary_, old.kind == PathInfo::REGULAR ? 0600 : mode);
  pending_ = true;
  bool open = true;
  try {
    if (old.kind == PathInfo::REGULAR) {
      fs_.copyAttributes(model_, file, temporary_);
      fs_.setOwnerAndMode(file, old.uid, old.gid, old.mode, temporary_);
    }
    writeContent(file);
    fs_.sync(file, temporary_);
    open = false;
    fs_.close(file, temporary_);
  } catch (...) {
    if (open) {
      try {
        fs_.close(file, temporary_);
      } catch (...) {
      }
    }
    discard();
    throw;
  }
}

void AtomicFile::commit() {
  if (unchanged_) return;
  try {
    fs_.rename(temporary_, path_);
  } catch (...) {
    discard();
    throw;
  }
  pending_ = false;
  fs_.syncDirectoryOf(path_);
}

bool AtomicFile::commitIfAbsent() {
  try {
    fs_.link(temporary_, path_);
  } catch (const KIVOException& failure) {
    discard();
    if (failure.rc() == EEXIST) return false;
    throw;
  }
  fs_.syncDirectoryOf(path_);
  discard();
  return true;
}

void removeLeftovers(FileSystem& fs, const std::string& templ, PathInfo::Kind kind) {
  constexpr std::size_t RANDOM_PART = 6;
  const std::size_t slash = templ.rfind('/');
  const std::string name = slash == std::string::npos ? templ : templ.substr(slash + 1);
  if (name.size() < RANDOM_PART || name.compare(name.size() - RANDOM_PART, RANDOM_PART, "XXXXXX") != 0) return;
  const std::string prefix = name.substr(0, name.size() - RANDOM_PART);
  std::vector<std::string> entries;
  try {
    entries = fs.list(directoryOf(templ));
  } catch (const KIVOException&) {
    return;  // a directory that cannot be listed holds nothing this could remove
  }
  for (const std::string& path : entries) {
    const std::string candidate = path.substr(path.rfind('/') + 1);
    if (candidate.size() != name.size() || candidate.compare(0, prefix.size(), prefix) != 0) continue;
    const bool random = std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(),
                                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    try {
      // Only what a root run could have left: another user's file of the same name stays.
      const PathInfo info = random ? fs.lookUp(path, false) : PathInfo{};
      if (random && info.kind == kind && info.uid == 0) fs.unlink(path);
    } catch (const KIVOException&) {
      // Left for a later run.
    }
  }
}

void removeLeftover(FileSystem& fs, const std::string& temporary) {
  try {
    const PathInfo info = fs.lookUp(temporary, false);
    if (info.kind == PathInfo::REGULAR && info.uid == 0) fs.unlink(temporary);
  } catch (const KIVOException&) {
    // Left for a later run.
  }
}

}  // namespace kivo
