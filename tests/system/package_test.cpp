// The manual page, the bash completion and the Debian package as an administrator meets them,
// and the hardening of every binary the build makes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/system/ansible_fleet.h"
#include "tests/system/standin_host.h"
#include "tests/system/tessary_run.h"
#include "tests/unit/scratch_dir.h"

namespace {

using namespace tessary_test;

struct HostResult {
  int status;
  std::string output;  // standard output and error together
};

// A read-only command on the machine itself (the linters, package builds in a private directory).
HostResult onHost(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  HostResult result{-1, ""};
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe.release());
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

const std::string MANUAL_PAGE = std::string(TESSARY_SOURCE_DIR) + "/man/tessary.8";
const std::string COMPLETION = std::string(TESSARY_SOURCE_DIR) + "/completion/tessary";

TEST(ManualPage, RendersWithoutWarnings) {
  const HostResult mandoc = onHost("mandoc -T lint " + MANUAL_PAGE);
  EXPECT_EQ(mandoc.status, 0) << mandoc.output;
  EXPECT_EQ(mandoc.output, "");
  const HostResult groff = onHost("groff -ww -z -man " + MANUAL_PAGE);
  EXPECT_EQ(groff.status, 0) << groff.output;
  EXPECT_EQ(groff.output, "");
  // Every result code that the program can end with is explained.
  const HostResult page = onHost("MANWIDTH=100 man -l " + MANUAL_PAGE);
  for (int code : {0,   6,   7,   9,   13,  40,  156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168,
                   169, 170, 171, 172, 173, 174, 175, 176, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186})
    EXPECT_TRUE(containsText(page.output, "\n       " + std::to_string(code) + " ")) << "exit code " << code;
}

// What bash offers after the words typed so far (the last one being completed).
std::string completions(const std::string& words) {
  const HostResult r = onHost("bash -c \"source " + COMPLETION + "; COMP_WORDS=(tessary " + words +
                              "); COMP_CWORD=\\${#COMP_WORDS[@]}; COMP_CWORD=\\$((COMP_CWORD-1)); _tessary; "
                              "printf '%s\\n' \\\"\\${COMPREPLY[@]}\\\"\" | LC_ALL=C sort");
  return r.output;
}

TEST(Completion, OffersEveryOptionAndPathsForArguments) {
  EXPECT_EQ(completions("--"),
            "--basepath\n--check\n--configure\n--domain\n--existing\n--export\n--force\n--gidfile\n--help\n"
            "--host\n--info\n--json\n--old\n--password\n--restore\n--supported\n--tdbfile\n--uidfile\n--verbose\n"
            "--version\n");
  // After another option the informational ones, which must stand alone, are not offered.
  EXPECT_EQ(completions("-V -"),
            "--basepath\n--check\n--configure\n--existing\n--export\n--force\n--gidfile\n--info\n--json\n--old\n"
            "--password\n--restore\n--supported\n--tdbfile\n--uidfile\n--verbose\n-E\n-V\n-b\n-c\n-e\n-f\n-g\n-i\n"
            "-o\n-p\n-r\n-s\n-t\n-u\n");
  const std::string source = TESSARY_SOURCE_DIR;
  EXPECT_EQ(completions("-b " + source + "/sup"), source + "/support\n");
  EXPECT_EQ(completions("--uidfile " + source + "/READ"), source + "/README.md\n");
  // --uidfile=value as bash splits it (at "=") and as one word, and a value joined to -u.
  EXPECT_EQ(completions("--uidfile = " + source + "/READ"), source + "/README.md\n");
  EXPECT_EQ(completions("--uidfile=" + source + "/READ"), "--uidfile=" + source + "/README.md\n");
  EXPECT_EQ(completions("-u" + source + "/READ"), "-u" + source + "/README.md\n");
  // Names with blanks stay whole.
  tessary_test::ScratchDir dir("tessary-completion", true);
  ASSERT_EQ(::mkdir((dir / "dir two").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "dir three").c_str(), 0755), 0);
  EXPECT_EQ(completions("-b '" + dir.path() + "/dir t'"), dir / "dir three\n" + dir / "dir two\n");
}

