#include "support/run_journal.h"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/path.h"

namespace kivo {

namespace {

constexpr int JOURNAL_VERSION = 1;

// A path a journal may name: absolute, without "." or ".." components or control characters.
bool plainAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  const auto endsWith = [&path](const char* end) {
    const std::string tail(end);
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  return path.find("/./") == std::string::npos && path.find("/../") == std::string::npos && !endsWith("/.") &&
         !endsWith("/..");
}

[[noreturn]] void refuse(const std::string& directory, const char* why) {
  throw SystemException("kivo", __LINE__,
                        formatMessage("The run journal %s cannot be used: %s", directory.c_str(), why).c_str(),
                        "kivo::SystemException", EPERM);
}

PathInfo lookUpQuietly(FileSystem& fs, const std::string& path) {
  try {
    return fs.lookUp(path, false);
  } catch (const KIVOException&) {
    PathInfo unknown;
    unknown.kind = PathInfo::OTHER;
    return unknown;
  }
}

}  // namespace

RunJournal::RunJournal(FileSystem& fs, std::string directory) : fs_(fs), directory_(std::move(directory)) {}

bool RunJournal::unfinished() {
  const PathInfo info = fs_.lookUp(directory_, false);
  if (info.kind == PathInfo::MISSING) return false;
  // Only root can have made it: what it names is put back as root.
  if (info.kind != PathInfo::DIRECTORY || info.uid != 0 || (info.mode & 077) != 0)
    refuse(directory_, "it is not a directory of root's that only root can read");
  if (fs_.lookUp(entriesPath(), false).kind != PathInfo::MISSING) return true;
  // A run that ended and was stopped while it removed its journal: its copies go.
  remove();
  return false;
}

void RunJournal::begin() {
  const std::string parent = directoryOf(directory_);
  madeStateDirectory_ = fs_.lookUp(parent, false).kind == PathInfo::MISSING;
  if (madeStateDirectory_) fs_.makeDirectories(parent, 0755);
  fs_.makeDirectory(directory_, 0700);
  entries_.clear();
  kept_.clear();
  copies_ = 0;
  // One line a record, each flushed before the change it is for: the first says how to leave.
  std::string name = entriesPath();
  try {
    file_ = fs_.createFile(name, 0600);
    active_ = true;
    writeLine(nlohmann::json{{"version", JOURNAL_VERSION}, {"madeStateDirectory", madeStateDirectory_}}.dump());
    fs_.syncDirectoryOf(name);
  } catch (const KIVOException&) {
    remove();  // a journal that cannot be written is none: the run changes nothing
    throw;
  }
}

void RunJournal::writeLine(const std::string& line) {
  fs_.writeAll(file_, line + "\n", entriesPath());
  fs_.sync(file_, entriesPath());
}

void RunJournal::append(const Entry& entry) {
  // Not recorded, so not made: a failure here stops the caller's change.
  writeLine(nlohmann::json{{"kind", entry.kind}, {"path", entry.path}, {"value", entry.value}}.dump());
  entries_.push_back(entry);
}

std::vector<RunJournal::Entry> RunJournal::read() {
  std::string text;
  if (!fs_.readFile(entriesPath(), text, std::size_t{16} << 20)) return {};
  std::vector<Entry> entries;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    // A line a killed run did not finish was for a change that was not made.
    if (end == std::string::npos) break;
    const nlohmann::json item = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!item.is_object()) continue;
    if (item.contains("version")) madeStateDirectory_ = item.value("madeStateDirectory", false);
    if (!item.contains("kind")) continue;
    Entry entry{item.value("kind", ""), item.value("path", ""), item.value("value", "")};
    if (!plainAbsolutePath(entry.path)) continue;
    // A copy is one of the journal's own numbered files.
    if (entry.kind == "saved" && entry.value.find_first_not_of("0123456789") != std::string::npos) continue;
    entries.push_back(entry);
  }
  return entries;
}

std::string RunJournal::saveCopy(const std::string& path, bool inPlace) {
  const std::string copy = std::to_string(++copies_);
  const std::string name = directory_ + "/" + copy;
  if (!inPlace) {
    // The file itself under a second name: the change replaces or removes the name, never the
    // file, so the journal keeps it exactly, owner, mode and attributes included.
    try {
      fs_.link(path, name);
      fs_.syncDirectoryOf(name);
      return copy;
    } catch (const KIVOException&) {
      // Another file system: a copy instead.
    }
  }
  AtomicFile file(fs_, name);
  file.takeAttributesFrom(path);
  file.writeCopyOf(path, fs_.lookUp(path, true).mode);
  file.commit();
  return copy;
}

void RunJournal::keep(const std::string& path, bool inPlace) {
  if (!active_ || !kept_.insert(path).second) return;
  const PathInfo info = fs_.lookUp(path, false);
  switch (info.kind) {
    case PathInfo::MISSING:
      return append({"absent", path, ""});
    case PathInfo::REGULAR:
      return append({"saved", path, saveCopy(path, inPlace)});
    case PathInfo::SYMLINK:
      return append({"link", path, fs_.readLink(path)});
    case PathInfo::DIRECTORY:
      return;  // a directory is never replaced
    case PathInfo::OTHER:
      return append({"other", path, ""});
  }
}

