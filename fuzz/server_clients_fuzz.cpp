// Feeds a real link sharing server the messages and comings and goings of its clients: raw
// client sockets on loopback TCP send requests as messages of one frame or of several parts (the
// server takes the first and drops the rest), come and go (the server's connection monitor sees
// each connection opened and closed), and say goodbye with an empty frame. The server's device
// link goes to fake_module.h's module over a real TCP link on loopback, answering from the input.
//
// Checks: every request a present client sends, in one part or several, is answered to that
// client with exactly the module's reply to it, as one frame [address][length][data], and
// nothing else reaches the client meanwhile; a client that went, or said goodbye, and comes
// again is served as before.
//
// Input: records [operation][client] read as they are needed, the module's reply records
// (fake_module.h) read as its requests come (an echo's answer is the true echo: the record's
// bytes go unused), both from the one input in turn. Operation % 3: 0
// the client sends an echo request [echo length][echo bytes] followed by [part count] extra parts
// [length][bytes] each; 1 the client's socket closes and a new one takes its place; 2 the client
// says goodbye.
#include <czmq.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fake_module.h"
#include "fuzz/zmq_steps.h"
#include "server/aServer_ZeroMQ.h"

using namespace fuzzmodule::harness_terms;

namespace {

constexpr int kClients = 3;
constexpr int kReplyWaitMs = 5000;  // the server gives a request 2 s, the fake module answers at once
constexpr uint8_t kEchoSize = 26;   // the echo request's data at most, its command byte included

// The loopback address the next client connects from, in turn. Clients come and go hundreds of
// times a second, and each closed connection holds its address and port pair for a minute
// (TIME-WAIT): from one source address the ephemeral ports toward the one server port run out
// within that minute, and a new client's connect then stalls for seconds (SYN retries) while
// its request waits. Taking the source addresses in turn gives each pair 253 times as long
// before it is used again.
unsigned _nextSourceHost() {
  static unsigned host = 1;
  host = host >= 254 ? 2 : host + 1;  // 127.0.0.2 to 127.0.0.254
  return host;
}

struct Harness {
  Harness() : host(0x4D0D0004) {
    host.fake.trueEchoes = true;  // the server gives up an echo answered with other bytes
    server = aServer_Create(host.linkId, 0, 1);
    require(server != nullptr && aServer_Start(server) == aErrNone && aServer_GetPort(server, &port) == aErrNone);
    for (zsock_t*& client : clients) client = connect();
  }
  ~Harness() {
    for (zsock_t*& client : clients) zsock_destroy(&client);
    aServer_Destroy(&server);
  }
  zsock_t* connect() const {
    zsock_t* client = zsock_new(ZMQ_DEALER);
    require(client != nullptr);
    zsock_set_rcvtimeo(client, kReplyWaitMs);
    zsock_set_sndtimeo(client, kReplyWaitMs);
    require(zsock_connect(client, "tcp://127.0.0.%u:0;127.0.0.1:%u", _nextSourceHost(), unsigned(port)) == 0);
    return client;
  }
  fuzzmodule::Host host;
  aServer* server = nullptr;
  uint16_t port = 0;
  zsock_t* clients[kClients] = {};
};

Harness& _harness() {
  static Harness harness;
  return harness;
}

// The module's reply to the echo, as the server hands it to the client.
Bytes _expectedFrame(const Bytes& echo) {
  for (const Exchange& exchange : _harness().host.fake.takeLog()) {
    if (exchange.request.data != echo) continue;
    require(!exchange.replies.empty());
    const Packet& reply = exchange.replies.front();
    Bytes frame{reply.address, static_cast<uint8_t>(reply.data.size())};
    frame.insert(frame.end(), reply.data.begin(), reply.data.end());
    return frame;
  }
  require(false);  // the module never saw the request
  return {};
}

// libFuzzer's -timeout alarm (SIGALRM every timeout/2 + 1 s) lands now and then on this thread
// while it waits here, where it spends most of its time: the wait then ends early with EINTR and
// nothing received, though the answer is still on its way. Such a wait is waited again; only
// the socket's own time-out (kReplyWaitMs, more than the server's reply wait) is a missing answer.
Bytes _receive(zsock_t* client) {
  zframe_t* frame = fuzzzmq::receiveFrame(client);
  Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
  zframe_destroy(&frame);
  return bytes;
}

void _echo(zsock_t* client, fuzzmodule::Script& script) {
  Bytes echo{fuzzmodule::kEcho};
  const Bytes tail = script.take(script.take() % kEchoSize);
  echo.insert(echo.end(), tail.begin(), tail.end());
  Bytes frame{fuzzmodule::kModuleAddress, static_cast<uint8_t>(echo.size())};
  frame.insert(frame.end(), echo.begin(), echo.end());
  zmsg_t* message = zmsg_new();
  zmsg_addmem(message, frame.data(), frame.size());
  for (uint8_t parts = script.take() % 3, i = 0; i < parts; ++i) {
    const Bytes extra = script.take(script.take() % 40);
    zmsg_addmem(message, extra.data(), extra.size());
  }
  require(fuzzzmq::sendMessage(&message, client));
  const Bytes received = _receive(client);
  require(received == _expectedFrame(echo));
  require(!fuzzzmq::readable(client));  // nothing else for the client
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    zsys_set_logstream(nullptr);
    return true;
  }();
  (void)quiet;
  Harness& harness = _harness();
  fuzzmodule::Script& script = harness.host.begin(data, size);
  for (int operations = 0; operations < 16 && !script.empty(); ++operations) {
    const uint8_t operation = script.take() % 3;
    zsock_t*& client = harness.clients[script.take() % kClients];
    if (operation == 0) {
      _echo(client, script);
    } else if (operation == 1) {
      zsock_set_linger(client, 0);
      zsock_destroy(&client);
      client = harness.connect();
    } else {
      require(fuzzzmq::sendBytes(client, nullptr, 0));  // an empty frame: goodbye
    }
  }
  return 0;
}
