#pragma once
#include <string>

/// The command-line choices of one run.
struct SetupParams {
  std::string basePath;      // Samba base directory; empty: the configured one
  std::string uidFile;       // user export file
  std::string gidFile;       // group export file
  std::string tdbFile;       // winbindd idmap database location
  bool qrxRequired = false;  // the operation needs a joined, running agent
  bool existing = false;     // use the existing smb.conf unchanged
  bool verbose = false;      // echo progress messages to standard error
  bool force = false;        // go on despite conflicting or unsupported Samba installations
  bool check = false;        // run the configure steps without changing anything (--check)
  bool json = false;         // the report of -i or --check as one JSON document (--json)
};
