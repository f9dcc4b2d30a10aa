#include "support/run_journal.h"

#include <algorithm>
#include <boost/crc.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "support/atomic_file.h"
#include "support/exception.h"
#include "support/path.h"
#include "support/system_error.h"
#include "support/trusted_path.h"

namespace kivo {

namespace {

// 2: what the run put in place is recorded, and a run that ended is committed.
constexpr int JOURNAL_VERSION = 2;
constexpr std::size_t ENTRIES_LIMIT = std::size_t{16} << 20;
// Files are compared whole; a file larger than this is compared by its size alone.
constexpr std::size_t FINGERPRINT_LIMIT = std::size_t{1} << 32;
// Where what someone put at a path after the run is kept, beside it.
const char* const AFTER_CRASH_SUFFIX = ".tessary-after-crash";

// A path a journal may name: absolute, without "." or ".." components or control characters.
bool plainAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (const char c : path)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  const auto endsWith = [&path](const char* end) {
    const std::string tail(end);
    return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
  };
  return path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
         path.find("//") == std::string::npos && !endsWith("/.") && !endsWith("/..");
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

std::string crc64(const std::string& data) {
  boost::crc_optimal<64, 0x42F0E1EBA9EA3693ULL, ~0ULL, ~0ULL, true, true> crc;
  crc.process_bytes(data.data(), data.size());
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(crc.checksum()));
  return text;
}

}  // namespace

std::string JournalFailure::message() const {
  return "Cannot write the journal of this run in " + directory_ + ": " + reason_ + "; the run stopped before " +
         (change_.empty() ? "it could end" : "changing " + change_);
}

std::string fingerprintOf(FileSystem& fs, const std::string& path) {
  const PathInfo info = fs.lookUp(path, false);
  switch (info.kind) {
    case PathInfo::MISSING:
      return "absent";
    case PathInfo::SYMLINK:
      return "link:" + fs.readLink(path);
    case PathInfo::DIRECTORY:
      return "directory";
    case PathInfo::OTHER:
      return "other";
    case PathInfo::REGULAR:
      break;
  }
  std::string content;
  try {
    fs.readFile(path, content, FINGERPRINT_LIMIT);
  } catch (const SystemException& failure) {
    if (failure.rc() != EFBIG) throw;
    return "file:large";
  }
  return "file:" + std::to_string(content.size()) + ":" + crc64(content);
}

RunJournal::RunJournal(FileSystem& fs, std::string directory) : fs_(fs), directory_(std::move(directory)) {}

void RunJournal::checkDirectories() { checkRootOnlyDirectories(fs_, directory_); }

bool RunJournal::unfinished() {
  checkDirectories();
  const PathInfo info = fs_.lookUp(directory_, false);
  if (info.kind == PathInfo::MISSING) {
    removeEmptyStateDirectory();
    return false;
  }
  // Only root can have made it: what it names is put back as root.
  if ((info.mode & 077) != 0)
    throw UntrustedPath(formatMessage("Refusing %s for tessary's own state: it can be read by users other than root",
                                      directory_.c_str()));
  const PathInfo entries = fs_.lookUp(entriesPath(), false);
  if (entries.kind != PathInfo::MISSING && (entries.kind != PathInfo::REGULAR || entries.uid != 0))
    throw UntrustedPath(formatMessage("Refusing %s: it is not a file of root's", entriesPath().c_str()));
  // A journal whose entries are gone, that has no record, or that holds its commit record
  // belongs to a run that ended, or changed nothing: it goes, without a word.
  if (entries.kind != PathInfo::MISSING && !committed_) {
    const std::vector<Entry> records = read();
    if (std::any_of(records.begin(), records.end(), [](const Entry& entry) { return entry.kind != "put"; }) &&
        !committed_)
      return true;
  }
  remove();
  removeEmptyStateDirectory();
  return false;
}

