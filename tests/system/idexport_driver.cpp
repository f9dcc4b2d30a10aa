// Runs the ID export of a SambaSetup object inside a throwaway root, initialised as tessary
// does, and reports like tessary's main: the failure text on standard error and the result
// code as the exit code. The configure run's export step (with its copy of the database) has
// no option of its own, so the tests reach it here.
//
//   idexport_driver [tdbFile=PATH] [uidFile=PATH] [gidFile=PATH] [verbose=1] backup|export
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "setup/samba_setup.h"

int main(int argc, char** argv) {
  static SetupParams params;
  params.qrxRequired = true;
  SambaSetup setup;
  int i = 1;
  for (; i < argc && std::strchr(argv[i], '=') != nullptr; ++i) {
    const std::string assignment = argv[i];
    const std::string name = assignment.substr(0, assignment.find('='));
    const std::string value = assignment.substr(assignment.find('=') + 1);
    if (name == "tdbFile")
      params.tdbFile = value;
    else if (name == "uidFile")
      params.uidFile = value;
    else if (name == "gidFile")
      params.gidFile = value;
    else if (name == "verbose")
      params.verbose = value == "1";
    else
      i = argc + 1;
  }
  if (i != argc - 1 || (std::strcmp(argv[i], "backup") != 0 && std::strcmp(argv[i], "export") != 0)) {
    std::fprintf(stderr, "usage: idexport_driver [tdbFile=|uidFile=|gidFile=|verbose=1 ...] backup|export\n");
    return 2;
  }
  try {
    setup.init(&params);
    setup.genExportFiles(std::strcmp(argv[i], "backup") == 0);
    return 0;
  } catch (const kivo::SambaSetupException& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return failure.rc();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 6;
  }
}