// What readelf shows of one binary's hardening.
struct ElfFacts {
  bool readable = false;
  bool positionIndependent = false;         // ELF type DYN: a PIE or a shared object
  bool relro = false;                       // a GNU_RELRO segment
  bool bindNow = false;                     // BIND_NOW in DT_FLAGS or NOW in DT_FLAGS_1
  bool hasRunPath = false;                  // a DT_RPATH or DT_RUNPATH
  std::vector<std::string> runPathEntries;  // their entries, empty ones included
  std::set<std::string> imports;            // undefined dynamic symbols, without version
  std::string report;                       // the path and readelf's lines on these, for messages
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

ElfFacts readElf(const std::string& path) {
  const HostResult r =
      onHost("LC_ALL=C readelf -W --file-header --program-headers --dynamic --dyn-syms '" + path + "'");
  ElfFacts facts;
  facts.readable = r.status == 0;
  facts.report = path + (facts.readable ? "" : ": " + r.output);
  for (const std::string& line : lines(r.output)) {
    const std::vector<std::string> w = words(line);
    if (containsText(line, "Type:") || containsText(line, "GNU_RELRO") || containsText(line, "PATH)") ||
        containsText(line, "(FLAGS"))
      facts.report += "\n" + line;
    if (w.size() >= 2 && w[0] == "Type:") {
      facts.positionIndependent = w[1] == "DYN";
    } else if (!w.empty() && w[0] == "GNU_RELRO") {
      facts.relro = true;
    } else if (containsText(line, "(RPATH)") || containsText(line, "(RUNPATH)")) {
      facts.hasRunPath = true;
      const std::size_t open = line.find('['), close = line.rfind(']');
      if (open == std::string::npos || close == std::string::npos || close < open) {
        facts.runPathEntries.push_back("unreadable: " + line);
        continue;
      }
      const std::string value = line.substr(open + 1, close - open - 1);
      std::size_t start = 0;
      for (std::size_t colon; (colon = value.find(':', start)) != std::string::npos; start = colon + 1)
        facts.runPathEntries.push_back(value.substr(start, colon - start));
      facts.runPathEntries.push_back(value.substr(start));
    } else if (containsText(line, "(FLAGS)") || containsText(line, "(FLAGS_1)")) {
      facts.bindNow =
          facts.bindNow || std::count(w.begin(), w.end(), "BIND_NOW") || std::count(w.begin(), w.end(), "NOW");
    } else if (w.size() >= 8 && w[6] == "UND") {
      facts.imports.insert(w[7].substr(0, w[7].find('@')));
    }
  }
  return facts;
}

// The libc functions that _FORTIFY_SOURCE replaces by a checking __<name>_chk where it can (the
// list lintian judges by, without the ones that are mostly checked at compile time, like memcpy).
const std::set<std::string> FORTIFIABLE = {
    "asprintf",       "confstr",         "dprintf",    "fdelt",       "fgets",          "fgets_unlocked",
    "fgetws",         "fgetws_unlocked", "fprintf",    "fread",       "fread_unlocked", "fwprintf",
    "getcwd",         "getdomainname",   "getgroups",  "gethostname", "getlogin_r",     "gets",
    "getwd",          "longjmp",         "mbsnrtowcs", "mbsrtowcs",   "mbstowcs",       "mempcpy",
    "obstack_printf", "obstack_vprintf", "poll",       "ppoll",       "pread64",        "pread",
    "printf",         "ptsname_r",       "read",       "readlink",    "readlinkat",     "realpath",
    "recv",           "recvfrom",        "snprintf",   "sprintf",     "stpcpy",         "stpncpy",
    "strcat",         "strcpy",          "strncat",    "strncpy",     "swprintf",       "syslog",
    "ttyname_r",      "vasprintf",       "vdprintf",   "vfprintf",    "vfwprintf",      "vprintf",
    "vsnprintf",      "vsprintf",        "vswprintf",  "vsyslog",     "vwprintf",       "wcpcpy",
    "wcpncpy",        "wcrtomb",         "wcscat",     "wcscpy",      "wcsncat",        "wcsncpy",
    "wcsnrtombs",     "wcsrtombs",       "wcstombs",   "wctomb",      "wmempcpy",       "wprintf"};

// The fortified calls (__<name>_chk) a binary imports, and the plain ones that have such a variant.
std::set<std::string> fortifiedCalls(const ElfFacts& facts) {
  std::set<std::string> found;
  for (const std::string& symbol : facts.imports)
    if (symbol.size() > 6 && symbol.compare(0, 2, "__") == 0 && symbol.compare(symbol.size() - 4, 4, "_chk") == 0 &&
        FORTIFIABLE.count(symbol.substr(2, symbol.size() - 6)))
      found.insert(symbol);
  return found;
}
std::set<std::string> unfortifiedCalls(const ElfFacts& facts) {
  std::set<std::string> found;
  for (const std::string& symbol : facts.imports)
    if (FORTIFIABLE.count(symbol)) found.insert(symbol);
  return found;
}

std::string join(const std::set<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

struct CompilationUnit {
  std::string name;      // the source file
  std::string producer;  // the compiler and the options it was given
};

// The compilation units in a binary's debugging information (the top entry of each).
std::vector<CompilationUnit> compilationUnits(const std::string& path) {
  const HostResult r = onHost("LC_ALL=C readelf --debug-dump=info --dwarf-depth=1 '" + path + "'");
  std::vector<CompilationUnit> units;
  for (const std::string& line : lines(r.output)) {
    if (containsText(line, "Compilation Unit @")) {
      units.emplace_back();
      continue;
    }
    const std::size_t attribute = line.find("DW_AT_");
    if (units.empty() || attribute == std::string::npos) continue;
    // "DW_AT_name : (indirect line string, offset: 0x1f): /path" or "DW_AT_name : /path"
    std::size_t value = line.find(": ", attribute);
    if (value == std::string::npos) continue;
    value += 2;
    if (line.compare(value, 1, "(") == 0) {
      const std::size_t end = line.find("): ", value);
      if (end != std::string::npos) value = end + 3;
    }
    std::string text = line.substr(value);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    if (line.compare(attribute, 15, "DW_AT_producer ") == 0) units.back().producer = text;
    if (line.compare(attribute, 11, "DW_AT_name ") == 0) units.back().name = text;
  }
  return units;
}

// Whether the build defines _FORTIFY_SOURCE: not in the sanitizer builds (see cmake/Hardening.cmake).
#ifdef TESSARY_FORTIFIED
constexpr bool FORTIFIED = true;
#else
constexpr bool FORTIFIED = false;
#endif

std::string readText(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every executable and loadable library the build makes (CMake writes the list): the product and
// the test, demo and benchmark programs and libraries, which run as root as well. None may look for
// libraries in the current directory or a relative one, and each is bound at start-up with read-only
// relocations, position independent and compiled with the stack protector and, outside the
// sanitizer builds, with fortified libc calls.
TEST(Hardening, EveryBuiltBinaryHasAbsoluteRunPathsAndIsHardened) {
  const std::vector<std::string> binaries = lines(readText(std::string(TESSARY_BINARY_DIR) + "/built-binaries.txt"));
  for (const char* expected : {TESSARY_BINARY, TESSARY_OPERATION_DRIVER, TESSARY_AGENT_STANDIN, TESSARY_KILL_AT})
    ASSERT_NE(std::find(binaries.begin(), binaries.end(), expected), binaries.end()) << expected;
  const std::string sources = std::string(TESSARY_SOURCE_DIR) + "/";
  for (const std::string& binary : binaries) {
    const ElfFacts facts = readElf(binary);
    if (!facts.readable) {
      ADD_FAILURE() << "cannot be read (the whole build is checked: build every target): " << facts.report;
      continue;
    }
    for (const std::string& entry : facts.runPathEntries)
      EXPECT_EQ(entry.compare(0, 1, "/"), 0) << "run path entry '" << entry << "' of " << facts.report;
    EXPECT_TRUE(facts.bindNow) << "not bound at start-up: " << facts.report;
    EXPECT_TRUE(facts.relro) << "no read-only relocations: " << facts.report;
    EXPECT_TRUE(facts.positionIndependent) << "not position independent: " << facts.report;

    // Each compilation unit of the project's sources, as its debugging information names the options.
    std::size_t ours = 0;
    for (const CompilationUnit& unit : compilationUnits(binary)) {
      if (unit.name.compare(0, sources.size(), sources) != 0) continue;
      ++ours;
      EXPECT_TRUE(containsText(unit.producer, "-fstack-protector-strong") ||
                  containsText(unit.producer, "-fstack-protector-all"))
          << binary << ": " << unit.name << " compiled without the stack protector: " << unit.producer;
    }
    EXPECT_GT(ours, 0u) << binary << ": no compilation unit of the sources in its debugging information";

    if (FORTIFIED) {
      // As lintian judges it: a binary that calls libc functions with a checking variant calls some.
      const std::set<std::string> plain = unfortifiedCalls(facts);
      EXPECT_TRUE(plain.empty() || !fortifiedCalls(facts).empty())
          << binary << " calls " << join(plain) << " but no fortified variant";
    }
  }
}

// Each source is compiled optimised with _FORTIFY_SOURCE at level 2 or more (the last definition
// counts), which the binaries alone show only for the calls the compiler could not check.
TEST(Hardening, EverySourceIsCompiledFortified) {
  if (!FORTIFIED) GTEST_SKIP() << "the sanitizer builds leave _FORTIFY_SOURCE out";
  const auto commands = nlohmann::json::parse(readText(std::string(TESSARY_BINARY_DIR) + "/compile_commands.json"));
  ASSERT_GT(commands.size(), 10u);
  for (const auto& entry : commands) {
    const std::string file = entry.at("file").get<std::string>();
    std::string fortify, optimisation;
    for (const std::string& word : words(entry.at("command").get<std::string>())) {
      if (word.rfind("-D_FORTIFY_SOURCE", 0) == 0 || word.rfind("-U_FORTIFY_SOURCE", 0) == 0) fortify = word;
      if (word.rfind("-O", 0) == 0) optimisation = word;
    }
    EXPECT_TRUE(fortify == "-D_FORTIFY_SOURCE=2" || fortify == "-D_FORTIFY_SOURCE=3")
        << file << ": " << (fortify.empty() ? "no _FORTIFY_SOURCE" : fortify);
    EXPECT_TRUE(!optimisation.empty() && optimisation != "-O0") << file << ": optimisation '" << optimisation << "'";
  }
}

// Builds the binary package the way Debian does (dpkg-buildpackage) from a copy, in <directory>, of
// the files git lists in the source tree as they are in the working tree, uncommitted changes
// included. Returns the path of the .deb, which dpkg-buildpackage writes next to <directory>, or
// "" with the failure recorded.
std::string buildPackage(const std::string& directory) {
  const std::string source = TESSARY_SOURCE_DIR;
  const HostResult copied =
      onHost("mkdir -p '" + directory + "' && bash -o pipefail -c \"git -C '" + source + "' ls-files -z | tar -C '" +
             source + "' --null --ignore-failed-read -T - -cf - | tar -xf - -C '" + directory + "'\"");
  EXPECT_EQ(copied.status, 0) << copied.output;
  // The whole build with Debian's flags; only the tests (nocheck, not built anyway) and the package of
  // separated debugging symbols (noddebs) are left out, and the debugging information is line
  // tables only (-g1 after Debian's -g): the packaged program is stripped of it either way (only
  // its build ID differs), and the build takes a third less time.
  const HostResult built = onHost("cd '" + directory +
                                  "' && DEB_BUILD_OPTIONS=\"parallel=$(nproc) nocheck noddebs\" DEB_CFLAGS_APPEND=-g1 "
                                  "DEB_CXXFLAGS_APPEND=-g1 dpkg-buildpackage -us -uc -b");
  EXPECT_EQ(built.status, 0) << built.output.substr(built.output.size() > 6000 ? built.output.size() - 6000 : 0);
  const std::string parent = directory.substr(0, directory.rfind('/'));
  const std::vector<std::string> debs = lines(onHost("ls " + parent + "/tessary_*.deb").output);
  EXPECT_EQ(debs.size(), 1u) << parent;
  return copied.status == 0 && built.status == 0 && debs.size() == 1 ? debs[0] : "";
}

TEST(Package, InstallsRunsAndRemovesCleanly) {
#ifdef TESSARY_SANITIZED
  GTEST_SKIP() << "packages are built from the plain build";
#endif
  tessary_test::ScratchDir out("tessary-package");
  // Two builds, one after the other in directories of different names and depths: the build
  // directory and the time of the build leave no trace in the package.
  const std::string deb = buildPackage(out / "one/tessary");
  ASSERT_NE(deb, "");
  const std::string again = buildPackage(out / "second/build/tessary-src");
  ASSERT_NE(again, "");
  const HostResult compared = onHost("cmp " + deb + " " + again);
  EXPECT_EQ(compared.status, 0) << compared.output;

  const HostResult control = onHost("dpkg-deb -f " + deb + " Depends");
  EXPECT_TRUE(containsText(control.output, "libtdb1")) << control.output;
  EXPECT_TRUE(containsText(control.output, "libkrb5-3")) << control.output;
  // Informational and pedantic tags included: lintian has nothing to say.
  const HostResult lint = onHost("lintian -I --pedantic --tag-display-limit 0 " + deb);
  EXPECT_EQ(lint.status, 0) << lint.output;
  for (const std::string& line : lines(lint.output))
    EXPECT_FALSE(line.size() > 2 && line[1] == ':' && std::string("EWIP").find(line[0]) != std::string::npos) << line;

  // The installed program, stripped as packaged: no run path at all, bound at start-up, protected.
  const std::string unpacked = out / "unpacked";
  ASSERT_EQ(onHost("dpkg-deb -x " + deb + " " + unpacked).status, 0);
  const ElfFacts program = readElf(unpacked + "/usr/sbin/tessary");
  ASSERT_TRUE(program.readable) << program.report;
  EXPECT_FALSE(program.hasRunPath) << program.report;
  EXPECT_TRUE(program.bindNow) << program.report;
  EXPECT_TRUE(program.relro) << program.report;
  EXPECT_TRUE(program.positionIndependent) << program.report;
  EXPECT_EQ(program.imports.count("__stack_chk_fail"), 1u) << program.report;
  EXPECT_FALSE(fortifiedCalls(program).empty()) << program.report;

  Sandbox sandbox;
  const RunResult installed = sandbox.run({"/usr/bin/dpkg", "-i", deb});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  // The package's version is the one the program reports.
  const std::vector<std::string> packaged = lines(onHost("dpkg-deb -f " + deb + " Version").output);
  ASSERT_EQ(packaged.size(), 1u);
  const RunResult version = sandbox.run({"/usr/sbin/tessary", "-v"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "\ntessary (Quorix-idmap " + packaged[0] + ")\n\n");
  EXPECT_TRUE(sandbox.exists("/usr/share/man/man8/tessary.8.gz"));
  EXPECT_TRUE(sandbox.exists("/usr/share/bash-completion/completions/tessary"));
  EXPECT_TRUE(containsText(sandbox.readFile("/usr/share/doc/tessary/README.Debian").value_or(""), "tessary -r -V"));

  // Removed from a host it never configured: nothing to say.
  const RunResult removed = sandbox.run({"/usr/bin/dpkg", "-r", "tessary"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_FALSE(containsText(removed.out + removed.err, "tessary -r")) << removed.out << removed.err;
  EXPECT_FALSE(sandbox.exists("/usr/sbin/tessary"));
  EXPECT_FALSE(sandbox.exists("/usr/share/man/man8/tessary.8.gz"));
  EXPECT_NE(sandbox.run({"/usr/bin/dpkg", "-s", "tessary"}).exitCode, 0);

  // The example rollout as the README gives it installs this package on a file server that does
  // not have it (its check-mode preview runs the package's program, installing nothing) and
  // configures it; a second rollout changes nothing, the installation included. (Fleets of
  // several hosts are the Ansible tests'.)
  AnsibleFleet fleet(1, false);
  const std::string rollout =
      std::string(TESSARY_SOURCE_DIR) + "/ansible/playbooks/rollout.yml -e tessary_package=" + deb;
  const AnsibleFleet::Run first = fleet.play(rollout, "");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(fleet.host(0).run({"/usr/bin/dpkg-query", "-W", "-f=${Version}", "tessary"}).out, packaged[0]);
  EXPECT_TRUE(containsText(*fleet.host(0).readFile("/etc/nsswitch.conf"), "\npasswd:         files \n"));
  const AnsibleFleet::Run second = fleet.play(rollout, "");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(nlohmann::json::parse(second.report).at("stats").at("fs1").at("changed"), 0) << second.out;

  // Removed (and purged) from a configured host, the package names what stays there and says
  // how to undo it; the removal itself goes through.
  const RunResult purged = fleet.host(0).run({"/usr/bin/dpkg", "-P", "tessary"});
  EXPECT_EQ(purged.exitCode, 0) << purged.err;
  EXPECT_NE(fleet.host(0).run({"/usr/bin/dpkg", "-s", "tessary"}).exitCode, 0);
  const std::string notice = purged.out + purged.err;
  for (const std::string expected :
       {"removing the package leaves the changes of \"tessary -c\" on this host:\n",
        "  backup: /etc/nsswitch.conf.pre_tessary\n", "  backup: /etc/pam.d/common-auth.pre_tessary\n",
        "  backup: /etc/quorix/quorix.conf.pre_tessary\n",
        "  dpkg diversion: /usr/bin/net to /usr/bin/net.pre_tessary\n",
        "  link into the Samba tree: /usr/bin/net -> /opt/zenthra/samba/bin/net\n", "run \"tessary -r -V\" as root"})
    EXPECT_TRUE(containsText(notice, expected)) << expected << "\n" << notice;
}

}  // namespace
