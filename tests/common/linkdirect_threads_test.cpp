// Direct links over in-memory transports, where every byte can be chosen: the raw module
// queries, what a reset keeps and what it makes again, and how the last destroy takes an
// attached link sharing server and a chained link with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/aLink.h"
#include "common/aPacketLog.h"
#include "common/discover.h"
#include "common/internal/aLinkRegistry.h"
#include "common/internal/aLink_internal.h"
#include "support/eventually.h"
#include "support/pipe_transport.h"
#include "support/test_packets.h"

namespace {

using namespace std::chrono_literals;
using namespace aLinkInternal;
using qftest::Eventually;
using qftest::PipeTransport;
using Bytes = PipeTransport::Bytes;
using Clock = std::chrono::steady_clock;

const Bytes kRouteOn{0xAF, 0x01, 0x01};
const Bytes kRouteOff{0xAF, 0x01, 0x00};
constexpr auto kSoon = 3s;

// True once any single write recorded on the pipe equals the frame byte for byte within kSoon; a
// frame spread over two writes, or one write holding it among other bytes, does not match.
bool AwaitWrite(PipeTransport& pipe, const Bytes& frame) {
  return pipe.AwaitWrites(
      [&](const std::vector<Bytes>& writes) {
        for (const Bytes& write : writes)
          if (write == frame) return true;
        return false;
      },
      kSoon);
}

// Registers and starts a link of the given kind over the pipe with one use, as its creator
// would, once the route-on frame has been written.
aLinkID Register(uint32_t type, uint32_t ident0, uint32_t ident1, uint32_t ident2, PipeTransport& pipe) {
  // The order matters: the engine is initialised over a fresh stream from the pipe, the one use is
  // counted, and only then is the link started. Starting is confirmed only by seeing kRouteOn
  // written.
  aLinkID id = sCreate2(ident0, ident1, ident2, type);
  if (aLink_Init(id, pipe.MakeStream()) != id || sAddUse(id) != aErrNone || aLink_Start(id) != aErrNone ||
      !AwaitWrite(pipe, kRouteOn)) {
    // Any failed step destroys the partly made link and yields 0, so callers check the id with
    // ASSERT_NE before using it.
    aLink_Destroy(&id);
    return 0;
  }
  // Clearing the writes after the route-on frame means later checks of Writes() see only what
  // follows, for example kRouteOff alone after a destroy.
  pipe.ClearWrites();
  return id;
}

// The link sharing side's procedures as the tests play them: client streams come from the
// pipe in gClientPipe, or fail with gClientFailure; destroyed servers are counted.
PipeTransport* gClientPipe = nullptr;
// When set to anything but aErrNone, MakeClientStream returns it without making a stream; a test
// sets aErrResource to make every reset fail.
std::atomic<aErr> gClientFailure{aErrNone};
std::atomic<int> gServersDestroyed{0};
// Runs inside DestroyServer, so a test can look at the pipes at the moment the server goes.
std::function<void()> gOnServerDestroyed;

aErr MakeClientStream(uint32_t, uint16_t, aStream** stream) {
  if (gClientFailure != aErrNone) return gClientFailure;
  *stream = gClientPipe->MakeStream();
  return aErrNone;
}

aErr DestroyServer(aServer** server) {
  ++gServersDestroyed;
  if (gOnServerDestroyed) gOnServerDestroyed();
  *server = nullptr;
  return aErrNone;
}

class ServedProcsTest : public testing::Test {
 protected:
  // Each test starts with these procedures installed and the counters cleared, because the globals
  // outlive a single test.
  void SetUp() override {
    aLinkServedProcs procs{};
    procs.destroyServer = DestroyServer;
    procs.createClientStream = MakeClientStream;
    aLink_SetServedProcs(&procs);
    gServersDestroyed = 0;
    gClientFailure = aErrNone;
  }
  void TearDown() override {
    // Destroys every kept id that is still non-zero, through the reference, so each stored id is
    // zeroed. The procedures are then removed so no later test sees them.
    for (aLinkID& id : ids)
      if (id) aLink_Destroy(&id);
    aLink_SetServedProcs(nullptr);
    gClientPipe = nullptr;
    gOnServerDestroyed = nullptr;
  }
  aLinkID Keep(aLinkID id) {
    ids.push_back(id);
    return id;
  }
  // A transport that outlives every link of the test.
  PipeTransport& NewPipe() { return pipes.emplace_back(); }
  // A started client link over `first`, whose resets make their streams over `second`.
  aLinkID ClientLink(uint32_t counter) {
    // A reset of this client link makes its new stream through MakeClientStream, so after a reset
    // the link writes to `second`, while `first` carries only its first stream.
    gClientPipe = &second;
    return Keep(Register(ORVANE, 0x0100007F, 9000, counter, first));
  }

