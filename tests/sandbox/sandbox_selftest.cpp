#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/sandbox/sandbox.h"
#include "tests/sandbox/stand_in_samba.h"

using tessary_test::RunResult;
using tessary_test::Sandbox;
using tessary_test::StandInSamba;
using namespace std::chrono_literals;

namespace {

bool onMachine(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string readMachineFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A pid still doing something (a zombie waiting for its reaper is done).
bool alive(pid_t pid) {
  const std::string stat = readMachineFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// A killed process leaves its namespace a moment before it becomes a zombie.
bool endsSoon(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

template <typename F>
auto timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  auto r = f();
  return std::make_pair(r, std::chrono::steady_clock::now() - start);
}

}  // namespace

TEST(SandboxTest, WritesStayInsideAndVanishWithTheSandbox) {
  const std::string marker = "/etc/tessary-selftest";
  ASSERT_FALSE(onMachine(marker)) << marker << " exists on this machine; remove it first";
  std::string tmp;
  pid_t leftover = 0;
  {
    Sandbox sb;
    tmp = sb.tempDir();
    // The machine's files show through.
    EXPECT_EQ(sb.readFile("/etc/passwd"), readMachineFile("/etc/passwd"));

    ASSERT_EQ(sb.shell("echo x > " + marker).exitCode, 0);
    EXPECT_EQ(sb.readFile(marker), "x\n");
    EXPECT_FALSE(onMachine(marker));
    {
      Sandbox other;
      EXPECT_FALSE(other.exists(marker));
    }

    // A process left running by a finished command must not outlive the sandbox.
    const RunResult bg = sb.shell("sleep 1000 </dev/null >/dev/null 2>&1 & echo $!");
    ASSERT_EQ(bg.exitCode, 0);
    leftover = std::stoi(bg.out);
    ASSERT_TRUE(alive(leftover));
  }
  EXPECT_FALSE(onMachine(marker));
  EXPECT_FALSE(onMachine(tmp)) << tmp;
  EXPECT_TRUE(endsSoon(leftover));
}

// Hiding a machine's tree removes it from the root only: the machine keeps every file.
TEST(SandboxTest, RemovedTreesAreHiddenInsideAndKeptOnTheMachine) {
  const std::string tree = "/var/tmp/tessary-selftest-tree";
  ASSERT_FALSE(onMachine(tree)) << tree << " exists on this machine; remove it first";
  ASSERT_EQ(
      std::system(
          ("mkdir -p " + tree + "/sub && echo x > " + tree + "/sub/file && ln -s /etc " + tree + "/etc-link").c_str()),
      0);
  {
    Sandbox sb;
    ASSERT_TRUE(sb.exists(tree + "/sub/file"));
    sb.remove(tree);
    sb.remove(tree);  // nothing there: no error
    EXPECT_FALSE(sb.exists(tree));
    EXPECT_TRUE(sb.exists("/etc/passwd"));  // the link was removed, not followed
    // The paths tessary scans start out as a fresh host has them.
    EXPECT_EQ(sb.shell("ls -A /etc/pam.d").out, "");
    EXPECT_TRUE(sb.readFile("/etc/nsswitch.conf")->find("passwd:         files\n") != std::string::npos);
  }
  EXPECT_EQ(readMachineFile(tree + "/sub/file"), "x\n");
  EXPECT_TRUE(onMachine(tree + "/etc-link"));
  ASSERT_EQ(std::system(("rm -rf " + tree).c_str()), 0) << "cleaning up " << tree;
}

TEST(SandboxTest, HelperFilesAreWhatCommandsSee) {
  Sandbox sb;
  struct Case {
    std::string path;
    mode_t mode;
  };
  const Case cases[] = {{"/etc/pam.d/tessary-selftest", 0600},
                        {"/usr/sbin/tessary-selftest", 0755},
                        {"/opt/zenthra/new/deeper/file", 0640}};
  for (const auto& c : cases) {
    sb.writeFile(c.path, "content of " + c.path + "\n", c.mode);
    const RunResult r = sb.run({"stat", "-c", "%a %U:%G", c.path});
    EXPECT_EQ(r.out, (std::stringstream() << std::oct << c.mode).str() + " root:root\n") << c.path;
    EXPECT_EQ(sb.shell("cat " + c.path).out, "content of " + c.path + "\n");
    EXPECT_EQ(sb.statOf(c.path).st_mode & 07777, c.mode);
    EXPECT_FALSE(onMachine(c.path));
  }
  EXPECT_EQ(sb.run({"stat", "-c", "%a %U", "/opt/zenthra/new/deeper"}).out, "755 root\n");
  sb.makeDir("/var/lib/tessary/private", 0700);
  EXPECT_EQ(sb.run({"stat", "-c", "%a", "/var/lib/tessary/private"}).out, "700\n");

  // An absolute symlink resolves inside the sandbox, not on the machine.
  sb.writeFile("/opt/zenthra/only-here", "here\n");
  sb.makeSymlink("/opt/zenthra/only-here", "/etc/tessary-link");
  EXPECT_TRUE(S_ISLNK(sb.statOf("/etc/tessary-link").st_mode));
  EXPECT_EQ(sb.readFile("/etc/tessary-link"), "here\n");
  EXPECT_EQ(sb.run({"readlink", "/etc/tessary-link"}).out, "/opt/zenthra/only-here\n");

  // And what a command writes, the helpers see.
  ASSERT_EQ(sb.shell("mkdir -p /srv/t && printf abc > /srv/t/f && chmod 604 /srv/t/f").exitCode, 0);
  EXPECT_EQ(sb.readFile("/srv/t/f"), "abc");
  EXPECT_EQ(sb.statOf("/srv/t/f").st_mode & 07777, 0604u);
  EXPECT_FALSE(sb.exists("/srv/t/missing"));
  EXPECT_FALSE(sb.exists("/no/such/dir/file"));
  EXPECT_EQ(sb.readFile("/srv/t/missing"), std::nullopt);
  EXPECT_THROW(sb.statOf("/srv/t/missing"), std::runtime_error);
}

TEST(SandboxTest, UnprivilegedRunCannotWriteEtc) {
  Sandbox sb;
  const RunResult ids = sb.shell("id -u; id -g; id -G", 65534);
  EXPECT_EQ(ids.out, "65534\n65534\n65534\n");
  const RunResult r = sb.shell("echo y > /etc/tessary-nobody", 65534);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_FALSE(sb.exists("/etc/tessary-nobody"));
  EXPECT_EQ(sb.shell("echo y > /etc/tessary-root").exitCode, 0);
}

TEST(SandboxTest, MachineInterfacesAreReadOnlyAndDevIsMinimal) {
  Sandbox sb;
  const RunResult mounts =
      sb.run({"awk", "$5 == \"/sys\" || $5 == \"/proc/sys\" { print $5, substr($6, 1, 3) }", "/proc/self/mountinfo"});
  EXPECT_EQ(mounts.out, "/proc/sys ro,\n/sys ro,\n") << mounts.err;
  EXPECT_EQ(sb.run({"ls", "-A", "/dev"}).out,
            "fd\nfull\nlog\nnull\npts\nrandom\nshm\nstderr\nstdin\nstdout\ntty\nurandom\nzero\n");
  EXPECT_EQ(sb.shell("echo gone > /dev/null && head -c 4 /dev/zero | od -An -tx1").out, " 00 00 00 00\n");
}

TEST(SandboxTest, ExitCodesOutputAndTimeouts) {
  ASSERT_EQ(::setenv("TESSARY_SELFTEST_LEAK", "1", 1), 0);
  Sandbox sb;
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    std::string out, err;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, 3, "", ""},
      {{"/bin/sh", "-c", "echo out; echo err >&2"}, 0, "out\n", "err\n"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {{"true"}, 0, "", ""},
      {{"cat"}, 0, "", ""},  // stdin is /dev/null
      {{"tessary-no-such-command"},
       127,
       "",
       "sandbox: cannot execute tessary-no-such-command: No such file or directory\n"},
      {{"/bin/sh", "-c", "pwd; echo \"$HOME $LC_ALL $PATH $TESSARY_SELFTEST_LEAK.\""},
       0,
       "/\n/root C /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin .\n",
       ""},
  };
  for (const auto& c : cases) {
    const RunResult r = sb.run(c.argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.argv.back();
    EXPECT_EQ(r.out, c.out) << c.argv.back();
    EXPECT_EQ(r.err, c.err) << c.argv.back();
  }

  EXPECT_EQ(sb.shell("head -c 1000000 /dev/zero | tr '\\0' a").out, std::string(1000000, 'a'));

  const auto [hung, hungTook] = timed([&] { return sb.run({"sleep", "30"}, 0, 300ms); });
  EXPECT_EQ(hung.exitCode, 128 + SIGKILL);
  EXPECT_EQ(hung.err, "sandbox: timed out\n");
  EXPECT_LT(hungTook, 3s);

  // Returns when the command exits, though what it left behind holds the pipes.
  const auto [bg, bgTook] = timed([&] { return sb.shell("echo before; sleep 30 &"); });
  EXPECT_EQ(bg.exitCode, 0);
  EXPECT_EQ(bg.out, "before\n");
  EXPECT_LT(bgTook, 3s);
}

TEST(SandboxTest, SyslogRecordsReachTheSink) {
  Sandbox sb;
  EXPECT_TRUE(sb.syslogRecords().empty());
  ASSERT_EQ(sb.run({"/usr/bin/logger", "-t", "selftest", "hello"}).exitCode, 0);
  ASSERT_EQ(sb.run({"/usr/bin/logger", "-t", "selftest", "from nobody"}, 65534).exitCode, 0);
  // More than the socket queue holds, so the sink must be drained while it runs.
  ASSERT_EQ(sb.shell("for i in $(seq 40); do logger -t burst n$i; done").exitCode, 0);
  const auto records = sb.syslogRecords();
  ASSERT_EQ(records.size(), 42u);
  EXPECT_NE(records[0].find("selftest"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("hello"), std::string::npos) << records[0];
  EXPECT_NE(records[1].find("from nobody"), std::string::npos) << records[1];
  EXPECT_NE(records[41].find("burst"), std::string::npos) << records[41];
  EXPECT_NE(records[41].find("n40"), std::string::npos) << records[41];
}

TEST(SandboxTest, SpawnedProcessesStopAndTheirOutputIsKept) {
  Sandbox sb;
  const pid_t pid = sb.spawn({"/bin/sh", "-c", "echo started $(id -u); exec sleep 1000"});
  for (int i = 0; i < 200 && sb.spawnOutput(pid).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sb.spawnOutput(pid), "started 0\n");
  ASSERT_TRUE(alive(pid));
  EXPECT_EQ(sb.stop(pid), 128 + SIGTERM);
  EXPECT_FALSE(alive(pid));
  EXPECT_THROW(sb.stop(pid), std::invalid_argument);
  EXPECT_THROW(sb.spawn({"/tessary/no/such/daemon"}), std::runtime_error);
}

TEST(SandboxTest, TheBuildTreeIsVisibleInside) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  Sandbox sb;
  const RunResult r = sb.run({std::string(exe, static_cast<std::size_t>(n)), "--gtest_list_tests"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("TheBuildTreeIsVisibleInside"), std::string::npos) << r.out;
}

TEST(StandInSambaTest, SmbdAnswersLikeItsVariant) {
  using D = StandInSamba::Daemon;
  struct Case {
    D daemon;
    bool asSymlink;
    std::string arg;
    int exitCode;
    std::string out;  // "<build>" stands for buildInfo()
  };
  const Case cases[] = {
      {D::Normal, false, "-V", 0, "Version 3.0.28a\n"},
      {D::Normal, false, "-b", 0, "<build>"},
      {D::Normal, true, "-b", 0, "<build>"},
      {D::NoBuildInfo, false, "-V", 0, "Version 3.0.28a\n"},
      {D::NoBuildInfo, false, "-b", 1, ""},
      {D::Crash, false, "-V", 128 + SIGSEGV, ""},
      {D::Missing, false, "-V", 127, ""},
      {D::Hang, false, "-V", 128 + SIGKILL, ""},
  };
  Sandbox sb;
  int n = 0;
  for (const auto& c : cases) {
    StandInSamba samba;
    samba.basePath = "/opt/zenthra/case" + std::to_string(++n);
    samba.daemon = c.daemon;
    samba.smbdAsSymlink = c.asSymlink;
    samba.layInto(sb);
    const std::string smbd = samba.basePath + "/sbin/smbd";
    const auto [r, took] = timed([&] { return sb.run({smbd, c.arg}, 0, 300ms); });
    EXPECT_EQ(r.exitCode, c.exitCode) << n;
    EXPECT_EQ(r.out, c.out == "<build>" ? samba.buildInfo() : c.out) << n;
    EXPECT_LT(took, 3s) << n;
    EXPECT_EQ(sb.exists(smbd), c.daemon != D::Missing) << n;
    if (c.asSymlink) {
      EXPECT_TRUE(S_ISLNK(sb.statOf(smbd).st_mode)) << n;
    }
  }

  StandInSamba flood;
  flood.basePath = "/opt/flood";
  flood.daemon = D::Flood;
  flood.version = "3.0.37";
  flood.layInto(sb);
  const RunResult f = sb.run({"/opt/flood/sbin/smbd", "-V"}, 0, 300ms);
  EXPECT_EQ(f.exitCode, 128 + SIGKILL);
  EXPECT_GT(f.out.size(), 100000u);
  EXPECT_EQ(f.out.rfind("smbd stand-in", 0), 0u);

  StandInSamba tree;
  tree.basePath = "/opt/zenthra/samba";
  tree.version = "3.0.37";
  tree.smbConf = "[global]\n   workgroup = EXAMPLE\n";
  tree.layInto(sb);
  EXPECT_EQ(sb.run({"/opt/zenthra/samba/sbin/smbd", "-V"}).out, "Version 3.0.37\n");
  EXPECT_NE(tree.buildInfo().find("SRCDIR:      /usr/src/samba-3.0.37/source\n"), std::string::npos);
  EXPECT_NE(tree.buildInfo().find("CONFIGFILE: /opt/zenthra/samba/lib/smb.conf\n"), std::string::npos);
  EXPECT_EQ(sb.readFile("/opt/zenthra/samba/lib/smb.conf"), *tree.smbConf);
  EXPECT_EQ(sb.statOf("/opt/zenthra/samba/private").st_mode & 07777, 0700u);
  for (const std::string dir : {"swat", "var/locks"})
    EXPECT_TRUE(S_ISDIR(sb.statOf("/opt/zenthra/samba/" + dir).st_mode)) << dir;
  for (const std::string cmd : {"bin/net", "bin/wbinfo", "sbin/nmbd", "sbin/winbindd"})
    EXPECT_EQ(sb.run({"/opt/zenthra/samba/" + cmd}).out, cmd.substr(cmd.find('/') + 1) + "\n");
}

// The commands of the machine's Samba packages are not in a root, nor does any package own their
// paths there, whichever of them the machine has; dpkg and apt still see a whole system. A root
// that asks for the machine's own programs gets exactly those, read-only.
TEST(SandboxTest, MachineSambaCommandsStayOutUnlessAskedFor) {
  Sandbox sb;
  std::vector<std::string> search = {"/usr/bin/dpkg-query", "--search"};
  for (const char* package : Sandbox::HIDDEN_PACKAGES) {
    std::ifstream files("/var/lib/dpkg/info/" + std::string(package) + ".list");
    for (std::string path; std::getline(files, path);) {
      if (path.rfind("/usr/bin/", 0) == 0 || path.rfind("/usr/sbin/", 0) == 0) {
        EXPECT_FALSE(sb.exists(path)) << path << " of " << package;
        search.push_back(path);
      }
    }
  }
  // Owned by no package: dpkg-query names none of them.
  if (search.size() > 2) {
    EXPECT_EQ(sb.run(search).out, "");
  }
  EXPECT_EQ(sb.run({"/usr/bin/dpkg-query", "--search", "/usr/bin/net"}).out, "samba-common-bin: /usr/bin/net\n");
  EXPECT_EQ(sb.run({"/usr/bin/dpkg", "--audit"}).exitCode, 0);
  const RunResult check = sb.run({"/usr/bin/apt-get", "check", "-qq"});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  if (!onMachine("/usr/sbin/winbindd")) GTEST_SKIP() << "this machine has no /usr/sbin/winbindd";
  tessary_test::SandboxOptions options;
  options.machinePrograms = {"/usr/sbin/winbindd"};
  Sandbox withWinbind(options);
  EXPECT_EQ(withWinbind.readFile("/usr/sbin/winbindd"), readMachineFile("/usr/sbin/winbindd"));
  EXPECT_NE(withWinbind.shell("echo x > /usr/sbin/winbindd").exitCode, 0);
  EXPECT_FALSE(withWinbind.exists("/usr/bin/wbinfo"));
}

// A root with a network of its own has the loopback interface alone, up; a root that joins it
// reaches what listens there, and the machine does not.
TEST(SandboxTest, OwnNetworkIsLoopbackOnlyAndSharedOnlyWithRootsThatJoin) {
  tessary_test::SandboxOptions options;
  options.ownNetwork = true;
  Sandbox server(options);
  // /proc/net is the reading process's network namespace (/sys is the machine's).
  EXPECT_EQ(server.shell("tail -n +3 /proc/net/dev | cut -d: -f1 | tr -d ' '").out, "lo\n");
  const pid_t listener = server.spawn(
      {"/usr/bin/python3", "-c",
       "import socket\ns=socket.socket()\ns.bind(('127.0.0.1',47123))\ns.listen()\nprint('ready',flush=True)\n"
       "c,_=s.accept()\nc.sendall(b'hello')\nc.close()\n"});
  server.waitForOutput(listener, "ready", 20, "listener");
  const std::string client =
      "import socket\ns=socket.create_connection(('127.0.0.1',47123),timeout=5)\nprint(s.recv(5).decode())\n";
  Sandbox outside;
  EXPECT_NE(outside.run({"/usr/bin/python3", "-c", client}).exitCode, 0);
  Sandbox member;
  member.joinNetworkOf(server);
  EXPECT_EQ(member.run({"/usr/bin/python3", "-c", client}).out, "hello\n");
  server.stop(listener);
}
