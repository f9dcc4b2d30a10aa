#include "cli/command_line.h"

#include <errno.h>

#include <cstdio>
#include <iostream>

#include "support/exception.h"
#include "support/file_system.h"
#include "support/host.h"
#include "support/text.h"

extern "C" {
const struct option options[21] = {
    {"basepath", required_argument, nullptr, 'b'},
    {"configure", no_argument, nullptr, 'c'},
    {"domain", no_argument, nullptr, 'D'},
    {"existing", no_argument, nullptr, 'e'},
    {"export", no_argument, nullptr, 'E'},
    {"force", no_argument, nullptr, 'f'},
    {"gidfile", required_argument, nullptr, 'g'},
    {"host", no_argument, nullptr, 'H'},
    {"help", no_argument, nullptr, 'h'},
    {"info", no_argument, nullptr, 'i'},
    {"old", no_argument, nullptr, 'o'},
    {"password", no_argument, nullptr, 'p'},
    {"restore", no_argument, nullptr, 'r'},
    {"supported", no_argument, nullptr, 's'},
    {"tdbfile", required_argument, nullptr, 't'},
    {"uidfile", required_argument, nullptr, 'u'},
    {"version", no_argument, nullptr, 'v'},
    {"verbose", no_argument, nullptr, 'V'},
    {"check", no_argument, nullptr, cli::CHECK_OPTION},
    {"json", no_argument, nullptr, cli::JSON_OPTION},
    {nullptr, 0, nullptr, 0},
};
}