void RunJournal::keepTemplate(const std::string& templ, PathInfo::Kind kind) {
  if (active_ && kept_.insert(templ).second) append({"template", templ, kind == PathInfo::SYMLINK ? "link" : "file"});
}

void RunJournal::keepDirectoryMade(const std::string& path) {
  if (active_ && kept_.insert(path).second) append({"directory", path, ""});
}

void RunJournal::keepMode(const std::string& path, mode_t mode) {
  if (active_ && kept_.insert("mode " + path).second) append({"mode", path, std::to_string(mode & 07777)});
}

void RunJournal::keepAction(const std::string& kind, const std::string& path) {
  if (active_) append({kind, path, ""});
}

void RunJournal::putBack(const std::string& copy, const std::string& path) {
  try {
    fs_.rename(copy, path);
  } catch (const KIVOException&) {
    // Another file system: written back as a copy, with the copy's owner, mode and attributes.
    AtomicFile file(fs_, path);
    file.takeAttributesFrom(copy);
    file.writeCopyOf(copy, fs_.lookUp(copy, true).mode);
    file.commit();
    return;
  }
  fs_.syncDirectoryOf(path);
}

bool RunJournal::undo(const Entry& entry, const ActionUndo& undoAction, std::string& why) {
  try {
    const PathInfo now = lookUpQuietly(fs_, entry.path);
    if (entry.kind == "saved") {
      const std::string copy = directory_ + "/" + entry.value;
      const PathInfo kept = fs_.lookUp(copy, false);
      // Gone: put back already, by an undo that was itself cut short.
      if (kept.kind != PathInfo::REGULAR) return false;
      const bool sameFile = kept.inode != 0 && now.device == kept.device && now.inode == kept.inode;
      if (now.kind == PathInfo::REGULAR && sameFile) return false;
      putBack(copy, entry.path);
      return true;
    }
    if (entry.kind == "link") {
      if (now.kind == PathInfo::SYMLINK && fs_.readLink(entry.path) == entry.value) return false;
      std::string temporary = entry.path + ".lnk-XXXXXX";
      fs_.symlink(entry.value, temporary);
      fs_.rename(temporary, entry.path);
      fs_.syncDirectoryOf(entry.path);
      return true;
    }
    if (entry.kind == "template") {
      removeLeftovers(fs_, entry.path, entry.value == "link" ? PathInfo::SYMLINK : PathInfo::REGULAR);
      return false;
    }
    if (entry.kind == "absent") {
      if (now.kind == PathInfo::MISSING) return false;
      if (now.kind == PathInfo::DIRECTORY)
        fs_.removeDirectory(entry.path);
      else
        fs_.unlink(entry.path);
      fs_.syncDirectoryOf(entry.path);
      return true;
    }
    if (entry.kind == "directory") {
      if (now.kind != PathInfo::DIRECTORY || !fs_.list(entry.path).empty()) return false;
      fs_.removeDirectory(entry.path);
      return true;
    }
    if (entry.kind == "mode") {
      const mode_t mode = static_cast<mode_t>(std::stoul(entry.value));
      if (now.kind != PathInfo::DIRECTORY || now.mode == mode) return false;
      fs_.setDirectoryMode(entry.path, mode);
      return true;
    }
    if (entry.kind == "other") return false;
    return undoAction && undoAction(entry.kind, entry.path, why);
  } catch (const std::exception& failure) {
    why = failure.what();
    return false;
  }
}

RunJournal::Outcome RunJournal::rollBack(const ActionUndo& undoAction) {
  const std::vector<Entry> entries = active_ ? entries_ : read();
  Outcome outcome;
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    std::string why;
    if (undo(*entry, undoAction, why))
      ++outcome.undone;
    else if (!why.empty())
      outcome.problems.push_back(entry->path + ": " + why);
  }
  remove();
  return outcome;
}

bool RunJournal::finish() {
  remove();
  return madeStateDirectory_ && fs_.lookUp(directoryOf(directory_), false).kind == PathInfo::DIRECTORY;
}

void RunJournal::remove() {
  if (active_) {
    try {
      fs_.close(file_, entriesPath());
    } catch (const KIVOException&) {
      // Removed below all the same.
    }
  }
  active_ = false;
  try {
    // The entries go first, in one step: from then on nothing is left to undo, whatever of the
    // copies a kill leaves behind.
    if (fs_.lookUp(entriesPath(), false).kind != PathInfo::MISSING) {
      fs_.unlink(entriesPath());
      fs_.syncDirectoryOf(entriesPath());
    }
    for (const std::string& entry : fs_.list(directory_)) fs_.unlink(entry);
    fs_.removeDirectory(directory_);
    if (madeStateDirectory_) fs_.removeDirectory(directoryOf(directory_));
  } catch (const KIVOException&) {
    // The state directory holds other records of tessary's, or a file could not go: what is
    // left is looked at by the next run.
  }
}

}  // namespace kivo
