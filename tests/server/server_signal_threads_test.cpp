// A program that handles SIGTERM or SIGINT itself, and had its handler in place before it made
// a server: the signal reaches its handler (handed back by its client stream, over the messaging
// library's own handler), the program goes on, and so do its server and its links. The process
// is forked before the messaging library starts in it (this program's only test).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "server/aStream_ZeroMQClient.h"
#include "support/child_process.h"
#include "support/private_network.h"
#include "support/served_module.h"
#include "support/stream_io.h"
#include "support/zmq_wire_client.h"

// The server holds a loopback discovery slot, which is a fixed port.
QF_RUN_PROGRAM_IN_PRIVATE_NETWORK()

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t sHandled = 0;

bool HandledWithin(int count, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (sHandled < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return sHandled >= count;
}

// An echo through a wire client and one through the client stream.
int Served(qftest::ServedModule& served, aStream* stream, uint8_t tag) {
  const uint8_t address = served.module().address();
  qftest::WireClient client(served.port());
  if (!client.send(address, {0x10, tag}) || client.receive(3000) != std::vector<uint8_t>{address, 2, 0x10, tag})
    return 10 + tag;
  const std::vector<uint8_t> request{address, 2, 0x10, uint8_t(tag + 1)};
  if (qftest::WriteToStream(stream, request) != aErrNone ||
      qftest::ReadFromStream(stream, request.size(), 3000).bytes != request)
    return 20 + tag;
  return 0;
}

TEST(ServerSignals, AProgramThatHandlesATerminationGoesOnServing) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const int status = qftest::runInChild(
        [signal] {
          struct sigaction own {};
          own.sa_handler = [](int) { sHandled = sHandled + 1; };
          sigemptyset(&own.sa_mask);
          sigaction(signal, &own, nullptr);
          qftest::ServedModule served;
          if (!served.start(nullptr)) return 2;
          served.module().setHandler(0x10, qftest::EchoHandler());
          qftest::StreamHandle stream;
          if (aStream_CreateClient(htonl(INADDR_LOOPBACK), served.port(), &stream.stream) != aErrNone) return 3;
          if (const int failed = Served(served, stream.stream, 0x01)) return failed;
          for (int count = 1; count <= 2; ++count) {
            kill(getpid(), signal);
            if (!HandledWithin(count, 5s)) return 4;
            std::this_thread::sleep_for(1200ms);  // past every thread's longest poll
            if (const int failed = Served(served, stream.stream, uint8_t(0x10 * count))) return failed;
          }
          return 0;
        },
        30000);
    EXPECT_EQ(status, 0) << "2: no server; 3: no client stream; 4: the program's handler never ran; 1x: no "
                            "answer to a wire client; 2x: none through the client stream";
  }
}

}  // namespace
