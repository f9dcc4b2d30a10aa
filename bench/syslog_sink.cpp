// syslog_sink PATH: a syslog daemon that reads every record sent to the datagram socket PATH
// and drops it, printing "ready" once bound and the number of records when terminated. The
// benchmark logs through it, so that an export's logging is timed without the cost of the
// test harness's collecting sink or of any particular syslog daemon.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t stopped = 0;
void onStop(int) { stopped = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: syslog_sink PATH\n");
    return 2;
  }
  const std::string path = argv[1];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return 2;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0) {
    std::fprintf(stderr, "syslog_sink: cannot bind %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // No SA_RESTART: a stop signal ends the blocking receive.
  struct sigaction action {};
  action.sa_handler = onStop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned long records = 0;
  char buffer[65536];
  while (stopped == 0) {
    if (::recv(fd, buffer, sizeof buffer, 0) >= 0) ++records;
  }
  std::printf("records=%lu\n", records);
  return 0;
}