  // A std::list never moves its elements, so references handed out by NewPipe stay valid as pipes
  // are added. It is declared before `first` and `second` because members are initialised in
  // declaration order and their initialisers call NewPipe.
  std::list<PipeTransport> pipes;
  PipeTransport& first = NewPipe();
  PipeTransport& second = NewPipe();
  std::vector<aLinkID> ids;
};

// ---- queries ----------------------------------------------------------------------------------

// Each query takes only the answer to its own question, leaving what could not be its answer
// to whoever takes it.
TEST(LinkQueryTest, AnswersAreTakenOnlyWhenTheyAreWhatWasAsked) {
  struct Case {
    const char* what;
    bool model;    // else the address query
    Bytes answer;  // fed once the question was written; empty: nothing comes
    aErr result;
    uint8_t value;    // the address or model learnt
    bool leftQueued;  // the packet fed is still queued afterwards
  } cases[] = {
      {"address", false, {0x04, 0x00}, aErrNone, 0x04, false},
      {"address: a stream packet came", false, {0x04, 0x01, 0x5D}, aErrTimeout, 0, true},
      {"address: silence", false, {}, aErrTimeout, 0, false},
      {"model", true, {0x04, 0x04, 0x03, 0x08, 0x00, 0x13}, aErrNone, 0x13, false},
      {"model: from another module", true, {0x06, 0x04, 0x03, 0x08, 0x00, 0x13}, aErrTimeout, 0, true},
      {"model: three data bytes", true, {0x04, 0x03, 0x03, 0x08, 0x00}, aErrIO, 0, false},
      {"model: refused", true, {0x04, 0x04, 0x03, 0x08, 0x80, 0x15}, aErrIO, 0, false},
      {"model: another command", true, {0x04, 0x04, 0x04, 0x08, 0x00, 0x13}, aErrTimeout, 0, true},
      {"model: silence", true, {}, aErrTimeout, 0, false},
  };
  // Each case gets its own pipe and link, so a packet one case leaves queued cannot be taken by
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeTransport pipe;
    aLinkID id = Register(UNSPECIFIED, 0xFFFFFFFF, 0, 0, pipe);
    ASSERT_NE(id, 0u);
    uint8_t value = 0;
    // The query blocks until it has an answer or times out, so it runs on another thread while
    // this one waits for the question and then feeds the answer.
    auto asked = std::async(std::launch::async, [&] {
      return c.model ? _aLink_GetModel(id, 0x04, &value) : _aLink_GetModuleAddress(id, &value);
    });
    const Bytes question = c.model ? Bytes{0x04, 0x03, 0x03, 0x48, 0x20} : Bytes{0xAD, 0x00};
    EXPECT_TRUE(AwaitWrite(pipe, question));
    // An empty answer feeds nothing, so the query can only end by timing out.
    pipe.Feed(c.answer);
    EXPECT_EQ(asked.get(), c.result);
    EXPECT_EQ(value, c.value);
    // aLink_GetPacket takes whatever is still queued. It is non-null only when the query left the
    // fed packet for other readers, as in the cases whose answer came from module 0x06 while 0x04
    // was asked.
    EXPECT_EQ(OwnedPacket(aLink_GetPacket(id)) != nullptr, c.leftQueued);
    aLink_Destroy(&id);
  }
}

TEST(LinkQueryTest, QueriesNeedALinkAndSomewhereToPutTheAnswer) {
  PipeTransport pipe;
  aLinkID id = Register(UNSPECIFIED, 0xFFFFFFFF, 0, 0, pipe);
  uint8_t value = 0;
  // A null destination or an id with no link is refused with aErrParam before anything is sent,
  // which the empty Writes() check confirms.
  EXPECT_EQ(_aLink_GetModuleAddress(id, nullptr), aErrParam);
  EXPECT_EQ(_aLink_GetModel(id, 0x04, nullptr), aErrParam);
  EXPECT_EQ(_aLink_GetModuleAddress(0xFFFFFF10, &value), aErrParam);
  EXPECT_EQ(_aLink_GetModel(0xFFFFFF10, 0x04, &value), aErrParam);
  EXPECT_TRUE(pipe.Writes().empty());
  aLink_Destroy(&id);
}

