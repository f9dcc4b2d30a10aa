// Runs one operation of a SambaSetup object inside a throwaway root, with the fields that
// the operation reads set from the command line, and reports like tessary's main does:
// the failure text on standard error and the result code as the exit code.
//
//   operation_driver [init] [field=value ...] operation [arguments ...]
//
// The configure run's ID export step (with its copy of the database) has no option of its
// own, so the tests reach it here too: "genExportFiles backup".
//
// "init" first initialises the object as tessary does (agent required); the fields given
// after it then override what initialisation found.
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "setup/samba_setup.h"

namespace {

using Arguments = std::vector<std::string>;

bool setField(SambaSetup& setup, SetupParams& params, const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) return false;
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  const std::map<std::string, std::function<void()>> fields = {
      {"realm", [&] { setup.realm = value; }},
      {"ntlmDomain", [&] { setup.ntlmDomain = value; }},
      {"shortHostName", [&] { setup.shortHostName = value; }},
      {"velapiLibraryPath", [&] { setup.velapiLibraryPath = value; }},
      {"smbConfPath", [&] { setup.interop.sambaInfo.smbConfPath = value; }},
      {"basePath", [&] { params.basePath = value; }},
      {"existing", [&] { params.existing = value == "1"; }},
      {"secretsPath", [&] { setup.interop.sambaInfo.secretsPath = value; }},
      {"verbose", [&] { params.verbose = value == "1"; }},
      {"tdbFile", [&] { params.tdbFile = value; }},
      {"uidFile", [&] { params.uidFile = value; }},
      {"gidFile", [&] { params.gidFile = value; }},
  };
  auto field = fields.find(name);
  if (field == fields.end()) return false;
  field->second();
  return true;
}

int runOperation(SambaSetup& setup, const std::string& operation, const Arguments& args) {
  auto arg = [&args](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::map<std::string, std::function<void()>> operations = {
      {"makeSmbConf", [&] { setup.makeSmbConf(); }},
      {"modifySmbConf", [&] { setup.modifySmbConf(); }},
      {"updateZenthraConf", [&] { setup.updateZenthraConf(); }},
      {"disableWinbindPAM", [&] { setup.disableWinbindPAM(); }},
      {"processPAMFile", [&] { setup.processPAMFile(arg(0)); }},
      {"disableWinbindNSS", [&] { setup.disableWinbindNSS(); }},
      {"restoreBackups", [&] { setup.restoreBackups(); }},
      {"restoreBackup", [&] { setup.restoreBackup(arg(0)); }},
      {"makeBackup", [&] { setup.makeBackup(arg(0), arg(1) == "copy", arg(2) == "timestamped"); }},
      {"copyFile", [&] { setup.copyFile(arg(0), arg(1)); }},
      {"renameFile", [&] { setup.renameFile(arg(0), arg(1)); }},
      {"deleteFile", [&] { setup.deleteFile(arg(0)); }},
      {"makeDirPath", [&] { setup.makeDirPath(arg(0)); }},
      {"timeString", [&] { std::printf("%s\n", setup.timeString().c_str()); }},
      {"genSecretsKeys", [&] { setup.genSecretsKeys(); }},
      {"genSymLinks", [&] { setup.genSymLinks(); }},
      {"syncPassword", [&] { setup.syncPassword(); }},
      // "backup" as the configure run calls it, with its copy of the database; else as -E.
      {"genExportFiles", [&] { setup.genExportFiles(arg(0) == "backup"); }},
  };
  auto found = operations.find(operation);
  if (found == operations.end()) {
    std::fprintf(stderr, "operation_driver: unknown operation %s\n", operation.c_str());
    return 2;
  }
  found->second();
  return 0;
}

}  // namespace

// Reports like tessary's main: the failure text on standard error, the result code returned.
static int reportingFailures(const std::function<int()>& run) {
  try {
    return run();
  } catch (const kivo::SambaSetupException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return failure.rc();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 6;
  }
}

int main(int argc, char** argv) {
  static SetupParams params;
  SambaSetup setup;
  setup.params = &params;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "init") == 0) {
    params.qrxRequired = true;
    const int initialised = reportingFailures([&] {
      setup.init(&params);
      return 0;
    });
    if (initialised != 0) return initialised;
    ++i;
  }
  for (; i < argc && std::strchr(argv[i], '=') != nullptr; ++i) {
    if (!setField(setup, params, argv[i])) {
      std::fprintf(stderr, "operation_driver: unknown field in %s\n", argv[i]);
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: operation_driver [init] [field=value ...] operation [arguments ...]\n");
    return 2;
  }
  const std::string operation = argv[i];
  const Arguments args(argv + i + 1, argv + argc);
  return reportingFailures([&] { return runOperation(setup, operation, args); });
}
