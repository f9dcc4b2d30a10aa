#pragma once
// How far an export's lookups are. The per-object lines of -V go to standard error only; the log
// gets a summary every few seconds and one at the end, so that an export of hundreds of
// thousands of objects stays within what a system log keeps. On a terminal without -V a single
// line is redrawn as the lookups go: done of total, rate, time left.
#include <chrono>
#include <cstddef>
#include <string>

#include "support/logger.h"

namespace idexport {

class ExportProgress {
 public:
  using Clock = std::chrono::steady_clock;
  /// Seconds between two summary records in the log.
  static constexpr std::chrono::seconds LOG_INTERVAL{5};

  /// what: the objects looked up ("users", "groups"); total: how many there are.
  ExportProgress(kivo::LoggerPtr logger, const char* what, std::size_t total, bool terminalLine);
  ~ExportProgress();
  ExportProgress(const ExportProgress&) = delete;
  ExportProgress& operator=(const ExportProgress&) = delete;

  /// One object looked up, exported or not.
  void step();
  /// The summary of the whole; the terminal line ends. Called once, by the destructor if not before.
  void finish();

  /// The terminal line for done of total after elapsed: "users: 1200 of 5000 (400/s, 10 s left)".
  static std::string lineText(const char* what, std::size_t done, std::size_t total, double elapsedSeconds);

 private:
  void drawLine(Clock::time_point now);

  kivo::LoggerPtr logger_;
  const char* what_;
  std::size_t total_;
  std::size_t done_ = 0;
  bool terminalLine_;
  bool finished_ = false;
  Clock::time_point start_;
  Clock::time_point lastRecord_;
  Clock::time_point lastDrawn_;
};

}  // namespace idexport