// ---- reset ------------------------------------------------------------------------------------

struct FilterSeen {
  std::mutex mutex;
  std::vector<Bytes> packets;
  // The filter can be called off the test thread, so each packet's bytes are copied under the
  // mutex that Count also takes. With it installed, the reset test still receives the packet it
  // saw.
  static bool Filter(const aPacket* packet, void* ref) {
    auto* seen = static_cast<FilterSeen*>(ref);
    std::lock_guard hold(seen->mutex);
    seen->packets.push_back(PacketData(packet));
    return false;
  }
  size_t Count() {
    std::lock_guard hold(mutex);
    return packets.size();
  }
};

struct LogRecord {
  uint8_t tag;
  Bytes bytes;
  bool operator==(const LogRecord&) const = default;
};

std::vector<LogRecord> ReadLog(aLinkID id) {
  std::vector<LogRecord> records;
  uint8_t tag = 0;
  uint8_t buffer[64];
  // The length is an in-out value: it is set back to the buffer size before each read because the
  // read leaves the record's length in it. The loop stops at the first result other than aErrNone.
  for (uint32_t length = sizeof buffer; aLink_PacketDebug_Read(id, &tag, &length, buffer) == aErrNone;
       length = sizeof buffer)
    records.push_back({tag, Bytes(buffer, buffer + length)});
  return records;
}

TEST_F(ServedProcsTest, ResetKeepsTheLinksStateAndMakesOnlyItsFifosAndStreamAgain) {
  const aLinkID id = ClientLink(0);
  ASSERT_NE(id, 0u);
  aLink* link = aLink_Lookup(id);
  FilterSeen seen;
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, FilterSeen::Filter, &seen), aErrNone);
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
  first.Feed({0x04, 0x01, 0x31});  // stays queued inbound: the reset drops it
  // Polls until the fed packet sits in the inbound FIFO, so it is there to be dropped when the
  // reset runs.
  ASSERT_TRUE(Eventually([&] { return aPacketFifo_GetLength(link->inboundFifo) == 1; }));
  // These snapshots let the checks below tell what the reset kept (packet, filter lock, log) from
  // what it made again (both FIFOs).
  const aPacket* packet = link->packet;
  const aMutex* filterLock = link->userFilterMutex;
  const aPacketLog* log = link->packetLog;
  const aPacketFifoID inbound = link->inboundFifo;
  const aPacketFifoID outbound = link->outboundFifo;

  ASSERT_EQ(aLink_Reset(id), aErrNone);
  // Only route-off was written to the old stream, so the reset stopped it before anything else;
  // route-on then comes on `second`, the stream made again.
  EXPECT_EQ(first.Writes(), std::vector<Bytes>{kRouteOff});
  EXPECT_TRUE(AwaitWrite(second, kRouteOn));
  EXPECT_EQ(aLink_GetStatus(id), RUNNING);
  EXPECT_EQ(sLookupEntryByID(id)->useCount, 1);
  EXPECT_EQ(link->packet, packet);
  EXPECT_EQ(link->userFilterMutex, filterLock);
  EXPECT_EQ(link->packetLog, log);
  EXPECT_TRUE(link->pooledPackets);
  EXPECT_NE(link->inboundFifo, inbound);
  EXPECT_NE(link->outboundFifo, outbound);
  EXPECT_EQ(OwnedPacket(aLink_GetPacket(id)), nullptr) << "a packet of the old stream survived";

  second.Feed({0x04, 0x01, 0x32});
  EXPECT_TRUE(OwnedPacket(aLink_AwaitPacket(id, 3000)));
  // A count of 2 means the same filter saw one packet before the reset and one after.
  EXPECT_EQ(seen.Count(), 2u) << "the filter was not kept";
  // Removing the filter before `seen` goes out of scope keeps the link, which lives on until
  // TearDown, from calling into a destroyed object.
  ASSERT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone);
  const std::vector<LogRecord> records = ReadLog(id);  // what came before the reset and after it
  const auto before = std::find(records.begin(), records.end(), LogRecord{aPACKETLOG_RECEIVED, {0x04, 0x01, 0x31}});
  const auto after = std::find(records.begin(), records.end(), LogRecord{aPACKETLOG_RECEIVED, {0x04, 0x01, 0x32}});
  // The log kept across the reset holds the pre-reset record ahead of the post-reset one; if the
  // earlier record were missing, `before` would be end() and this check would fail.
  EXPECT_LT(before, after);
  EXPECT_NE(after, records.end());
}

