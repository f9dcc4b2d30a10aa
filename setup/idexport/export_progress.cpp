#include "setup/idexport/export_progress.h"

#include <cstdio>
#include <utility>

namespace idexport {

namespace {

// The terminal line is redrawn at most this often.
constexpr std::chrono::milliseconds DRAW_INTERVAL{200};

double secondsBetween(ExportProgress::Clock::time_point from, ExportProgress::Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

ExportProgress::ExportProgress(kivo::LoggerPtr logger, const char* what, std::size_t total, bool terminalLine)
    : logger_(std::move(logger)),
      what_(what),
      total_(total),
      terminalLine_(terminalLine),
      start_(Clock::now()),
      lastRecord_(start_),
      lastDrawn_(start_) {}

ExportProgress::~ExportProgress() { finish(); }

std::string ExportProgress::lineText(const char* what, std::size_t done, std::size_t total, double elapsedSeconds) {
  char text[160];
  if (done == 0 || elapsedSeconds <= 0) {
    std::snprintf(text, sizeof text, "%s: %zu of %zu", what, done, total);
    return text;
  }
  const double rate = static_cast<double>(done) / elapsedSeconds;
  const double left = static_cast<double>(total - done) / rate;
  std::snprintf(text, sizeof text, "%s: %zu of %zu (%.0f/s, %.0f s left)", what, done, total, rate, left);
  return text;
}

void ExportProgress::step() {
  ++done_;
  const Clock::time_point now = Clock::now();
  if (now - lastRecord_ >= LOG_INTERVAL) {
    lastRecord_ = now;
    if (logger_) logger_->log(kivo::Logger::PROGRESS, "Export progress: %zu of %zu %s looked up", done_, total_, what_);
  }
  if (terminalLine_ && now - lastDrawn_ >= DRAW_INTERVAL) drawLine(now);
}

void ExportProgress::drawLine(Clock::time_point now) {
  lastDrawn_ = now;
  // Carriage return and erase to the end of the line: one line, redrawn in place.
  std::fprintf(stderr, "\r%s\033[K", lineText(what_, done_, total_, secondsBetween(start_, now)).c_str());
  std::fflush(stderr);
}

void ExportProgress::finish() {
  if (finished_) return;
  finished_ = true;
  const Clock::time_point now = Clock::now();
  if (logger_)
    logger_->log(kivo::Logger::PROGRESS, "Export: %zu of %zu %s looked up in %.1f s", done_, total_, what_,
                 secondsBetween(start_, now));
  if (terminalLine_ && total_ > 0) {
    drawLine(now);
    std::fputc('\n', stderr);
  }
}

}  // namespace idexport
