#pragma once
// The journal of a run that changes the host: before each change, what undoes it is recorded
// on persistent storage (it outlives a reboot), with the run's own copy of every file as it was,
// and what the run is about to put in its place. A run that fails or is interrupted is undone
// from it; one killed outright is undone by the next run that finds it. A run that ends well
// writes a commit record, after which the journal is only ever removed.
//
// Undo is careful: it acts only on what the caller's scope allows, puts back only what is still
// as the run left it (what someone changed since is kept beside it, or left alone), and deletes
// a copy of an original only once the original is back.
#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/file_system.h"

namespace kivo {

/// A record could not be written or flushed: the change it was to guard is not made. It is no
/// exception of the kinds the steps catch and turn into their own failures: it passes through
/// them all, and the run is put back.
class JournalFailure {
 public:
  JournalFailure(std::string directory, std::string reason, std::string change)
      : directory_(std::move(directory)), reason_(std::move(reason)), change_(std::move(change)) {}
  /// "Cannot write the journal of this run in <directory>: <reason>; the run stopped before …"
  std::string message() const;

 private:
  std::string directory_, reason_, change_;
};

/// What a file, link or other entry at a path is, as the journal compares it: "absent",
/// "file:<size>:<crc-64>", "link:<target>", "directory" or "other".
std::string fingerprintOf(FileSystem& fs, const std::string& path);

class RunJournal {
 public:
  /// fs: the machine's file system, which the journal's own files go through (they are no
  /// change of the run's); directory: where the journal lives, made 0700, root's.
  RunJournal(FileSystem& fs, std::string directory);

  /// Whether a run that did not end left a journal here. What a run that ended left of one (a
  /// journal with its commit record, or one without records) is removed silently. Throws
  /// UntrustedPath when a directory on the way is not root's alone: nothing is read through it.
  bool unfinished();
  /// Starts this run's journal, empty; places: what the run may change, handed to the scope of
  /// the run that undoes it after a kill. Throws when it cannot be written: nothing has changed.
  void begin(const std::vector<std::string>& places);
  bool active() const { return active_; }
  /// One more place the run may change, known only as it goes.
  void addPlace(const std::string& place);
  /// The places the run that left this journal named (after unfinished()).
  const std::vector<std::string>& places() const { return places_; }

  /// Before path changes: what is there now is kept, once a run (a regular file linked or, when
  /// inPlace is set or a link cannot be made, copied; a link's target; or that nothing is there).
  /// The record is flushed, with every one written before it, when it returns.
  void keep(const std::string& path, bool inPlace = false);
  /// Before the change at path, ahead of keep: what the run is about to leave there (a
  /// fingerprint). Flushed with the next record that is.
  void notePut(const std::string& path, const std::string& fingerprint);
  /// After a library or a program changed path in place: what it left there.
  void noteWritten(const std::string& path);
  /// keep for every path of paths (none changed in place), with one flush of the journal's
  /// directory and one of its records for them all: what a run is about to change, kept at once.
  /// temporaries: fixed names the run makes and renames or removes again; what is found at one
  /// of them after a crash is taken for the run's.
  void keepAtOnce(const std::vector<std::string>& paths, const std::vector<std::string>& temporaries = {});
  /// Before a file or link of kind is made under a name from templ (ending in six X's): undo
  /// removes what root made under such names.
  void keepTemplate(const std::string& templ, PathInfo::Kind kind);
  /// Before a directory is made at path.
  void keepDirectoryMade(const std::string& path);
  /// Before the directory at path gets another mode.
  void keepMode(const std::string& path, mode_t mode);
  /// Before something that undo must do by other means: kind and path are handed back to
  /// the undo callback of rollBack (a dpkg diversion added, say).
  void keepAction(const std::string& kind, const std::string& path);