void RunJournal::removeEmptyStateDirectory() {
  // A run stopped before its journal's first record may have left the directory above it
  // empty: it holds nothing of tessary's.
  try {
    const std::string parent = directoryOf(directory_);
    if (fs_.lookUp(parent, false).kind == PathInfo::DIRECTORY && fs_.list(parent).empty()) fs_.removeDirectory(parent);
  } catch (const KIVOException&) {
    // A mount point, say: it stays.
  }
}

void RunJournal::begin(const std::vector<std::string>& places) {
  checkDirectories();
  const std::string parent = directoryOf(directory_);
  madeStateDirectory_ = fs_.lookUp(parent, false).kind == PathInfo::MISSING;
  if (madeStateDirectory_) fs_.makeDirectories(parent, 0755);
  fs_.makeDirectory(directory_, 0700);
  entries_.clear();
  kept_.clear();
  temporaries_.clear();
  copies_ = 0;
  committed_ = false;
  version_ = JOURNAL_VERSION;
  places_ = places;
  // One line a record, each flushed before the change it is for: the first says how to leave.
  std::string name = entriesPath();
  try {
    file_ = fs_.createFile(name, 0600);
    active_ = true;
    // The header is flushed with the first record: a journal without one is removed unread.
    writeLine(
        nlohmann::json{{"version", JOURNAL_VERSION}, {"madeStateDirectory", madeStateDirectory_}, {"places", places}}
            .dump(),
        false);
    fs_.syncDirectoryOf(name);
  } catch (const KIVOException&) {
    remove();  // a journal that cannot be written is none: the run changes nothing
    throw;
  }
}

void RunJournal::writeLine(const std::string& line, bool flush) {
  fs_.writeAll(file_, line + "\n", entriesPath());
  unflushed_ = !flush;
  if (flush) fs_.sync(file_, entriesPath());
}

void RunJournal::append(const Entry& entry, bool flush) {
  // Not recorded, so not made: a failure here stops the caller's change.
  try {
    writeLine(nlohmann::json{{"kind", entry.kind}, {"path", entry.path}, {"value", entry.value}}.dump(), flush);
  } catch (const KIVOException& failure) {
    throw JournalFailure(directory_, reasonOf(failure), entry.path);
  }
  entries_.push_back(entry);
}

std::vector<RunJournal::Entry> RunJournal::read() {
  std::string text;
  if (!fs_.readFile(entriesPath(), text, ENTRIES_LIMIT)) return {};
  std::vector<Entry> entries;
  for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    // A line a killed run did not finish was for a change that was not made.
    if (end == std::string::npos) break;
    const nlohmann::json item = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!item.is_object()) continue;
    if (item.contains("version")) {
      version_ = item.value("version", 0);
      madeStateDirectory_ = item.value("madeStateDirectory", false);
      places_.clear();
      if (item.contains("places") && item["places"].is_array())
        for (const auto& place : item["places"])
          if (place.is_string()) places_.push_back(place.get<std::string>());
    }
    if (item.contains("finished")) committed_ = true;
    if (item.contains("place") && item["place"].is_string()) places_.push_back(item["place"].get<std::string>());
    if (!item.contains("kind") || !item["kind"].is_string() || !item.contains("path") || !item["path"].is_string())
      continue;
    const auto field = [&item](const char* key) {
      return item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : std::string();
    };
    entries.push_back({field("kind"), field("path"), field("value")});
  }
  return entries;
}

