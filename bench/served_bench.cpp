// The round trip of one request through a served link: client link, client stream, server
// (its broker), device link, the simulated module and back, from a client in another
// process (the usual case: it reaches the server over loopback TCP). Beside it, in the same run
// and taking turns round by round: the same request over a direct TCP link to a module of the
// same kind, a raw libzmq DEALER-ROUTER ping-pong over loopback TCP between two processes (the
// same crossing the served request makes: each process's messaging I/O thread handles its own
// side), the same ping-pong within one process (where one I/O thread handles both sides), the
// request sent to the
// server by a bare DEALER over TCP (the served path without the client link and its stream),
// which shows how the served time divides between the client's side and the server's, and the
// served link of the server's own process (its client stream reaches the server in-process).
// Aim: the other process's served median at most the direct link's median plus 1.5 times the
// raw libzmq one between processes.
//
// Then floods: an honest client's round trips, alone and beside connections of one process that
// send the same request as fast as they can (eight, then one), through the server and to a bare
// libzmq ROUTER in another process that answers every message at once. The honest client and the
// flood each run in a process of their own (this program, spawned in a helper role). Aim: through the server,
// the honest client keeps half its rate, loses no request, and its worst wait stays within twice
// the ROUTER's under the same flood.
//
// Then server destruction: how long destroying a served link takes while its module is away
// (the server is trying to make its device link again), beside destroying one whose module is
// there. Aim: the first median at most twice the second.
//
// The simulated modules run in child processes. The local-only server's discovery responder
// listens on the loopback multicast group; to keep even that off the machine's own network, the
// benchmark runs itself in a private network namespace where it can make one.
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/child_module.h"
#include "common/aLink.h"
#include "common/aPacket.h"
#include "server/aServer_ZeroMQ.h"

extern char** environ;

namespace {

using qfbench::ChildModule;
using qfbench::Clock;
using qfbench::MicrosSince;
using qfbench::Spread;
using qfbench::SpreadOf;

constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kModel = 0x09;
const uint8_t kQuery[] = {0x03, 0x48, 0x20};  // the model query
constexpr int kRounds = 10;
constexpr int kTripsPerRound = 600;
constexpr int kWarmUpTrips = 100;
constexpr int kReplyWaitMs = 1000;
const char* const kPrivateFlag = "QF_BENCH_IN_PRIVATE_NETWORK";

// Re-runs this program in a fresh network namespace holding only loopback; returns only when
// that cannot be done (or already done), and says so.
void EnterPrivateNetwork(char** argv) {
  if (std::getenv(kPrivateFlag)) return;
  setenv(kPrivateFlag, "1", 1);
  const char* args[] = {"unshare", "-rn", "sh", "-c", "ip link set lo up && exec \"$0\"", argv[0], nullptr};
  execvp("unshare", const_cast<char* const*>(args));
  std::printf("(no private network namespace: running in the machine's own; nothing is sent beyond loopback)\n");
}

// Times rounds of trips; false when a trip failed.
template <typename Trip>
bool TimeRound(Trip trip, std::vector<double>* samples) {
  for (int i = 0; i < kWarmUpTrips + kTripsPerRound; ++i) {
    const auto start = Clock::now();
    if (!trip()) return false;
    if (i >= kWarmUpTrips) samples->push_back(MicrosSince(start));
  }
  return true;
}

// ---- raw libzmq -------------------------------------------------------------------------------

// A ROUTER on loopback that echoes every message, on a thread of its own.
class EchoRouter {
 public:
  EchoRouter() : _router(zsock_new(ZMQ_ROUTER)) {
    _port = zsock_bind(_router, "tcp://127.0.0.1:*");
    zsock_set_rcvtimeo(_router, 100);
    _thread = std::thread([this] {
      while (!_stop) {
        zmsg_t* message = zmsg_recv(_router);
        if (message) zmsg_send(&message, _router);
      }
    });
  }
  ~EchoRouter() {
    _stop = true;
    _thread.join();
    zsock_destroy(&_router);
  }
  int port() const { return _port; }

