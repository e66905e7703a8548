// Feeds a server's side of a client stream's reconnect: the client enables and disables module
// streams, the server goes away and comes back on its port (it forgot the client), the client's
// stream connects again and enables again every stream it still holds, and the module's
// answers to those enables, among other frames, come back. A real frontend on loopback TCP and a
// real client stream, made once for the run; each input makes one reconnect.
//
// Checks: after the reconnect the server receives each held stream's enable exactly once, as
// the client wrote it last, and nothing for a stream disabled since; of the frames the server
// then sends, the client's reader takes out only acknowledgements of a stream enable, at most
// one for each enable sent again, and hands every other frame over whole and in order; the
// acknowledgements still owed then come (the module answers every enable) and are taken out too.
//
// Input: [switch count] switches [kind][address][name 4 bytes] (kind % 3: enable, disable, a
// packet that is neither), then frames the server sends after the reconnect: [length][bytes]
// (length % 13: an acknowledgement of an enable is 5D C1 with its length byte).
#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/aDefs.h"
#include "common/aStream.h"
#include "fuzz/input_reader.h"
#include "fuzz/zmq_steps.h"
#include "server/aStream_ZeroMQClient.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Name = std::array<uint8_t, 5>;  // the address, then the stream's four name bytes

constexpr int kWaitMs = 5000;
constexpr uint8_t kAckKind = 0xC0;     // both kind bits: a set's acknowledgement
constexpr uint8_t kOptionMask = 0x3F;  // the option without its kind bits
constexpr uint8_t kAfterAcks = 0x7E;   // the command of a frame sent after the acknowledgements

void _require(bool condition) {
  if (!condition) std::abort();
}