namespace cli {

const char* const SHORT_OPTIONS = "b:cDeEfg:Hhioprst:u:vV";
const char* const DEFAULT_UID_FILE = "/var/quorix/samba/passwd";
const char* const DEFAULT_GID_FILE = "/var/quorix/samba/group";

namespace {

const char* programName() {
  if (program_invocation_short_name == nullptr || *program_invocation_short_name == '\0') kivo::detect_progname();
  return program_invocation_short_name;
}

const char* const USAGE_LINES[] = {
    "    -b <Path> Specify Samba's base directory",
    "    -c        Configure Samba for interoperability",
    "    -D        print the local host's DNS name",
    "    -e        Use existing smb.conf without modification",
    "    -E        Export uids and gids stored in winbindd idmap tdb file",
    "    -f        Force configuration ignoring conflicting/unsupported Samba installations",
    "    -g <File> Place to store existing Samba GIDs for import into QRX Zone",
    "    -h        Print this help screen and exit",
    "    -H        Print the local host name",
    "    -i        Display Samba interoperability information and exit",
    "    -o        Check for old (conflicting) Samba installations",
    "    -p        Synchronize the machine password for Samba and Quorix",
    "    -r        Restore files backed up from the original Tessary configuration run",
    "    -s        Check if the supported Samba is installed",
    "    -t <tdb file> Specify location of the winbindd idmap tdb file",
    "    -u <File> Place to store existing Samba UIDs for import into QRX Zone",
    "    -v        Print version and exit",
    "    -V        Verbose - print lots of status messages to the console",
};

bool isDirectory(const char* path) {
  try {
    return kivo::systemFileSystem().lookUp(path, true).kind == kivo::PathInfo::DIRECTORY;
  } catch (const kivo::KIVOException&) {
    return false;
  }
}

void setDefaultExportFiles(SetupParams& params) {
  if (params.uidFile.empty()) params.uidFile = DEFAULT_UID_FILE;
  if (params.gidFile.empty()) params.gidFile = DEFAULT_GID_FILE;
}

// The DNS domain: the long host name past the short name and its separating dot.
std::string localDomain() {
  const std::string shortName = kivo::shortLocalHostName();
  const std::string longName = kivo::longLocalHostName();
  if (shortName.size() < longName.size()) return longName.substr(shortName.size() + 1);
  return "";
}

ParseOutcome finish(int exitCode) {
  ParseOutcome outcome;
  outcome.finished = true;
  outcome.exitCode = exitCode;
  return outcome;
}

// Answers -h, -v, -H or -D, which must be the only argument of the command line.
ParseOutcome answerInformational(int option, int argc) {
  if (argc != 2) {
    std::cout.flush();
    std::fprintf(stderr, "\nCannot use -%c option with other options!\n", option);
    printUsage();
    return finish(7);
  }
  switch (option) {
    case 'h':
      printUsage();
      break;
    case 'v':
      printBanner();
      break;
    case 'H':
      std::cout << kivo::shortLocalHostName() << '\n';
      break;
    default:
      std::cout << localDomain() << '\n';
      break;
  }
  return finish(0);
}

}  // namespace

void printBanner() {
  std::cout << '\n'
            << programName() << " ("
            << "Quorix"
            << "-idmap " << VERSION << ")"
            << "\n\n";
  std::cout.flush();
}

void printUsage() {
  printBanner();
  std::cout << "usage: " << programName()
            << " [-b <Path>] [-c] [-d] [-e] [-E] [-f] [-g file] [-h] [-i] [-o] [-p] [-r] [-t <tdb file>] [-u <File>]"
               " [-v] [-V]\n\n";
  for (const char* line : USAGE_LINES) std::cout << line << '\n';
  std::cout.flush();
}

ParseOutcome parseCommandLine(int argc, char** argv, SetupParams& params) {
  ParseOutcome outcome;
  bool operationGiven = false;
  opterr = 0;
  for (;;) {
    const int option = ::getopt_long(argc, argv, SHORT_OPTIONS, options, nullptr);
    if (option == -1) break;
    operationGiven = operationGiven || option == 'c' || option == 'E' || option == 'i' || option == 'o' ||
                     option == 'p' || option == 'r' || option == 's';
    switch (option) {
      case 'b':
        if (!isDirectory(optarg)) {
          std::fprintf(stderr, "\nThe parameter must be a directory\n");
          printUsage();
          return finish(7);
        }
        params.basePath = optarg;
        break;
      case 'c':
        params.qrxRequired = true;
        setDefaultExportFiles(params);
        outcome.operation = Operation::Configure;
        break;
      case 'e':
        params.existing = true;
        break;
      case JSON_OPTION:
        params.json = true;
        break;
      case CHECK_OPTION:
        params.qrxRequired = true;
        params.check = true;
        setDefaultExportFiles(params);
        break;
      case 'E':
        setDefaultExportFiles(params);
        outcome.operation = Operation::Export;
        break;
      case 'f':
        params.force = true;
        break;
      case 'g':
        params.gidFile = optarg;
        break;
      case 'i':
        params.qrxRequired = true;
        outcome.operation = Operation::Interop;
        break;
      case 'o':
        outcome.operation = Operation::Conflicts;
        break;
      case 'p':
        params.qrxRequired = true;
        outcome.operation = Operation::Password;
        break;
      case 'r':
        outcome.operation = Operation::Restore;
        break;
      case 's':
        outcome.operation = Operation::Supported;
        break;
      case 't':
        params.tdbFile = optarg;
        break;
      case 'u':
        params.uidFile = optarg;
        break;
      case 'V':
        params.verbose = true;
        break;
      case 'h':
      case 'v':
      case 'H':
      case 'D':
        return answerInformational(option, argc);
      default:
        printUsage();
        return finish(7);
    }
  }
  // --check previews the configure run (also written "--check -c") or the restore (-r); it
  // cannot stand for any other operation.
  if (params.check && (!operationGiven || outcome.operation == Operation::Configure))
    outcome.operation = Operation::Check;
  if (params.check && outcome.operation != Operation::Check && outcome.operation != Operation::Restore) {
    std::fprintf(stderr, "\n--check goes with -c or -r only.\n");
    printUsage();
    return finish(7);
  }
  return outcome;
}

Release classifySambaRelease(const std::string& version) {
  const kivo::VersionNumbers numbers = kivo::readVersionNumbers(version);
  if (numbers.count != 3) return Release::Unknown;
  if (numbers.major > 3 || (numbers.major == 3 && numbers.minor > 0)) return Release::TooNew;
  return Release::Supported;
}

}  // namespace cli