  struct Outcome {
    int undone = 0;                     // changes put back
    int failed = 0;                     // changes that could not be put back: the journal stays
    std::vector<std::string> warnings;  // what was refused, kept aside, left alone or not put back
    bool complete() const { return failed == 0; }
  };
  using ActionUndo = std::function<bool(const std::string& kind, const std::string& path, std::string& why)>;
  /// Whether undo may act on a record of this kind at path: a journal read from disk is undone
  /// only where the scope allows.
  using Scope = std::function<bool(const std::string& kind, const std::string& path)>;
  /// Undoes every change the journal holds, the last first. The journal goes once everything
  /// is back; otherwise it stays, with the copies of what is not back, for the next run.
  Outcome rollBack(const ActionUndo& undoAction, const Scope& scope = nullptr);
  /// What rollBack would put back, without changing anything: the paths, the last change first.
  std::vector<std::string> pendingUndo(const Scope& scope);
  /// The run ended well: the commit record is written and flushed (throws JournalFailure when it
  /// cannot be: the run is then to be undone), then the journal goes. removalFailure: why the
  /// journal could not be removed ("" when it was); the next run removes it.
  void commit(std::string& removalFailure);

 private:
  struct Entry {
    std::string kind;  // saved, copied, link, absent, temporary, other, put, template, directory, mode, or an
                       // action's kind
    std::string path;
    std::string value;  // the copy's name, the link's target, the mode, the fingerprint
  };
  enum class Undo { NOTHING, DONE, FAILED, WOULD };
  static std::vector<const Entry*> undoOrder(const std::vector<Entry>& entries);
  // What one rollBack knows as it goes.
  struct Pass {
    const ActionUndo& undoAction;
    bool dryRun;
    // path → what the run was about to leave there, each time: a record is written before its
    // change, so what is there is one of them, or what was there before the first.
    std::map<std::string, std::set<std::string>> puts;
    struct NotBack {
      std::string original;  // its fingerprint
      std::string keptAs;    // where it is kept
      std::size_t warning;   // the warning that says so, finished at the end of the pass
    };
    std::vector<NotBack> notBack;  // originals that could not be put back
    Outcome outcome;
  };

  FileSystem& fs_;
  std::string directory_;
  std::vector<Entry> entries_;
  std::set<std::string> kept_;
  std::set<std::string> temporaries_;  // the run's momentary names
  std::vector<std::string> places_;
  int copies_ = 0;
  int version_ = 0;
  bool active_ = false;
  bool committed_ = false;
  bool unflushed_ = false;  // records written since the last flush
  bool madeStateDirectory_ = false;

  int file_ = -1;  // the entries file, open while the run's journal is

  std::string entriesPath() const { return directory_ + "/entries"; }
  void checkDirectories();
  void append(const Entry& entry, bool flush = true);
  void writeLine(const std::string& line, bool flush);
  std::vector<Entry> read();
  /// linked: when given, set when the copy is a second name, whose directory is not flushed yet.
  std::string saveCopy(const std::string& path, bool inPlace, bool* linked = nullptr);
  /// saveCopy, its failure the journal's.
  std::string journalCopyOf(const std::string& path, bool inPlace, bool* linked = nullptr);
  /// Records what is at path now (see keep), flushed when flush is set.
  void record(const std::string& path, bool inPlace, bool flush, bool* linked);
  Undo undo(const Entry& entry, Pass& pass);
  Undo undoSaved(const Entry& entry, Pass& pass);
  Undo undoLink(const Entry& entry, Pass& pass);
  Undo undoAbsent(const Entry& entry, Pass& pass);
  /// Whether what is at path now (its fingerprint) is something the run put there (true for a
  /// journal that predates the fingerprints, and for a change in place whose result was not
  /// noted).
  bool asTheRunLeftIt(const Entry& entry, const Pass& pass, const std::string& now) const;
  /// Keeps what someone put at path since the run beside it; false when it cannot be kept.
  bool keepAside(const std::string& path, Pass& pass);
  void putBack(const std::string& copy, const std::string& path);
  void putLinkBack(const std::string& target, const std::string& path);
  void remove();
  void removeEmptyStateDirectory();
};

}  // namespace kivo
