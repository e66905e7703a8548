// Link engine figures against the simulated module, which runs in a child process so that the
// CPU time measured here is the link's alone:
// - round trip: one request through the engine over loopback TCP and its reply back to the
//   waiting caller, beside, in the same run against the same module, a raw blocking TCP
//   ping-pong of the same bytes and a raw client that waits for the reply as the link's socket
//   stream does (non-blocking socket, poll, one thread): the ratio to the raw client is the
//   library's own cost; the same over a COBS-framed pseudo-terminal, beside a raw client that
//   writes the framed request and reads up to the reply's delimiter. Rounds alternate, and the
//   ratio is taken round by round (min / median / max over the rounds);
// - idle cost: CPU time of a running link that carries nothing, over TCP and over a
//   COBS-framed pseudo-terminal, for 2 s of wall time;
// - pooled writes: packets per second the writer puts on the wire with pooling on and off;
// - stops: how long a link's destruction takes once its peer hung up (its reader's read failed),
//   beside the destruction of a running link that idles.
// Aims: a median round trip at most 1.3 times the raw client's; an idle link under 1% of one core;
// a link whose peer hung up destroyed no slower than a running one (median), and a running one (whose
// reader a stop wakes from its wait for input) no slower than 1.5 times one whose peer hung up.
// A short run (--benchmark_min_time below 0.5 s) measures a few trips, idles 0.2 s, pools 5000
// packets and destroys 3 links of each kind (20 in a full run).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <termios.h>

#include "bench/child_module.h"
#include "common/aLink.h"
#include "common/aStream.h"
#include "common/aStreamsocket.h"
#include "common/aTransports.h"
#include "common/cobs.h"
#include "common/crc8.h"
#include "common/internal/aLink_internal.h"
#include "sim/module/simModule.h"

