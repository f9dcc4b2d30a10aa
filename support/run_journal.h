#pragma once
// The journal of a run that changes the host: before each change, what undoes it is recorded
// on persistent storage (it outlives a reboot), with the run's own copy of every file as it was.
// A run that fails or is interrupted is undone from it; one killed outright is undone by the
// next run that finds it. A run that ends well removes it.
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/file_system.h"

namespace kivo {

class RunJournal {
 public:
  /// fs: the machine's file system, which the journal's own files go through (they are no
  /// change of the run's); directory: where the journal lives, made 0700, root's.
  RunJournal(FileSystem& fs, std::string directory);

  /// Whether a run that did not end left a journal here (what a run that ended left of one is
  /// removed); throws when one is there that root did not make (it is not followed).
  bool unfinished();
  /// Starts this run's journal, empty. Throws when it cannot be written: nothing has changed.
  void begin();
  bool active() const { return active_; }

  /// Before path changes: what is there now is kept, once a run (a regular file linked or, when
  /// inPlace is set or a link cannot be made, copied; a link's target; or that nothing is there).
  void keep(const std::string& path, bool inPlace = false);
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
    std::vector<std::string> problems;  // what could not be put back, and why
  };
  using ActionUndo = std::function<bool(const std::string& kind, const std::string& path, std::string& why)>;
  /// Undoes every change the journal holds, the last first, then removes the journal.
  Outcome rollBack(const ActionUndo& undoAction);
  /// The run ended well: its changes stay, and the journal goes. True when the journal made the
  /// directory above it and the run's own files keep it there: a change of the run's too.
  bool finish();

 private:
  struct Entry {
    std::string kind;  // saved, link, absent, made, directory, mode, other, or an action's kind
    std::string path;
    std::string value;  // the copy's name, the link's target, the mode
  };
  FileSystem& fs_;
  std::string directory_;
  std::vector<Entry> entries_;
  std::set<std::string> kept_;
  int copies_ = 0;
  bool active_ = false;
  bool madeStateDirectory_ = false;

  int file_ = -1;  // the entries file, open while the run's journal is

  std::string entriesPath() const { return directory_ + "/entries"; }
  void append(const Entry& entry);
  void writeLine(const std::string& line);
  std::vector<Entry> read();
  std::string saveCopy(const std::string& path, bool inPlace);
  bool undo(const Entry& entry, const ActionUndo& undoAction, std::string& why);
  void putBack(const std::string& copy, const std::string& path);
  void remove();
};

}  // namespace kivo