TEST_F(ServedProcsTest, AResetThatCannotMakeAStreamLeavesALinkToResetAgainOrDestroy) {
  aLinkID id = ClientLink(1);
  ASSERT_NE(id, 0u);
  // From here every client stream fails, so each try the reset makes fails too.
  gClientFailure = aErrResource;
  const auto start = Clock::now();
  EXPECT_EQ(aLink_Reset(id), aErrResource);
  EXPECT_GE(Clock::now() - start, 1900ms) << "fewer than 20 tries 100 ms apart";
  EXPECT_EQ(aLink_GetStatus(id), INVALID_LINK_STREAM);
  const OwnedPacket packet = MakePacket(0x04, {0x01});
  EXPECT_NE(aLink_PutPacket(id, packet.get()), aErrNone);
  const auto waited = Clock::now();
  EXPECT_EQ(aLink_AwaitPacket(id, 2000), nullptr);
  EXPECT_EQ(aLink_AwaitFirst(id, drainAll, nullptr, 2000), nullptr);
  // Each wait allows 2000 ms, so together they would take about 4 s. Finishing in under 1500 ms
  // shows both returned at once on a link with no stream.
  EXPECT_LT(Clock::now() - waited, 1500ms) << "a wait on the stream-less link did not end at once";

  gClientFailure = aErrNone;
  // With client streams allowed again, a second reset brings the same link back into use.
  ASSERT_EQ(aLink_Reset(id), aErrNone);
  EXPECT_TRUE(AwaitWrite(second, kRouteOn));
  EXPECT_EQ(aLink_PutPacket(id, packet.get()), aErrNone);
  EXPECT_EQ(aLink_Destroy(&id), aErrNone);
  // The whole byte history of `second`: route-on from the successful reset, the bytes of the
  // packet put, then route-off from the destroy. Nothing was written during the failed reset.
  EXPECT_EQ(second.Written(), (Bytes{0xAF, 0x01, 0x01, 0x04, 0x01, 0x01, 0xAF, 0x01, 0x00}));
}

TEST_F(ServedProcsTest, ALinkWhoseStreamCannotBeMadeAgainIsNotReset) {
  PipeTransport& pipe = NewPipe();
  struct Case {
    const char* what;
    uint32_t type;
    bool clientStreams;  // the link sharing side can make client streams
  } cases[] = {
      {"caller's stream", UNSPECIFIED, true},
      {"serial port not named", SERIAL, true},
      {"client without the link sharing side", ORVANE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    aLinkServedProcs procs{};
    procs.destroyServer = DestroyServer;
    // A null createClientStream models the third case, a client link with no way to make a client
    // stream.
    procs.createClientStream = c.clientStreams ? MakeClientStream : nullptr;
    aLink_SetServedProcs(&procs);
    // All cases share one pipe; Register clears its writes, so the empty Writes() check below sees
    // only this case.
    aLinkID id = Register(c.type, 0x5E44, 0, 0, pipe);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), RUNNING);
    pipe.Feed({0x04, 0x01, 0x33});
    EXPECT_TRUE(OwnedPacket(aLink_AwaitPacket(id, 3000))) << "the link did not keep running";
    EXPECT_TRUE(pipe.Writes().empty()) << "the link was stopped";
    aLink_Destroy(&id);
  }
  // An id with no link and a null link are refused the same way.
  EXPECT_EQ(aLink_Reset(0xFFFFFF11), aErrParam);
  EXPECT_EQ(aLink_ResetLink(nullptr), aErrParam);
}

// Another thread keeps using the link while it is reset: calls on the old FIFOs fail or end,
// nothing crashes, and the link works afterwards.
TEST_F(ServedProcsTest, TrafficDuringAResetFailsCleanly) {
  const aLinkID id = ClientLink(2);
  ASSERT_NE(id, 0u);
  std::atomic<bool> done{false};
  // Keeps calling every per-link operation in a loop, ignoring results, while the main thread
  // resets the link three times.
  std::thread traffic([&] {
    const OwnedPacket packet = MakePacket(0x04, {0x02});
    FilterSeen seen;
    while (!done) {
      aLink_PutPacket(id, packet.get());
      OwnedPacket(aLink_AwaitPacket(id, 5));
      OwnedPacket(aLink_AwaitFirst(id, drainAll, nullptr, 5));
      aLink_InstallUserPacketFilter(id, FilterSeen::Filter, &seen);
      aLink_InstallUserPacketFilter(id, nullptr, nullptr);
      aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, 1, packet->data);
    }
  });
  ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(aLink_Reset(id), aErrNone);
  done = true;
  // The traffic thread is joined before the last check, so the final read from `second` runs with
  // no other caller.
  traffic.join();
  second.Feed({0x04, 0x01, 0x34});
  EXPECT_TRUE(OwnedPacket(aLink_AwaitPacket(id, 3000)));
}

