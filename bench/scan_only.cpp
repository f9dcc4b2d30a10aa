// idexport_scan_only DATABASE: the idmap database scan of `tessary -E -t DATABASE` alone, with
// no export files, for the benchmark. Prints the sizes of the three maps.
#include <cstdio>
#include <exception>

#include "setup/idexport/export_run.h"
#include "setup/run.h"
#include "support/file_system.h"
#include "support/programs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: idexport_scan_only DATABASE\n");
    return 2;
  }
  try {
    SetupParams params;
    params.tdbFile = argv[1];  // no user or group file: the export stops after the scan
    Run run(params, kivo::systemFileSystem(), kivo::systemPrograms());
    idexport::ExportRun setup(run);
    setup.genExportFiles(false);
    std::printf("uids=%zu gids=%zu sids=%zu\n", setup.uidToSid.size(), setup.gidToSid.size(), setup.sidToId.size());
    return setup.uidToSid.empty() ? 1 : 0;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "idexport_scan_only: %s\n", failure.what());
    return 1;
  }
}
