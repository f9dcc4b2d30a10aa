// The session's frame reader on any byte stream from the agent's socket, each frame read then
// decoded as a reply: frames come out whole and in order, and the stream's end or a bad length
// is an IOException, never a hang or another failure.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "support/agent.h"
#include "support/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  // The agent's side: the whole input, then the end of the stream. It stops when the reader
  // hangs up first.
  std::thread agent([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
  });

  std::size_t consumed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  kivo::LocalRpcSession::FrameReader reader;
  for (;;) {
    std::string body;
    try {
      body = reader.next(ends[0], deadline);
    } catch (const kivo::IOException&) {
      break;
    } catch (const std::exception& other) {
      std::fprintf(stderr, "the frame reader threw a foreign exception: %s\n", other.what());
      std::abort();
    }
    // The frame is the next 4 + n bytes of the stream, n its big-endian length.
    FUZZ_CHECK(!body.empty() && body.size() <= kivo::LocalRpcSession::MAX_REPLY);
    FUZZ_CHECK(consumed + 4 + body.size() <= size);
    std::uint32_t length = 0;
    std::memcpy(&length, data + consumed, 4);
    FUZZ_CHECK(ntohl(length) == body.size());
    FUZZ_CHECK(std::memcmp(data + consumed + 4, body.data(), body.size()) == 0);
    consumed += 4 + body.size();
    try {
      kivo::protocol::decodeReply(body);
    } catch (const kivo::KIVOException&) {
    }
  }
  ::close(ends[0]);
  agent.join();
  ::close(ends[1]);
  return 0;
}