namespace {

using qfbench::ChildModule;
using qfbench::MicrosSince;
using qfbench::Spread;
using qfbench::SpreadOf;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kModel = 0x09;
const uint8_t kQuery[] = {kAddress, 0x03, 0x03, 0x48, 0x20};
constexpr size_t kReplyLength = 6;
// How much is measured: the full measure, or (a short run, see qfbench::ShortRun) a little.
struct Measure {
  int rounds;
  int tripsPerRound;
  int warmUpTrips;
  std::chrono::milliseconds idleWall;
  int pooledPackets;
  int stops;
};
constexpr Measure kFull{10, 600, 100, 2000ms, 100000, 20};
constexpr Measure kShort{2, 50, 10, 200ms, 5000, 3};
const Measure* gMeasure = &kFull;

std::chrono::microseconds CpuUsed() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// ---- raw ping-pong ----------------------------------------------------------------------------

int RawConnect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool RawTrip(int fd) {
  if (send(fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kQuery)) return false;
  uint8_t reply[kReplyLength];
  for (size_t got = 0; got < kReplyLength;) {
    const ssize_t n = recv(fd, reply + got, kReplyLength - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool RawRound(uint16_t port, std::vector<double>& samples) {
  const int fd = RawConnect(port);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < gMeasure->warmUpTrips + gMeasure->tripsPerRound; ++i) {
    const auto start = Clock::now();
    ok = RawTrip(fd);
    if (i >= gMeasure->warmUpTrips) samples.push_back(MicrosSince(start));
  }
  close(fd);
  return ok;
}

// ---- raw client -------------------------------------------------------------------------------

// The reply read from a non-blocking socket, sleeping in poll until bytes come.
bool PolledTrip(int fd) {
  if (send(fd, kQuery, sizeof kQuery, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof kQuery)) return false;
  uint8_t reply[kReplyLength];
  for (size_t got = 0; got < kReplyLength;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) return false;
    const ssize_t n = recv(fd, reply + got, kReplyLength - got, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
    if (n > 0) got += static_cast<size_t>(n);
  }
  return true;
}

bool RawClientRound(uint16_t port, std::vector<double>& samples) {
  const int fd = RawConnect(port);
  if (fd < 0 || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return false;
  bool ok = true;
  for (int i = 0; ok && i < gMeasure->warmUpTrips + gMeasure->tripsPerRound; ++i) {
    const auto start = Clock::now();
    ok = PolledTrip(fd);
    if (i >= gMeasure->warmUpTrips) samples.push_back(MicrosSince(start));
  }
  close(fd);
  return ok;
}

// The query as the pseudo-terminal carries it: frame, CRC-8, COBS, then the 0x00 delimiter.
std::vector<uint8_t> FramedQuery() {
  uint8_t frame[sizeof kQuery + 1];
  std::memcpy(frame, kQuery, sizeof kQuery);
  frame[sizeof kQuery] = crc8_create(kQuery, sizeof kQuery);
  std::vector<uint8_t> wire(cobs_max_encoded_length(sizeof frame) + 1);
  wire.resize(cobs_encode(frame, sizeof frame, wire.data()));
  wire.push_back(0);
  return wire;
}

int OpenTerminal(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios settings{};
  if (fd < 0 || tcgetattr(fd, &settings) != 0) return fd;
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
  tcflush(fd, TCIOFLUSH);
  return fd;
}

// The framed reply read up to its delimiter, sleeping in poll until bytes come.
bool TerminalTrip(int fd, const std::vector<uint8_t>& query) {
  if (write(fd, query.data(), query.size()) != static_cast<ssize_t>(query.size())) return false;
  for (size_t got = 0;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) return false;
    uint8_t bytes[64];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (bytes[i] == 0 && got + static_cast<size_t>(i) > 0) return true;
    if (n > 0) got += static_cast<size_t>(n);
  }
}

bool RawTerminalRound(const std::string& path, std::vector<double>& samples) {
  const int fd = OpenTerminal(path);
  if (fd < 0) return false;
  const std::vector<uint8_t> query = FramedQuery();
  bool ok = true;
  for (int i = 0; ok && i < gMeasure->warmUpTrips + gMeasure->tripsPerRound; ++i) {
    const auto start = Clock::now();
    ok = TerminalTrip(fd, query);
    if (i >= gMeasure->warmUpTrips) samples.push_back(MicrosSince(start));
  }
  close(fd);
  return ok;
}

// ---- through the engine -----------------------------------------------------------------------

uint8_t IsModelReply(const aPacket* packet, const void*) {
  return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == 0x03;
}

aLinkID TcpLink(uint16_t port) {
  aStream* stream = nullptr;
  if (aStream_CreateSocket(htonl(INADDR_LOOPBACK), port, &stream) != aErrNone) return 0;
  return aLink_Create(stream);
}

aLinkID TerminalLink(const std::string& path) {
  aStream* stream = nullptr;
  if (aStream_CreateSerial_Packetized(path.c_str(), 6, 0, 0, 0, &stream) != aErrNone) return 0;
  return aLink_Create(stream);
}

bool EngineTrip(aLinkID id, const aPacket* query) {
  if (aLink_PutPacket(id, query) != aErrNone) return false;
  aPacket* reply = aLink_AwaitFirst(id, IsModelReply, nullptr, 1000);
  const bool ok = reply != nullptr;
  aPacket_Destroy(&reply);
  return ok;
}

bool EngineRound(aLinkID id, std::vector<double>& samples) {
  if (!id) return false;
  aPacket* query = aPacket_CreateWithData(kAddress, 3, kQuery + 2);
  bool ok = true;
  for (int i = 0; ok && i < gMeasure->warmUpTrips + gMeasure->tripsPerRound; ++i) {
    const auto start = Clock::now();
    ok = EngineTrip(id, query);
    if (i >= gMeasure->warmUpTrips) samples.push_back(MicrosSince(start));
  }
  aPacket_Destroy(&query);
  aLink_Destroy(&id);
  return ok;
}

constexpr double kRoundTripAim = 1.3;

// Per-round ratios of the engine's median to the raw client's: min, median, max.
struct RatioSpread {
  double min, median, max;
};

RatioSpread RatiosOf(std::vector<double> ratios) {
  std::sort(ratios.begin(), ratios.end());
  return {ratios.front(), ratios[ratios.size() / 2], ratios.back()};
}

void ReportRatios(const char* what, const std::vector<double>& ratios) {
  const RatioSpread q = RatiosOf(ratios);
  std::printf("  link engine / raw client, per round: %.2f / %.2f / %.2f (min / median / max; aim: at most %.1f)\n",
              q.min, q.median, q.max, kRoundTripAim);
  qfbench::Aim(what, q.median <= kRoundTripAim);
}

// The three take turns round by round, so that the machine's changing load falls on all alike.
void RoundTrip(const char* where, uint16_t port, const char* aim) {
  std::vector<double> raw, client, engine, ratios;
  for (int round = 0; round < gMeasure->rounds; ++round) {
    std::vector<double> roundClient, roundEngine;
    if (!RawRound(port, raw) || !RawClientRound(port, roundClient) || !EngineRound(TcpLink(port), roundEngine)) {
      std::printf("round trip: FAILED (no reply from the simulated module)\n");
      qfbench::Aim(aim, false);
      return;
    }
    ratios.push_back(SpreadOf(roundEngine).median / SpreadOf(roundClient).median);
    client.insert(client.end(), roundClient.begin(), roundClient.end());
    engine.insert(engine.end(), roundEngine.begin(), roundEngine.end());
  }
  const Spread r = SpreadOf(raw), c = SpreadOf(client), e = SpreadOf(engine);
  std::printf("round trip over loopback TCP, %s, %d requests each:\n", where,
              gMeasure->rounds * gMeasure->tripsPerRound);
  std::printf("  raw ping-pong  median %7.1f us  p99 %7.1f us\n", r.median, r.p99);
  std::printf("  raw client     median %7.1f us  p99 %7.1f us\n", c.median, c.p99);
  std::printf("  link engine    median %7.1f us  p99 %7.1f us  (%.2f times the ping-pong)\n", e.median, e.p99,
              r.median > 0 ? e.median / r.median : 0.0);
  ReportRatios(aim, ratios);
}

void TerminalRoundTrip(const std::string& path) {
  const char* aim = "round trip over a pseudo-terminal, at most 1.3 times a raw client";
  std::vector<double> client, engine, ratios;
  for (int round = 0; round < gMeasure->rounds; ++round) {
    std::vector<double> roundClient, roundEngine;
    if (!RawTerminalRound(path, roundClient) || !EngineRound(TerminalLink(path), roundEngine)) {
      std::printf("round trip over a pseudo-terminal: FAILED (no reply from the simulated module)\n");
      qfbench::Aim(aim, false);
      return;
    }
    ratios.push_back(SpreadOf(roundEngine).median / SpreadOf(roundClient).median);
    client.insert(client.end(), roundClient.begin(), roundClient.end());
    engine.insert(engine.end(), roundEngine.begin(), roundEngine.end());
  }
  const Spread c = SpreadOf(client), e = SpreadOf(engine);
  std::printf("round trip over a COBS-framed pseudo-terminal, %d requests each:\n",
              gMeasure->rounds * gMeasure->tripsPerRound);
  std::printf("  raw client     median %7.1f us  p99 %7.1f us\n", c.median, c.p99);
  std::printf("  link engine    median %7.1f us  p99 %7.1f us\n", e.median, e.p99);
  ReportRatios(aim, ratios);
}

// Runs body with this thread (and so every thread it starts) on one processor, then puts the
// thread's processors back. The engine's request passes four threads where the raw ping-pong
// passes two; on a virtual machine every wake-up of a thread on an idle processor can cost tens
// of microseconds, so the figures on one processor show the engine's own cost apart from that.
template <typename Body>
void OnOneProcessor(int processor, Body body) {
  cpu_set_t saved, one;
  sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  sched_setaffinity(0, sizeof one, &one);
  body();
  sched_setaffinity(0, sizeof saved, &saved);
}

// ---- idle cost --------------------------------------------------------------------------------

void Idle(const char* what, aLinkID id) {
  if (!id) {
    std::printf("idle %-22s FAILED (no link)\n", what);
    return;
  }
  std::this_thread::sleep_for(200ms);  // past the start
  const auto cpu = CpuUsed();
  const auto wall = Clock::now();
  std::this_thread::sleep_for(gMeasure->idleWall);
  const double cpuMs = std::chrono::duration<double, std::milli>(CpuUsed() - cpu).count();
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
  const double share = 100.0 * cpuMs / wallMs;
  std::printf("idle %-22s cpu %6.2f ms in %7.1f ms wall = %5.2f%% of one core (aim: under 1%%)\n", what, cpuMs, wallMs,
              share);
  qfbench::Aim(std::string("idle ") + what + ", under 1% of one core", share < 1.0);
  aLink_Destroy(&id);
}

// ---- pooled writes ----------------------------------------------------------------------------

constexpr size_t kQueueHighWater = 500;  // the outbound FIFO holds at most 1000

// Packets per second from the first put until the module answered a query sent after the last
// one (so every packet is on its side); 0 when the link fails.
double WriteRate(uint16_t port, bool pooled) {
  aLinkID id = TcpLink(port);
  if (!id) return 0;
  aLink_EnablePooledPackets(id, pooled);
  const aPacketFifoID outbound = aLink_Lookup(id)->outboundFifo;
  uint8_t data[aPACKET_MAX_DATA];
  std::memset(data, 0x77, sizeof data);
  aPacket* packet = aPacket_CreateWithData(kAddress, sizeof data, data);
  aPacket* query = aPacket_CreateWithData(kAddress, 3, kQuery + 2);
  const auto start = Clock::now();
  for (int sent = 0; sent < gMeasure->pooledPackets;) {
    if (aPacketFifo_GetLength(outbound) >= kQueueHighWater) {
      std::this_thread::sleep_for(50us);
      continue;
    }
    aLink_PutPacket(id, packet);
    ++sent;
  }
  const bool answered = EngineTrip(id, query) || EngineTrip(id, query);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  aPacket_Destroy(&packet);
  aPacket_Destroy(&query);
  aLink_Destroy(&id);
  return answered ? gMeasure->pooledPackets / seconds : 0;
}

void Pooled(uint16_t port) {
  const double off = WriteRate(port, false);
  const double on = WriteRate(port, true);
  std::printf("writes of %d 30-byte frames over loopback TCP:\n", gMeasure->pooledPackets);
  std::printf("  pooling off %10.0f packets/s\n", off);
  std::printf("  pooling on  %10.0f packets/s  (%.1f times)\n", on, off > 0 ? on / off : 0.0);
}

// ---- stops ------------------------------------------------------------------------------------

double MillisToDestroy(aLinkID id) {
  const auto start = Clock::now();
  aLink_Destroy(&id);
  return MicrosSince(start) / 1000.0;
}

// A link to a peer on loopback that hangs up at once, destroyed as soon as its reader's read
// failed; negative when the failure never showed.
double StopAfterHangUp() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool listening = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         listen(listener, 1) == 0 &&
                         getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  aLinkID id = listening ? TcpLink(ntohs(address.sin_port)) : 0;
  const int peer = id ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (peer >= 0) close(peer);
  const auto deadline = Clock::now() + 2s;
  while (id && aLink_GetStatus(id) != IO_ERROR && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!id || aLink_GetStatus(id) != IO_ERROR) {
    aLink_Destroy(&id);
    return -1;
  }
  return MillisToDestroy(id);
}

// A link to the simulated module, destroyed once it runs and idles; negative when it never ran.
double StopWhileRunning(uint16_t port) {
  aLinkID id = TcpLink(port);
  const auto deadline = Clock::now() + 2s;
  while (id && aLink_GetStatus(id) != RUNNING && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!id || aLink_GetStatus(id) != RUNNING) {
    aLink_Destroy(&id);
    return -1;
  }
  std::this_thread::sleep_for(20ms);  // the reader waits for input
  return MillisToDestroy(id);
}

void Stops(uint16_t port) {
  const char* aim = "stop of a link whose peer hung up, median no slower than a running link's";
  std::vector<double> hungUp, running;
  for (int i = 0; i < gMeasure->stops; ++i) {
    hungUp.push_back(StopAfterHangUp());
    running.push_back(StopWhileRunning(port));
    if (hungUp.back() < 0 || running.back() < 0) {
      std::printf("stops FAILED (a link never ran or never saw its peer go)\n");
      qfbench::Aim(aim, false);
      return;
    }
  }
  const Spread h = SpreadOf(hungUp), r = SpreadOf(running);
  std::printf("link destruction, %d times each:\n", gMeasure->stops);
  std::printf("  running and idle         median %6.1f ms  p99 %6.1f ms\n", r.median, r.p99);
  std::printf("  after its peer hung up   median %6.1f ms  p99 %6.1f ms  (aim: median at most the running one's)\n",
              h.median, h.p99);
  qfbench::Aim(aim, h.median <= r.median);
  std::printf("  running and idle         median %6.1f ms beside 1.5 times the one after a hang-up, %.1f ms\n",
              r.median, 1.5 * h.median);
  qfbench::Aim("stop of a running link, median at most 1.5 times that of a link whose peer hung up",
               r.median <= 1.5 * h.median);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (qfbench::ShortRun(argc, argv)) gMeasure = &kShort;
  const int processor = sched_getcpu() < 0 ? 0 : sched_getcpu();
  ChildModule tcp = ChildModule::Start(qfsim::SimTransport::tcp, kAddress, kModel);
  ChildModule terminal = ChildModule::Start(qfsim::SimTransport::serial, kAddress, kModel);
  ChildModule pinned;
  OnOneProcessor(processor, [&] { pinned = ChildModule::Start(qfsim::SimTransport::tcp, kAddress, kModel); });
  if (!tcp.Ready() || !terminal.Ready() || !pinned.Ready()) {
    std::printf("the simulated module did not start\n");
    tcp.Stop();
    terminal.Stop();
    pinned.Stop();
    return 1;
  }
  RoundTrip("threads placed by the system", tcp.port, "round trip over TCP, at most 1.3 times a raw client");
  OnOneProcessor(processor, [&] {
    RoundTrip("every thread on one processor", pinned.port,
              "round trip over TCP on one processor, at most 1.3 times a raw client");
  });
  TerminalRoundTrip(terminal.path);
  Idle("link over TCP", TcpLink(tcp.port));
  Idle("link over a terminal", TerminalLink(terminal.path));
  Pooled(tcp.port);
  Stops(tcp.port);
  pinned.Stop();
  terminal.Stop();
  tcp.Stop();
  return 0;
}
