#include "support/interrupts.h"

#include <csignal>
#include <initializer_list>

namespace kivo {

namespace {

volatile std::sig_atomic_t noted = 0;
constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
// What the signals did before they were noted; valid while saved is set.
struct sigaction before[3];
bool saved = false;

void note(int signal) {
  if (noted == 0) noted = signal;
}

}  // namespace

void noteInterrupts() {
  struct sigaction action {};
  action.sa_handler = note;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(SIGNALS[i], &action, saved ? nullptr : &before[i]);
  saved = true;
}

void restoreInterrupts() {
  if (!saved) return;
  for (int i = 0; i < 3; ++i) sigaction(SIGNALS[i], &before[i], nullptr);
  saved = false;
}

int interruptingSignal() { return noted; }

const char* signalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace kivo
