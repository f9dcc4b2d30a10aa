#pragma once
// smb.conf: the generated text, the test share's directory, and the file written or merged.
#include <string>

class Run;
struct HostFacts;

namespace smbconf {

/// The header and the generated [global] section, with the database locations of the
/// configuration it replaces.
std::string generatedGlobals(const HostFacts& host);
std::string homesShare();
/// The [samba-test] share for the NTLM domain.
std::string testShare(const std::string& ntlmDomain);

/// Makes /samba-test (mode 0777, never through a link); the share's text when the directory
/// is fit for it, else empty with the reason said. A check run only looks.
std::string prepareTestShare(Run& run);

void makeSmbConf(Run& run);
void modifySmbConf(Run& run);

}  // namespace smbconf