// ---- destruction ------------------------------------------------------------------------------

TEST_F(ServedProcsTest, AServedDeviceIsRefusedAndItsServerGoesAfterItsLastUse) {
  struct Case {
    const char* what;
    uint32_t type;
    std::function<aLinkID(uint32_t serial)> create;
  } cases[] = {
      {"USB", USB, [](uint32_t serial) { return aLink_CreateUSB(serial); }},
      {"TCP/IP", TCPIP, [](uint32_t serial) { return aLink_CreateTCPIP(serial, 0x0100007F, 1); }},
      {"serial", SERIAL, [](uint32_t serial) { return aLink_CreateSerial(serial, "/nonexistent", 9600); }},
  };
  int marker = 0;  // any non-null handle stands for a server
  uint32_t serial = 0x5E50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PipeTransport& pipe = NewPipe();
    aLinkID id = Register(c.type, ++serial, 0, 0, pipe);
    ASSERT_NE(id, 0u);
    aLinkEntry* entry = sLookupEntryByID(id);
    // Before the entry is marked served, creating the same serial returns the existing id and
    // counts a use. The destroy below drops only that extra use.
    EXPECT_EQ(c.create(serial), id) << "an unserved link is shared";
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    // The destroy zeroed `id`, so it is restored from the entry that is still registered.
    id = entry->id;

    entry->server = reinterpret_cast<aServer*>(&marker);
    // Once served, creation is refused with 0 and the use count stays at 1.
    EXPECT_EQ(c.create(serial), 0u);
    EXPECT_EQ(entry->useCount, 1);
    bool stoppedFirst = false;
    // Records, at the moment the server is destroyed, whether the last write was route-off, that
    // is, whether the link had already stopped.
    gOnServerDestroyed = [&] { stoppedFirst = !pipe.Writes().empty() && pipe.Writes().back() == kRouteOff; };
    gServersDestroyed = 0;
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(gServersDestroyed, 1);
    EXPECT_TRUE(stoppedFirst) << "the server went while the link still ran";
  }
}

TEST_F(ServedProcsTest, TheLastDestroyOfAClientLinkDropsAUseOfItsChainedLink) {
  PipeTransport& devicePipe = NewPipe();
  PipeTransport& clientPipe = NewPipe();
  PipeTransport& otherPipe = NewPipe();
  const aLinkID device = Keep(Register(USB, 0x5E60, 0, 0, devicePipe));
  // Two uses on the device, one for each client link chained to it below.
  ASSERT_EQ(sAddUse(device), aErrNone);  // held through two client links
  aLinkID client = Register(ORVANE, 0x0100007F, 9000, 10, clientPipe);
  aLinkID other = Register(ORVANE, 0x0100007F, 9000, 11, otherPipe);
  ASSERT_NE(client, other);
  // The chain is set straight in the entries, so each client's last destroy must drop one device
  // use.
  sLookupEntryByID(client)->chainedID = device;
  sLookupEntryByID(other)->chainedID = device;

  // An extra use means the first destroy is not the last; it must leave both the client and the
  // device count of 2 alone.
  ASSERT_EQ(sAddUse(client), aErrNone);
  const aLinkID held = client;
  ASSERT_EQ(aLink_Destroy(&client), aErrNone);  // not its last use
  // The destroy zeroed `client`, so the id is restored for the real last destroy.
  client = held;
  EXPECT_EQ(sLookupEntryByID(device)->useCount, 2);

  ASSERT_EQ(aLink_Destroy(&client), aErrNone);
  EXPECT_EQ(clientPipe.Writes(), std::vector<Bytes>{kRouteOff});
  EXPECT_EQ(sLookupEntryByID(device)->useCount, 1);
  EXPECT_EQ(aLink_GetStatus(device), RUNNING);

  ASSERT_EQ(aLink_Destroy(&other), aErrNone);
  // The other client's last destroy takes the device to no uses, so the device is stopped and
  // removed from the registry.
  EXPECT_EQ(sLookupEntryByID(device), nullptr);
  EXPECT_EQ(devicePipe.Writes(), std::vector<Bytes>{kRouteOff});
}

}  // namespace