// A frontend on a port of its own, and the client stream connected to it; the frontend can go
// and come back on the same port.
struct Served {
  Served() {
    frontend = _bind("tcp://127.0.0.1:*", &port);
    _require(aStream_CreateClient(htonl(INADDR_LOOPBACK), port, &stream) == aErrNone);
  }
  ~Served() {
    aStream_Destroy(&stream);
    zsock_destroy(&frontend);
  }
  static zsock_t* _bind(const std::string& endpoint, uint16_t* bound) {
    zsock_t* socket = zsock_new(ZMQ_ROUTER);
    _require(socket != nullptr);
    zsock_set_router_mandatory(socket, 1);
    zsock_set_sndtimeo(socket, kWaitMs);
    zsock_set_rcvtimeo(socket, kWaitMs);
    // The old frontend's port is let go a moment after it closes.
    int port = -1;
    for (int tries = 0; (port = zsock_bind(socket, "%s", endpoint.c_str())) < 0; ++tries) {
      _require(tries < 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *bound = static_cast<uint16_t>(port);
    return socket;
  }
  // The server goes and comes back: the client's next connection is a new one.
  void restart() {
    zsock_set_linger(frontend, 0);
    zsock_destroy(&frontend);
    frontend = _bind("tcp://127.0.0.1:" + std::to_string(port), &port);
    identity.clear();
  }
  // The next frame a client sent, its identity noted. libFuzzer's -timeout alarm interrupts the
  // wait now and then (most often here, where the reconnect is awaited): it is waited again.
  Bytes receive() {
    zmsg_t* message = fuzzzmq::receiveMessage(frontend);
    _require(zmsg_size(message) == 2);
    zframe_t* from = zmsg_pop(message);
    zframe_t* body = zmsg_pop(message);
    identity.assign(reinterpret_cast<const char*>(zframe_data(from)), zframe_size(from));
    Bytes bytes(zframe_data(body), zframe_data(body) + zframe_size(body));
    zframe_destroy(&from);
    zframe_destroy(&body);
    zmsg_destroy(&message);
    return bytes;
  }
  void send(const Bytes& bytes) {
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, identity.data(), identity.size());
    zmsg_addmem(message, bytes.data(), bytes.size());
    _require(fuzzzmq::sendMessage(&message, frontend));
  }
  zsock_t* frontend = nullptr;
  uint16_t port = 0;
  aStream* stream = nullptr;
  std::string identity;
};

Served& _served() {
  static Served served;
  return served;
}

// A stream switch as a link writes it: [address][7][5D][option][index][name 4 bytes].
Bytes _switch(uint8_t address, uint8_t option, const Name& name) {
  return {address, 7, cmdSTREAM, option, 0, name[1], name[2], name[3], name[4]};
}

bool _isEnableAck(const Bytes& frame) {
  return frame.size() >= 4 && frame.size() == size_t(frame[1]) + 2 && frame[2] == cmdSTREAM &&
         (frame[3] & kOptionMask) == (streamOPTION_ENABLE & kOptionMask) && (frame[3] & kAckKind) == kAckKind;
}

// The client's next frame, read byte by byte as the link's reader does (an empty one is reported).
Bytes _readFrame(aStream* stream, size_t length) {
  Bytes read;
  while (read.size() < std::max<size_t>(length, 1)) {
    char byte = 0;
    aErr result = aStream_Read(stream, &byte, 1);
    for (int waits = 0; result == aErrNotReady && waits < 50; ++waits) {
      if (aStream_WaitReadable(stream, 100) != aErrTimeout) result = aStream_Read(stream, &byte, 1);
    }
    if (length == 0) {
      _require(result == aErrIndexRange);
      return read;
    }
    _require(result == aErrNone);
    read.push_back(static_cast<uint8_t>(byte));
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Served& served = _served();
  InputReader in{data, size};
  // A stream the client holds whatever the input says: the server learns the client's new
  // identity from its enable after the reconnect.
  const Name always{0x06, 0xFF, 0xFE, 0xFD, 0xFC};
  std::map<Name, Bytes> held{{always, _switch(always[0], streamOPTION_ENABLE, always)}};
  std::vector<Bytes> written{held.begin()->second};
  for (uint8_t count = in.next() % 8, i = 0; i < count && !in.empty(); ++i) {
    const uint8_t kind = in.next() % 3;
    const uint8_t address = in.next() & 0xFE;
    const Name name{address, in.next(), in.next(), in.next(), in.next()};
    if (name == always) continue;
    const uint8_t option = kind == 0 ? streamOPTION_ENABLE : kind == 1 ? streamOPTION_DISABLE : streamOPTION_QUERY;
    written.push_back(_switch(address, option, name));
    if (kind == 0) held[name] = written.back();
    if (kind == 1) held.erase(name);
  }
  for (const Bytes& frame : written) {
    _require(aStream_Write(served.stream, reinterpret_cast<const char*>(frame.data()), frame.size()) == aErrNone);
    _require(served.receive() == frame);
  }

  served.restart();
  std::vector<Bytes> enabledAgain;
  for (size_t i = 0; i < held.size(); ++i) enabledAgain.push_back(served.receive());
  std::vector<Bytes> expected;
  for (const auto& [name, enable] : held) expected.push_back(enable);
  std::sort(enabledAgain.begin(), enabledAgain.end());
  std::sort(expected.begin(), expected.end());
  _require(enabledAgain == expected);

  // The module's answers and other frames: the reader takes out at most one acknowledgement for
  // each enable sent again, in the order they come.
  size_t acksLeft = held.size();
  std::vector<Bytes> handedOver;
  for (int frames = 0; frames < 16 && !in.empty(); ++frames) {
    Bytes frame;
    for (uint8_t length = in.next() % 13, i = 0; i < length; ++i) frame.push_back(in.next());
    served.send(frame);
    if (acksLeft > 0 && _isEnableAck(frame)) --acksLeft;
    else handedOver.push_back(frame);
  }
  for (const Bytes& frame : handedOver) _require(_readFrame(served.stream, frame.size()) == frame);
  // The module acknowledges every enable: the ones still owed come, and the reader takes them
  // out before the frame that follows them.
  const Bytes ack{always[0], 2, cmdSTREAM, streamOPTION_ENABLE | kAckKind};
  for (size_t i = 0; i < acksLeft; ++i) served.send(ack);
  const Bytes after{always[0], 1, kAfterAcks};
  served.send(after);
  _require(_readFrame(served.stream, after.size()) == after);
  // The stream goes on: the held streams stay held for the next input's reconnect.
  for (const auto& [name, enable] : held)
    if (name != always) {
      const Bytes disable = _switch(name[0], streamOPTION_DISABLE, name);
      _require(aStream_Write(served.stream, reinterpret_cast<const char*>(disable.data()), disable.size()) == aErrNone);
      _require(served.receive() == disable);
    }
  return 0;
}