 private:
  zsock_t* _router;
  int _port = -1;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

// A ROUTER on loopback that echoes every message, in a process of its own forked before this
// process starts any thread; it ends when its keep-alive pipe closes.
struct ChildEcho {
  pid_t pid = -1;
  int keepAlive = -1;
  int port = -1;

  static ChildEcho Start() {
    const qfbench::ForkedChild forked = qfbench::ForkServing(Serve);
    ChildEcho child;
    child.pid = forked.pid;
    child.keepAlive = forked.toChild;
    if (forked.pid < 0) return child;
    if (read(forked.fromChild, &child.port, sizeof child.port) != sizeof child.port) child.port = -1;
    close(forked.fromChild);
    return child;
  }
  void Stop() {
    if (keepAlive >= 0) close(keepAlive);
    if (pid > 0) waitpid(pid, nullptr, 0);
    keepAlive = pid = -1;
  }

 private:
  // Echoes with a plain blocking receive, the cheapest wait libzmq offers; between messages it
  // looks whether the keep-alive pipe has closed.
  static int Serve(int alive, int where) {
    zsock_t* router = zsock_new(ZMQ_ROUTER);
    const int port = router ? zsock_bind(router, "tcp://127.0.0.1:*") : -1;
    if (write(where, &port, sizeof port) != sizeof port || port < 0) return 1;
    zsock_set_rcvtimeo(router, 100);
    fcntl(alive, F_SETFL, O_NONBLOCK);
    for (;;) {
      zmsg_t* message = zmsg_recv(router);
      if (message) {
        zmsg_send(&message, router);
        continue;
      }
      char byte;
      if (read(alive, &byte, 1) == 0) break;  // closed: the benchmark is over
    }
    zsock_destroy(&router);
    return 0;
  }
};

// A DEALER that sends one frame and waits for one back.
class Dealer {
 public:
  explicit Dealer(int port) : _socket(zsock_new(ZMQ_DEALER)) {
    zsock_set_rcvtimeo(_socket, kReplyWaitMs);
    zsock_connect(_socket, "tcp://127.0.0.1:%d", port);
  }
  ~Dealer() { zsock_destroy(&_socket); }
  bool trip(const uint8_t* frame, size_t size) {
    if (zmq_send(zsock_resolve(_socket), frame, size, 0) != int(size)) return false;
    zframe_t* reply = zframe_recv(_socket);
    const bool ok = reply != nullptr;
    zframe_destroy(&reply);
    return ok;
  }

 private:
  zsock_t* _socket;
};

// ---- floods -----------------------------------------------------------------------------------

bool ReadAll(int fd, void* data, size_t size);
bool WriteAll(int fd, const void* data, size_t size);

// What an honest client got in one flood phase: its round trips, their waits and the requests
// that went unanswered within its wait.
struct HonestFigures {
  size_t replies = 0;
  size_t lost = 0;
  double seconds = 0;
  std::vector<double> waits;  // us
  double rate() const { return seconds > 0 ? double(replies) / seconds : 0.0; }
  double worst() const { return waits.empty() ? 0.0 : *std::max_element(waits.begin(), waits.end()); }
};

// Connections that send the request as fast as their sockets take it and take whatever comes
// back, each on a thread of its own, until stopped (or kFloodLimit passes).
class Flood {
 public:
  static constexpr auto kFloodLimit = std::chrono::seconds(30);
  Flood(int port, int connections, const uint8_t* frame, size_t size) {
    // czmq sets itself up on a process's first socket, unguarded: threads that each make their
    // first socket at once race in that set-up, and czmq aborts. It is done here, once.
    zsys_init();
    for (int c = 0; c < connections; ++c)
      _threads.emplace_back([this, port, frame, size] {
        zsock_t* socket = zsock_new(ZMQ_DEALER);
        zsock_connect(socket, "tcp://127.0.0.1:%d", port);
        void* raw = zsock_resolve(socket);
        const auto end = Clock::now() + kFloodLimit;
        char buffer[64];
        // Sends whenever the socket takes more (it holds up to its high-water mark), takes
        // whatever came back, and sleeps in a poll while it can do neither.
        while (!_stop && Clock::now() < end) {
          zmq_pollitem_t item{raw, 0, ZMQ_POLLIN | ZMQ_POLLOUT, 0};
          if (zmq_poll(&item, 1, 100) <= 0) continue;
          if (item.revents & ZMQ_POLLOUT) zmq_send(raw, frame, size, ZMQ_DONTWAIT);
          while (zmq_recv(raw, buffer, sizeof buffer, ZMQ_DONTWAIT) >= 0) {
          }
        }
        zsock_set_linger(socket, 0);
        zsock_destroy(&socket);
      });
  }
  ~Flood() {
    _stop = true;
    for (std::thread& thread : _threads) thread.join();
  }

