// A program that makes the library's first messaging sockets on several threads at once: a
// network server (its frontend and its beacon responder), a server search by beacon and client
// streams, each thread released at the same moment. The messaging library is set up on a
// process's first socket; a set-up that two threads run at once aborts the process. Run it as a
// fresh process each time (the set-up happens only once in a process), inside a private network
// namespace (the server and the search send beacons on the host address given).
//   messaging_first_use HOST_ADDRESS
// Exit status 0 when every thread made what it was to make; 1 when one could not (the message
// says which); a process the set-up aborted ends by SIGABRT.
#include <arpa/inet.h>

#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aStream.h"
#include "common/discover.h"
#include "server/aServer_ZeroMQ.h"
#include "server/aStream_ZeroMQClient.h"
#include "support/loopback_tcp.h"

namespace {

constexpr int kClientThreads = 8;
constexpr uint8_t kModel = 0x0D;
constexpr uint32_t kSerial = 0x00F1257;
// No server listens there: a client stream connects in the background, so it is made all the same.
constexpr uint16_t kNoServerPort = 9;

// Each thread's outcome: empty when it made what it was to make, else what failed.
using Outcome = std::string;

Outcome StartServer(aLinkID deviceLink, uint32_t host, aServer** server) {
  *server = aServer_Create(deviceLink, host, 0);
  if (!*server) return "aServer_Create gave no server";
  if (aServer_Start(*server) != aErrNone) return "aServer_Start failed";
  // Answers beacons from now on: the search below finds it and ends early.
  aServer_SetModel(*server, kModel);
  return {};
}

bool StopAtFirstFind(const linkSpec*, bool* counted, void*) {
  *counted = true;
  return false;
}

Outcome Search(uint32_t host) {
  aDiscovery_Enumerate_OrvaneModules(StopAtFirstFind, nullptr, host);
  return {};  // whether the server was heard in time is not this program's question
}

Outcome MakeClientStream() {
  aStream* stream = nullptr;
  if (aStream_CreateClient(htonl(INADDR_LOOPBACK), kNoServerPort, &stream) != aErrNone || !stream)
    return "aStream_CreateClient failed";
  aStream_Destroy(&stream);
  return {};
}

int Report(const std::vector<Outcome>& outcomes) {
  int status = 0;
  for (const Outcome& outcome : outcomes)
    if (!outcome.empty()) {
      std::fprintf(stderr, "messaging_first_use: %s\n", outcome.c_str());
      status = 1;
    }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  in_addr host{};
  if (argc != 2 || inet_pton(AF_INET, argv[1], &host) != 1) {
    std::fprintf(stderr, "usage: messaging_first_use HOST_ADDRESS\n");
    return 2;
  }
  // The server's device link: a TCP connection to a listener that never answers (the server
  // needs a registered link, not a module). No messaging socket is made for it.
  qftest::LoopbackListener listener;
  aLinkID deviceLink = aLink_CreateTCPIP(kSerial, qftest::LoopbackListener::address(), listener.port());
  if (!deviceLink) {
    std::fprintf(stderr, "messaging_first_use: the device link could not be made\n");
    return 1;
  }

  std::vector<Outcome> outcomes(2 + kClientThreads);
  aServer* server = nullptr;
  std::latch go(static_cast<std::ptrdiff_t>(outcomes.size()));
  std::vector<std::jthread> threads(outcomes.size());
  for (size_t slot = 0; slot < threads.size(); ++slot)
    threads[slot] = std::jthread([&, slot] {
      go.arrive_and_wait();
      if (slot == 0) outcomes[slot] = StartServer(deviceLink, host.s_addr, &server);
      else if (slot == 1) outcomes[slot] = Search(host.s_addr);
      else outcomes[slot] = MakeClientStream();
    });
  threads.clear();  // joins them

  if (server) aServer_Destroy(&server);
  aLink_Destroy(&deviceLink);
  return Report(outcomes);
}
