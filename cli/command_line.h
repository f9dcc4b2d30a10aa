#pragma once
// The command line: option table, usage text, version banner and option parsing.
#include <getopt.h>

#include <string>

#include "setup/setup_params.h"

extern "C" {
/// The long options; exported so that the option set can be read from the binary.
extern const struct option options[21];
}

namespace cli {

/// The program's version, as the banner and the start record give it.
constexpr const char* VERSION = "4.4.3-464";

/// The operation a run performs; the last operation option on the command line wins.
enum class Operation {
  Interop = 1,
  Conflicts = 2,
  Configure = 3,
  Password = 4,
  Restore = 5,
  Supported = 6,
  Export = 7,
  Check = 8,  // --check: the configure run's changes, shown, none made
};

/// The values getopt_long gives for --check and --json, which have no short form.
constexpr int CHECK_OPTION = 256;
constexpr int JSON_OPTION = 257;

extern const char* const SHORT_OPTIONS;
extern const char* const DEFAULT_UID_FILE;
extern const char* const DEFAULT_GID_FILE;

void printBanner();
void printUsage();

/// Result of reading the command line: either go on with an operation or end with an exit code.
struct ParseOutcome {
  bool finished = false;  // the run ends here with exitCode
  int exitCode = 0;
  Operation operation = Operation::Interop;
};

/// Reads the options into params. Informational options are answered here.
ParseOutcome parseCommandLine(int argc, char** argv, SetupParams& params);

enum class Release { Supported, TooNew, Unknown };
/// Classifies a Samba version text: releases after the 3.0 series are too new; a text that
/// does not start with three numbers is unknown.
Release classifySambaRelease(const std::string& version);

}  // namespace cli