 private:
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _threads;
};

// An honest client's round trips for a while, one at a time; a request unanswered within its
// wait counts as lost, and whatever comes late for it is taken before the next.
HonestFigures HonestTrips(int port, const uint8_t* frame, size_t size, double seconds) {
  HonestFigures figures;
  zsock_t* socket = zsock_new(ZMQ_DEALER);
  zsock_connect(socket, "tcp://127.0.0.1:%d", port);
  void* raw = zsock_resolve(socket);
  const auto start = Clock::now();
  const auto end = start + std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  char buffer[64];
  while (Clock::now() < end) {
    const auto sent = Clock::now();
    if (zmq_send(raw, frame, size, 0) != int(size)) break;
    zsock_set_rcvtimeo(socket, kReplyWaitMs);
    if (zmq_recv(raw, buffer, sizeof buffer, 0) >= 0) {
      ++figures.replies;
      figures.waits.push_back(MicrosSince(sent));
      continue;
    }
    ++figures.lost;
    zsock_set_rcvtimeo(socket, 100);
    while (zmq_recv(raw, buffer, sizeof buffer, 0) >= 0) {
    }
  }
  figures.seconds = MicrosSince(start) / 1e6;
  zsock_set_linger(socket, 0);
  zsock_destroy(&socket);
  return figures;
}

struct FloodPhase {
  HonestFigures alone, flooded;
};

const uint8_t kQueryFrame[] = {kAddress, sizeof kQuery, kQuery[0], kQuery[1], kQuery[2]};
const char* const kFloodRole = "--flood";
const char* const kHonestRole = "--honest";

// This program again, in a process of its own (spawned, not forked: the messaging library runs
// here), in one of its helper roles; its standard output comes back on *output. -1 on failure.
pid_t SpawnRole(const char* self, const std::vector<std::string>& args, int* output) {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv{const_cast<char*>(self)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  *output = out[0];
  if (pid < 0) close(out[0]);
  return pid;
}

// The honest client's role: its trips for a while, written to standard output.
int HonestRole(int port, double seconds) {
  const HonestFigures figures = HonestTrips(port, kQueryFrame, sizeof kQueryFrame, seconds);
  const uint64_t counts[3] = {figures.replies, figures.lost, figures.waits.size()};
  return WriteAll(STDOUT_FILENO, counts, sizeof counts) && WriteAll(STDOUT_FILENO, &figures.seconds, sizeof(double)) &&
                 WriteAll(STDOUT_FILENO, figures.waits.data(), figures.waits.size() * sizeof(double))
             ? 0
             : 1;
}

// The flood's role: its connections until its standard output is closed by the benchmark (or
// the flood's own limit passes); it tells when the flood is under way.
int FloodRole(int port, int connections) {
  Flood flood(port, connections, kQueryFrame, sizeof kQueryFrame);
  const char ready = 'f';
  if (!WriteAll(STDOUT_FILENO, &ready, 1)) return 1;
  pause();  // ended by the benchmark's signal
  return 0;
}

HonestFigures RunHonest(const char* self, int port, double seconds) {
  HonestFigures figures;
  int output = -1;
  const pid_t pid = SpawnRole(self, {kHonestRole, std::to_string(port), std::to_string(seconds)}, &output);
  if (pid < 0) return figures;
  uint64_t counts[3] = {};
  if (ReadAll(output, counts, sizeof counts) && ReadAll(output, &figures.seconds, sizeof(double))) {
    figures.replies = counts[0];
    figures.lost = counts[1];
    figures.waits.resize(counts[2]);
    if (!ReadAll(output, figures.waits.data(), counts[2] * sizeof(double))) figures.waits.clear();
  }
  close(output);
  waitpid(pid, nullptr, 0);
  return figures;
}

// The honest client alone, then beside a flood of the given connections, each in a process of
// its own (so that neither shares the other's messaging threads, nor the server's).
FloodPhase MeasureFlood(const char* self, int port, int connections, double seconds) {
  FloodPhase phase;
  phase.alone = RunHonest(self, port, seconds);
  int output = -1;
  const pid_t flood = SpawnRole(self, {kFloodRole, std::to_string(port), std::to_string(connections)}, &output);
  char ready = 0;
  if (flood > 0 && ReadAll(output, &ready, 1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood under way
    phase.flooded = RunHonest(self, port, seconds);
  }
  if (flood > 0) {
    kill(flood, SIGTERM);
    waitpid(flood, nullptr, 0);
    close(output);
  }
  return phase;
}

struct FloodFigures {
  FloodPhase served[2], router[2];  // by eight connections, then by one
};

constexpr int kFloodConnections[2] = {8, 1};

void ReportFloods(const FloodFigures& floods) {
  std::printf("an honest client beside a flood of the model query from one process (alone, then flooded):\n");
  for (int f = 0; f < 2; ++f) {
    const FloodPhase& served = floods.served[f];
    const FloodPhase& router = floods.router[f];
    for (const auto& [name, phase] : {std::pair{"server", &served}, std::pair{"bare ROUTER", &router}}) {
      const Spread spread = SpreadOf(phase->flooded.waits);
      std::printf("  %d connection(s), %-11s  alone %8.0f/s  flooded %8.0f/s  worst %8.1f ms  p99 %7.2f ms  lost %zu\n",
                  kFloodConnections[f], name, phase->alone.rate(), phase->flooded.rate(), phase->flooded.worst() / 1000,
                  spread.p99 / 1000, phase->flooded.lost);
    }
    const double kept = served.alone.rate() > 0 ? served.flooded.rate() / served.alone.rate() : 0.0;
    const double worstBound = 2 * router.flooded.worst();
    std::printf(
        "  %d connection(s): the server's honest client keeps %.2f of its rate (aim 0.50); worst %.1f ms beside twice "
        "the ROUTER's = %.1f ms\n",
        kFloodConnections[f], kept, served.flooded.worst() / 1000, worstBound / 1000);
    qfbench::Aim(std::to_string(kFloodConnections[f]) +
                     " flooding connection(s): an honest client keeps half its rate, no request lost, and its worst "
                     "wait within twice a bare ROUTER's",
                 kept >= 0.5 && served.flooded.lost == 0 && served.flooded.worst() <= worstBound);
  }
}

// ---- links ------------------------------------------------------------------------------------

uint8_t IsModelReply(const aPacket* packet, const void*) {
  return packet->address == kAddress && packet->dataSize == 4 && packet->data[0] == kQuery[0];
}

bool LinkTrip(aLinkID id, const aPacket* query) {
  if (aLink_PutPacket(id, query) != aErrNone) return false;
  aPacket* reply = aLink_AwaitFirst(id, IsModelReply, nullptr, kReplyWaitMs);
  const bool ok = reply != nullptr;
  aPacket_Destroy(&reply);
  return ok;
}

struct Figures {
  std::vector<double> rawZmq, rawZmqOneProcess, direct, servedBare, served, servedElsewhere;
};

// ---- a client in another process --------------------------------------------------------------

bool ReadAll(int fd, void* data, size_t size) {
  auto* bytes = static_cast<uint8_t*>(data);
  while (size > 0) {
    const ssize_t got = read(fd, bytes, size);
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t put = write(fd, bytes, size);
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

// A served link in a process of its own, forked before this process starts any thread. Told the
// server's port, it makes its client link to it over loopback TCP; then it times one round of
// trips at each request and sends the samples back. Commands: 'r' a round, 'q' the end.
class ChildClient {
 public:
  static ChildClient Start() {
    const qfbench::ForkedChild forked = qfbench::ForkServing(Serve);
    ChildClient child;
    child._pid = forked.pid;
    child._commands = forked.toChild;
    child._answers = forked.fromChild;
    return child;
  }

  bool Connect(uint16_t port) {
    uint8_t connected = 0;
    return WriteAll(_commands, &port, sizeof port) && ReadAll(_answers, &connected, 1) && connected == 1;
  }

  bool Round(std::vector<double>* samples) {
    uint32_t count = 0;
    if (!WriteAll(_commands, "r", 1) || !ReadAll(_answers, &count, sizeof count) || count == 0) return false;
    std::vector<double> round(count);
    if (!ReadAll(_answers, round.data(), count * sizeof(double))) return false;
    samples->insert(samples->end(), round.begin(), round.end());
    return true;
  }

  void Stop() {
    if (_commands >= 0) {
      WriteAll(_commands, "q", 1);
      close(_commands);
    }
    if (_answers >= 0) close(_answers);
    if (_pid > 0) waitpid(_pid, nullptr, 0);
    _commands = _answers = _pid = -1;
  }

 private:
  static int Serve(int commands, int answers) {
    uint16_t port = 0;
    if (!ReadAll(commands, &port, sizeof port)) return 1;
    aServer_RegisterWithLinkCore();
    aLinkID client = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    const uint8_t connected = client ? 1 : 0;
    if (!WriteAll(answers, &connected, 1) || !client) return 1;
    aPacket* query = aPacket_CreateWithData(kAddress, sizeof kQuery, kQuery);
    char command = 0;
    while (ReadAll(commands, &command, 1) && command == 'r') {
      std::vector<double> samples;
      const bool ok = TimeRound([&] { return LinkTrip(client, query); }, &samples);
      const uint32_t count = ok ? static_cast<uint32_t>(samples.size()) : 0;
      if (!WriteAll(answers, &count, sizeof count) || !WriteAll(answers, samples.data(), count * sizeof(double))) break;
    }
    aPacket_Destroy(&query);
    aLink_Destroy(&client);
    return 0;
  }

  pid_t _pid = -1;
  int _commands = -1;
  int _answers = -1;
};

bool Measure(uint16_t directPort, uint16_t servedPort, int echoPort, ChildClient* elsewhere, Figures* figures,
             const char* self, FloodFigures* floods, double floodSeconds) {
  aServer_RegisterWithLinkCore();
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  aLinkID direct = aLink_CreateTCPIP(0x1A2B3C4D, loopback, directPort);
  aLinkID device = aLink_CreateTCPIP(0x1A2B3C4E, loopback, servedPort);
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0;
  aLinkID served = device ? aLink_CreateServer(device, &serverPort, &serverInterface, 1) : 0;
  if (!served && device) aLink_Destroy(&device);
  bool ok = direct && served && elsewhere->Connect(serverPort);
  aPacket* query = aPacket_CreateWithData(kAddress, sizeof kQuery, kQuery);
  const uint8_t queryFrame[] = {kAddress, sizeof kQuery, kQuery[0], kQuery[1], kQuery[2]};
  {
    EchoRouter echo;
    Dealer rawClient(echoPort);
    Dealer rawClientHere(echo.port());
    Dealer bareClient(serverPort);
    for (int round = 0; ok && round < kRounds; ++round) {
      ok = TimeRound([&] { return rawClient.trip(queryFrame, sizeof queryFrame); }, &figures->rawZmq) &&
           TimeRound([&] { return rawClientHere.trip(queryFrame, sizeof queryFrame); }, &figures->rawZmqOneProcess) &&
           TimeRound([&] { return LinkTrip(direct, query); }, &figures->direct) &&
           TimeRound([&] { return bareClient.trip(queryFrame, sizeof queryFrame); }, &figures->servedBare) &&
           TimeRound([&] { return LinkTrip(served, query); }, &figures->served) &&
           elsewhere->Round(&figures->servedElsewhere);
    }
    for (int f = 0; ok && f < 2; ++f) {
      floods->served[f] = MeasureFlood(self, serverPort, kFloodConnections[f], floodSeconds);
      floods->router[f] = MeasureFlood(self, echoPort, kFloodConnections[f], floodSeconds);
    }
  }
  aPacket_Destroy(&query);
  if (served) aLink_Destroy(&served);  // the device link and its server go with it
  if (direct) aLink_Destroy(&direct);
  return ok;
}

void Report(const Figures& figures) {
  const Spread raw = SpreadOf(figures.rawZmq), rawHere = SpreadOf(figures.rawZmqOneProcess);
  const Spread direct = SpreadOf(figures.direct);
  const Spread bare = SpreadOf(figures.servedBare), local = SpreadOf(figures.served);
  const Spread served = SpreadOf(figures.servedElsewhere);
  std::printf("round trip of the model query over loopback, %d requests each:\n", kRounds * kTripsPerRound);
  std::printf("  raw libzmq DEALER-ROUTER, two processes         median %7.1f us  p99 %7.1f us\n", raw.median, raw.p99);
  std::printf(
      "  raw libzmq DEALER-ROUTER, one process           median %7.1f us  p99 %7.1f us  (one I/O thread, beside)\n",
      rawHere.median, rawHere.p99);
  std::printf("  direct TCP link                                 median %7.1f us  p99 %7.1f us\n", direct.median,
              direct.p99);
  std::printf("  server, bare DEALER client over TCP             median %7.1f us  p99 %7.1f us\n", bare.median,
              bare.p99);
  std::printf("  served link, client in another process (TCP)    median %7.1f us  p99 %7.1f us\n", served.median,
              served.p99);
  std::printf("  served link, client in the server's process     median %7.1f us  p99 %7.1f us  (in-process, beside)\n",
              local.median, local.p99);
  const double bound = direct.median + 1.5 * raw.median;
  const double boundHere = direct.median + 1.5 * rawHere.median;
  std::printf(
      "  served median (other process) %.1f us beside the bound direct + 1.5 x raw libzmq (two processes) = %.1f us: "
      "%s\n",
      served.median, bound, served.median <= bound ? "within" : "OVER");
  std::printf(
      "  ratios of medians (other process): served / direct %.2f, served / raw libzmq %.2f, served / bound %.2f "
      "(with the one-process ping-pong: %.2f)\n",
      direct.median > 0 ? served.median / direct.median : 0.0, raw.median > 0 ? served.median / raw.median : 0.0,
      bound > 0 ? served.median / bound : 0.0, boundHere > 0 ? served.median / boundHere : 0.0);
  std::printf("  where it goes: server beyond the direct link %.1f us, client link and stream %.1f us\n",
              bare.median - direct.median, served.median - bare.median);
  qfbench::Aim("served round trip from another process within direct + 1.5 x raw libzmq between processes",
               served.median <= bound);
}

// A served link over TCP to the module, or 0.
aLinkID ServedLink(uint32_t serialNumber, uint16_t modulePort, aLinkID* device) {
  *device = aLink_CreateTCPIP(serialNumber, htonl(INADDR_LOOPBACK), modulePort);
  uint16_t serverPort = 0;
  uint32_t serverInterface = 0;
  const aLinkID served = *device ? aLink_CreateServer(*device, &serverPort, &serverInterface, 1) : 0;
  if (!served && *device) aLink_Destroy(device);
  return served;
}

double MillisToDestroy(aLinkID served) {
  const auto start = Clock::now();
  aLink_Destroy(&served);  // the device link and its server go with it
  return MicrosSince(start) / 1000.0;
}

// Destroyed while its server tries to bring the link back (it is without a stream from the moment
// a try has begun); negative when that was never seen.
double DestroyWhileModuleAway(uint32_t serialNumber, ChildModule* module) {
  aLinkID device = 0;
  const aLinkID served = ServedLink(serialNumber, static_cast<uint16_t>(module->port), &device);
  module->Stop();
  if (!served) return -1;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (aLink_GetStatus(device) != INVALID_LINK_STREAM && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool trying = aLink_GetStatus(device) == INVALID_LINK_STREAM;
  const double took = MillisToDestroy(served);
  return trying ? took : -1;
}

double DestroyWhileModuleThere(uint32_t serialNumber, uint16_t modulePort) {
  aLinkID device = 0;
  const aLinkID served = ServedLink(serialNumber, modulePort, &device);
  if (!served) return -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server idles
  return MillisToDestroy(served);
}

void ServerDestruction(std::vector<ChildModule>* awayModules, uint16_t modulePort) {
  const char* aim = "served link destroyed while its module is away, median at most twice one whose module is there";
  std::vector<double> away, there;
  uint32_t serialNumber = 0x5E4E0000;
  for (ChildModule& module : *awayModules) {
    away.push_back(DestroyWhileModuleAway(++serialNumber, &module));
    there.push_back(DestroyWhileModuleThere(++serialNumber, modulePort));
    if (away.back() < 0 || there.back() < 0) {
      std::printf("server destruction FAILED (a served link could not be made, or never tried to come back)\n");
      qfbench::Aim(aim, false);
      return;
    }
  }
  const Spread a = SpreadOf(away), t = SpreadOf(there);
  std::printf("served link destruction, %zu times each:\n", away.size());
  std::printf("  module there             median %7.1f ms  p99 %7.1f ms\n", t.median, t.p99);
  std::printf("  module away, server trying to bring it back  median %7.1f ms  p99 %7.1f ms  (aim: at most %.1f ms)\n",
              a.median, a.p99, 2 * t.median);
  qfbench::Aim(aim, a.median <= 2 * t.median);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kHonestRole) == 0) return HonestRole(std::atoi(argv[2]), std::atof(argv[3]));
  if (argc == 4 && std::strcmp(argv[1], kFloodRole) == 0) return FloodRole(std::atoi(argv[2]), std::atoi(argv[3]));
  EnterPrivateNetwork(argv);
  // A minimum time below a second (BENCH_SHORT) runs each flood phase briefly.
  double floodSeconds = 5.0;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0 && std::atof(argv[i] + 21) < 1.0) floodSeconds = 0.5;
  signal(SIGPIPE, SIG_IGN);
  // Every child is forked before the messaging library starts any thread here.
  ChildModule directModule = ChildModule::Start(qfsim::SimTransport::tcp, kAddress, kModel);
  ChildModule servedModule = ChildModule::Start(qfsim::SimTransport::tcp, kAddress, kModel);
  ChildClient elsewhere = ChildClient::Start();
  ChildEcho echo = ChildEcho::Start();
  std::vector<ChildModule> awayModules;  // each goes away under a served link
  for (int i = 0; i < (floodSeconds < 1.0 ? 2 : 10); ++i)
    awayModules.push_back(ChildModule::Start(qfsim::SimTransport::tcp, kAddress, kModel));
  bool modulesReady = true;
  for (const ChildModule& module : awayModules) modulesReady &= module.Ready();
  if (!directModule.Ready() || !servedModule.Ready() || echo.port < 0 || !modulesReady) {
    for (ChildModule& module : awayModules) module.Stop();
    std::printf("the simulated module or the echo did not start\n");
    elsewhere.Stop();
    echo.Stop();
    directModule.Stop();
    servedModule.Stop();
    return 1;
  }
  Figures figures;
  FloodFigures floods;
  const bool ok =
      Measure(directModule.port, servedModule.port, echo.port, &elsewhere, &figures, argv[0], &floods, floodSeconds);
  elsewhere.Stop();
  echo.Stop();
  if (ok) {
    Report(figures);
    ReportFloods(floods);
    ServerDestruction(&awayModules, static_cast<uint16_t>(servedModule.port));
  } else std::printf("served round trip: FAILED (a link or server could not be made, or a request went unanswered)\n");
  for (ChildModule& module : awayModules) module.Stop();
  servedModule.Stop();
  directModule.Stop();
  return ok ? 0 : 1;
}