std::string RunJournal::saveCopy(const std::string& path, bool inPlace, bool* linked) {
  const std::string copy = std::to_string(++copies_);
  const std::string name = directory_ + "/" + copy;
  if (!inPlace) {
    // The file itself under a second name: the change replaces or removes the name, never the
    // file, so the journal keeps it exactly, owner, mode and attributes included. The caller
    // that gathers several flushes the journal's directory once for them all.
    try {
      fs_.link(path, name);
      if (linked != nullptr)
        *linked = true;
      else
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
  if (!active_) return;
  // Kept already: what undoes the change is durable, and what the run is about to put there is
  // flushed with it, so that undo tells it from what someone else put there after a crash. A
  // name the run uses only for a moment needs no such record.
  if (kept_.count(path) != 0) {
    if (!unflushed_ || temporaries_.count(path) != 0) return;
    try {
      fs_.sync(file_, entriesPath());
    } catch (const KIVOException& failure) {
      throw JournalFailure(directory_, reasonOf(failure), path);
    }
    unflushed_ = false;
    return;
  }
  record(path, inPlace, true, nullptr);
}

void RunJournal::record(const std::string& path, bool inPlace, bool flush, bool* linked) {
  const PathInfo info = fs_.lookUp(path, false);
  switch (info.kind) {
    case PathInfo::MISSING:
      append({"absent", path, ""}, flush);
      break;
    case PathInfo::REGULAR:
      append({inPlace ? "copied" : "saved", path, journalCopyOf(path, inPlace, linked)}, flush);
      break;
    case PathInfo::SYMLINK:
      append({"link", path, fs_.readLink(path)}, flush);
      break;
    case PathInfo::DIRECTORY:
      return;  // a directory is never replaced
    case PathInfo::OTHER:
      append({"other", path, ""}, flush);
      break;
  }
  kept_.insert(path);
}

void RunJournal::keepAtOnce(const std::vector<std::string>& paths, const std::vector<std::string>& temporaries) {
  if (!active_) return;
  bool linked = false;
  for (const std::string& path : paths)
    if (kept_.count(path) == 0) record(path, false, false, &linked);
  // A name the run uses only for a moment: whatever is found there after a crash is the run's.
  for (const std::string& path : temporaries)
    if (kept_.count(path) == 0 && fs_.lookUp(path, false).kind == PathInfo::MISSING) {
      append({"temporary", path, ""}, false);
      kept_.insert(path);
      temporaries_.insert(path);
    }
  try {
    if (linked && !fs_.syncDirectoryOf(directory_ + "/entries"))
      throw SystemException("kivo", __LINE__, "Cannot flush the journal's directory", "kivo::SystemException", EIO);
    if (unflushed_) fs_.sync(file_, entriesPath());
  } catch (const KIVOException& failure) {
    throw JournalFailure(directory_, reasonOf(failure), "anything");
  }
  unflushed_ = false;
}

std::string RunJournal::journalCopyOf(const std::string& path, bool inPlace, bool* linked) {
  try {
    return saveCopy(path, inPlace, linked);
  } catch (const KIVOException& failure) {
    throw JournalFailure(directory_, reasonOf(failure), path);
  }
}

void RunJournal::addPlace(const std::string& place) {
  if (!active_) return;
  try {
    writeLine(nlohmann::json{{"place", place}}.dump(), false);
  } catch (const KIVOException& failure) {
    throw JournalFailure(directory_, reasonOf(failure), "");
  }
  places_.push_back(place);
}

void RunJournal::notePut(const std::string& path, const std::string& fingerprint) {
  if (active_) append({"put", path, fingerprint}, false);
}

void RunJournal::noteWritten(const std::string& path) {
  if (!active_) return;
  std::string fingerprint;
  try {
    fingerprint = fingerprintOf(fs_, path);
  } catch (const KIVOException&) {
    return;  // not noted: undo takes what is there for the run's
  }
  append({"put", path, fingerprint}, false);
}

void RunJournal::keepTemplate(const std::string& templ, PathInfo::Kind kind) {
  // Flushed with the next record: a name made from a template that a crash leaves behind is
  // removed by the next run's own use of the template as well.
  if (active_ && kept_.insert(templ).second)
    append({"template", templ, kind == PathInfo::SYMLINK ? "link" : "file"}, false);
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
  } catch (const SystemException& failure) {
    if (failure.rc() != EXDEV) throw;
    // Another file system: written back as a copy, with the copy's owner, mode and attributes;
    // the copy goes with the journal.
    AtomicFile file(fs_, path);
    file.takeAttributesFrom(copy);
    file.writeCopyOf(copy, fs_.lookUp(copy, true).mode);
    file.commit();
    return;
  }
  fs_.syncDirectoryOf(path);
}

void RunJournal::putLinkBack(const std::string& target, const std::string& path) {
  std::string temporary = path + ".lnk-XXXXXX";
  fs_.symlink(target, temporary);
  try {
    fs_.rename(temporary, path);
  } catch (const KIVOException&) {
    fs_.unlink(temporary);
    throw;
  }
  fs_.syncDirectoryOf(path);
}

bool RunJournal::asTheRunLeftIt(const Entry& entry, const Pass& pass, const std::string& now) const {
  if (version_ < 2) return true;  // no fingerprints: as the run left it, as it always was
  if (entry.kind == "temporary") return now.compare(0, 5, "file:") == 0 || now.compare(0, 5, "link:") == 0;
  const auto put = pass.puts.find(entry.path);
  if (put == pass.puts.end()) return entry.kind == "copied";
  return put->second.count(now) != 0 || (put->second.count("made") != 0 && now.compare(0, 5, "file:") == 0);
}

bool RunJournal::keepAside(const std::string& path, Pass& pass) {
  std::string aside = path + AFTER_CRASH_SUFFIX;
  for (int n = 2; fs_.lookUp(aside, false).kind != PathInfo::MISSING; ++n)
    aside = path + AFTER_CRASH_SUFFIX + "-" + std::to_string(n);
  try {
    const PathInfo info = fs_.lookUp(path, false);
    if (info.kind == PathInfo::SYMLINK) {
      fs_.symlink(fs_.readLink(path), aside);
    } else if (info.kind == PathInfo::REGULAR) {
      try {
        fs_.link(path, aside);
      } catch (const KIVOException&) {
        AtomicFile file(fs_, aside);
        file.takeAttributesFrom(path);
        file.writeCopyOf(path, info.mode);
        file.commit();
      }
    } else {
      pass.outcome.warnings.push_back(path + " was changed after the configure run stopped: left as it is");
      return false;
    }
    fs_.syncDirectoryOf(aside);
  } catch (const KIVOException& failure) {
    pass.outcome.warnings.push_back(path + " was changed after the configure run stopped and cannot be kept aside (" +
                                    reasonOf(failure) + "): left as it is");
    return false;
  }
  pass.outcome.warnings.push_back(path + " was changed after the configure run stopped: kept as " + aside);
  return true;
}

RunJournal::Undo RunJournal::undoSaved(const Entry& entry, Pass& pass) {
  const std::string copy = directory_ + "/" + entry.value;
  if (entry.value.empty() || entry.value.find_first_not_of("0123456789") != std::string::npos) {
    pass.outcome.warnings.push_back("the journal names no copy of " + entry.path + ": left as it is");
    return Undo::NOTHING;
  }
  const PathInfo kept = fs_.lookUp(copy, false);
  // Gone: put back already, by an undo that was itself cut short.
  if (kept.kind != PathInfo::REGULAR) return Undo::NOTHING;
  const PathInfo now = fs_.lookUp(entry.path, false);
  const bool sameFile = kept.inode != 0 && now.device == kept.device && now.inode == kept.inode;
  if (now.kind == PathInfo::REGULAR && sameFile) return Undo::NOTHING;
  const std::string original = fingerprintOf(fs_, copy);
  const std::string current = fingerprintOf(fs_, entry.path);
  if (current == original) return Undo::NOTHING;  // its content is back already
  if (pass.dryRun) return Undo::WOULD;
  const bool changedSince = now.kind != PathInfo::MISSING && !asTheRunLeftIt(entry, pass, current);
  if (changedSince && !keepAside(entry.path, pass)) return Undo::NOTHING;
  try {
    putBack(copy, entry.path);
  } catch (const KIVOException& failure) {
    pass.outcome.warnings.push_back("could not put back " + entry.path + ": " + reasonOf(failure) +
                                    "; its original is kept as ");
    pass.notBack.push_back({original, copy, pass.outcome.warnings.size() - 1});
    return Undo::FAILED;
  }
  return Undo::DONE;
}

RunJournal::Undo RunJournal::undoLink(const Entry& entry, Pass& pass) {
  const PathInfo now = fs_.lookUp(entry.path, false);
  const std::string current = fingerprintOf(fs_, entry.path);
  if (current == "link:" + entry.value) return Undo::NOTHING;
  if (pass.dryRun) return Undo::WOULD;
  if (now.kind != PathInfo::MISSING && !asTheRunLeftIt(entry, pass, current) && !keepAside(entry.path, pass))
    return Undo::NOTHING;
  try {
    putLinkBack(entry.value, entry.path);
  } catch (const KIVOException& failure) {
    pass.outcome.warnings.push_back("could not put back " + entry.path + ": " + reasonOf(failure) +
                                    "; it was a link to " + entry.value + ", as the journal in " + directory_ +
                                    " keeps");
    return Undo::FAILED;
  }
  return Undo::DONE;
}

RunJournal::Undo RunJournal::undoAbsent(const Entry& entry, Pass& pass) {
  const PathInfo now = fs_.lookUp(entry.path, false);
  if (now.kind == PathInfo::MISSING) return Undo::NOTHING;
  const std::string current = fingerprintOf(fs_, entry.path);
  if (!asTheRunLeftIt(entry, pass, current)) {
    if (!pass.dryRun)
      pass.outcome.warnings.push_back(entry.path + " was made after the configure run stopped: left as it is");
    return Undo::NOTHING;
  }
  // A copy of an original that could not be put back stays: it may be the only one left.
  for (Pass::NotBack& notBack : pass.notBack)
    if (current == notBack.original) {
      notBack.keptAs += " and " + entry.path;
      return Undo::NOTHING;
    }
  if (pass.dryRun) return Undo::WOULD;
  if (now.kind == PathInfo::DIRECTORY)
    fs_.removeDirectory(entry.path);
  else
    fs_.unlink(entry.path);
  fs_.syncDirectoryOf(entry.path);
  return Undo::DONE;
}

RunJournal::Undo RunJournal::undo(const Entry& entry, Pass& pass) {
  try {
    if (entry.kind == "saved" || entry.kind == "copied") return undoSaved(entry, pass);
    if (entry.kind == "link") return undoLink(entry, pass);
    if (entry.kind == "absent" || entry.kind == "temporary") return undoAbsent(entry, pass);
    if (entry.kind == "template") {
      if (!pass.dryRun) removeLeftovers(fs_, entry.path, entry.value == "link" ? PathInfo::SYMLINK : PathInfo::REGULAR);
      return Undo::NOTHING;
    }
    const PathInfo now = fs_.lookUp(entry.path, false);
    if (entry.kind == "directory") {
      if (now.kind != PathInfo::DIRECTORY || !fs_.list(entry.path).empty()) return Undo::NOTHING;
      if (pass.dryRun) return Undo::WOULD;
      fs_.removeDirectory(entry.path);
      return Undo::DONE;
    }
    if (entry.kind == "mode") {
      if (entry.value.empty() || entry.value.find_first_not_of("0123456789") != std::string::npos) return Undo::NOTHING;
      const mode_t mode = static_cast<mode_t>(std::stoul(entry.value)) & 07777;
      if (now.kind != PathInfo::DIRECTORY || (now.mode & 07777) == mode) return Undo::NOTHING;
      if (pass.dryRun) return Undo::WOULD;
      fs_.setDirectoryMode(entry.path, mode);
      return Undo::DONE;
    }
    if (entry.kind == "other") return Undo::NOTHING;
    if (pass.dryRun) return Undo::WOULD;
    std::string why;
    if (pass.undoAction && pass.undoAction(entry.kind, entry.path, why)) return Undo::DONE;
    if (why.empty()) return Undo::NOTHING;
    pass.outcome.warnings.push_back("could not undo " + entry.kind + " of " + entry.path + ": " + why);
    return Undo::FAILED;
  } catch (const std::exception& failure) {
    pass.outcome.warnings.push_back("could not put back " + entry.path + ": " + failure.what());
    return Undo::FAILED;
  }
}

std::vector<const RunJournal::Entry*> RunJournal::undoOrder(const std::vector<Entry>& entries) {
  // The last change first, in three rounds: what the run replaced comes back; then what it made
  // goes (its backups among them, so that none goes before its original is back); then the
  // directories it made, once what it put in them is gone.
  const auto round = [](const Entry& entry) {
    if (entry.kind == "directory") return 2;
    return entry.kind == "absent" || entry.kind == "temporary" || entry.kind == "template" ? 1 : 0;
  };
  std::vector<const Entry*> order;
  for (int r = 0; r < 3; ++r)
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
      if (entry->kind != "put" && round(*entry) == r) order.push_back(&*entry);
  return order;
}

RunJournal::Outcome RunJournal::rollBack(const ActionUndo& undoAction, const Scope& scope) {
  if (!active_) checkDirectories();
  const std::vector<Entry> entries = active_ ? entries_ : read();
  Pass pass{undoAction, false, {}, {}, {}};
  for (const Entry& entry : entries)
    if (entry.kind == "put") pass.puts[entry.path].insert(entry.value);
  for (const Entry* entry : undoOrder(entries)) {
    if (!plainAbsolutePath(entry->path) || (scope && !scope(entry->kind, entry->path))) {
      pass.outcome.warnings.push_back("the journal names " + entry->path +
                                      ", which a configure run does not change: left as it is");
      continue;
    }
    const Undo done = undo(*entry, pass);
    if (done == Undo::DONE) ++pass.outcome.undone;
    if (done == Undo::FAILED) ++pass.outcome.failed;
  }
  for (const Pass::NotBack& notBack : pass.notBack) pass.outcome.warnings[notBack.warning] += notBack.keptAs;
  if (pass.outcome.complete()) {
    remove();
  } else if (active_) {
    active_ = false;
    try {
      fs_.close(file_, entriesPath());
    } catch (const KIVOException&) {
      // Every record was flushed as it was written.
    }
  }
  return pass.outcome;
}

std::vector<std::string> RunJournal::pendingUndo(const Scope& scope) {
  const std::vector<Entry> entries = active_ ? entries_ : read();
  Pass pass{nullptr, true, {}, {}, {}};
  for (const Entry& entry : entries)
    if (entry.kind == "put") pass.puts[entry.path].insert(entry.value);
  std::vector<std::string> paths;
  for (const Entry* entry : undoOrder(entries)) {
    if (!plainAbsolutePath(entry->path) || (scope && !scope(entry->kind, entry->path))) continue;
    if (undo(*entry, pass) == Undo::WOULD) paths.push_back(entry->path);
  }
  return paths;
}

void RunJournal::commit(std::string& removalFailure) {
  try {
    writeLine(nlohmann::json{{"finished", true}}.dump(), true);
  } catch (const KIVOException& failure) {
    throw JournalFailure(directory_, reasonOf(failure), "");
  }
  committed_ = true;
  remove();
  removalFailure.clear();
  const PathInfo left = lookUpQuietly(fs_, directory_);
  if (left.kind != PathInfo::MISSING) removalFailure = "some of its files could not be removed";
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
      // A committed journal that a crash brings back is removed unread by the next run.
      if (!committed_) fs_.syncDirectoryOf(entriesPath());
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
