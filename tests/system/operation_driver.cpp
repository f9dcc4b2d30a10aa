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

#include "setup/discovery/discovery_steps.h"
#include "setup/files/file_steps.h"
#include "setup/samba_setup.h"
#include "setup/secrets/secrets_steps.h"
#include "setup/smbconf/smb_conf_steps.h"
#include "setup/sysconf/sysconf_steps.h"
#include "support/file_system.h"
#include "support/programs.h"

namespace {

using Arguments = std::vector<std::string>;

bool setField(Run& run, const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  if (equals == std::string::npos) return false;
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  HostFacts& host = run.host;
  SetupParams& params = run.params;
  const std::map<std::string, std::function<void()>> fields = {
      {"realm", [&] { host.realm = value; }},
      {"ntlmDomain", [&] { host.ntlmDomain = value; }},
      {"shortHostName", [&] { host.shortHostName = value; }},
      {"velapiLibraryPath", [&] { host.velapiLibraryPath = value; }},
      {"smbConfPath", [&] { host.interop.sambaInfo.smbConfPath = value; }},
      {"basePath", [&] { params.basePath = value; }},
      {"existing", [&] { params.existing = value == "1"; }},
      {"secretsPath", [&] { host.interop.sambaInfo.secretsPath = value; }},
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

int runOperation(Run& run, SambaSetup& setup, const std::string& operation, const Arguments& args) {
  auto arg = [&args](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  const std::map<std::string, std::function<void()>> operations = {
      {"makeSmbConf", [&] { smbconf::makeSmbConf(run); }},
      {"modifySmbConf", [&] { smbconf::modifySmbConf(run); }},
      {"updateZenthraConf", [&] { hostconfig::updateZenthraConf(run); }},
      {"disableWinbindPAM", [&] { hostconfig::disableWinbindPAM(run); }},
      {"processPAMFile", [&] { hostconfig::processPAMFile(run, arg(0)); }},
      {"disableWinbindNSS", [&] { hostconfig::disableWinbindNSS(run); }},
      {"restoreBackups", [&] { setup.restoreBackups(); }},
      {"restoreBackup", [&] { files::restoreBackup(run, arg(0)); }},
      {"restoreEditedFile", [&] { files::restoreEditedFile(run, arg(0)); }},
      {"makeBackup", [&] { files::makeBackup(run, arg(0), arg(1) == "copy", arg(2) == "timestamped"); }},
      {"copyFile", [&] { files::copyFile(run, arg(0), arg(1)); }},
      {"renameFile", [&] { files::renameFile(run, arg(0), arg(1)); }},
      {"deleteFile", [&] { files::deleteFile(run, arg(0)); }},
      {"makeDirPath", [&] { files::makeDirPath(run, arg(0)); }},
      {"timeString", [&] { std::printf("%s\n", files::timeString().c_str()); }},
      {"genSecretsKeys", [&] { secrets::genSecretsKeys(run); }},
      {"genSymLinks", [&] { discovery::genSymLinks(run); }},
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
  Run run(params, kivo::systemFileSystem(), kivo::systemPrograms());
  SambaSetup setup(run);
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "init") == 0) {
    params.qrxRequired = true;
    const int initialised = reportingFailures([&] {
      setup.init();
      return 0;
    });
    if (initialised != 0) return initialised;
    ++i;
  }
  for (; i < argc && std::strchr(argv[i], '=') != nullptr; ++i) {
    if (!setField(run, argv[i])) {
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
  return reportingFailures([&] { return runOperation(run, setup, operation, args); });
}
