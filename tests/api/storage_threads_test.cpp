// Store slots, factory data and the packet-log file against the simulated module over TCP on
// loopback: round trips with the bytes on the wire, the module's fault knobs (error replies,
// short replies, wrong sums, silence), argument checks, and the log's lines in a real file.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/Link.h"
#include "api/Module.h"
#include "sim/module/simStorage.h"
#include "support/sim_module_fixture.h"
#include "support/temp_folder.h"

using namespace Tarnwick::Quillfern;
using qfsim::SimStorageFaults;
using qfsim::SimTransport;
using qftest::PatternBytes;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

namespace {

// The address the simulated module is started with and that every request in these tests is sent
// to.
constexpr uint8_t kAddress = 0x0A;
// Store and slot that SetUp creates with a capacity of 256 bytes and no content.
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;

class StorageTest : public qftest::SimModuleFixture<> {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE ends SetUp when the start failed, so storage is never attached and
    // no link is connected to a module that did not start.
    ASSERT_NO_FATAL_FAILURE(StartSim(qftest::SimModuleWith(kAddress)));
    qfsim::SimStorage::attach(storage, sim->module);
    // The slot exists before the link connects. Its capacity of 256 is what
    // ASlotIsWrittenInSummedChunksAndReadBack reads back.
    storage->setSlot(kStore, kSlot, qfsim::SimSlot{256, {}});
    link = ConnectedLink("storage");
  }

  // The slot operation byte of every slot request since the last call.
  std::vector<uint8_t> SlotOperations() {
    std::vector<uint8_t> ops;
    // Byte 1 of each recorded slot request is its operation. By the fault cases' labels, 2 is a
    // size query, 4 an open, 6 a read, 7 a write and 8 a close.
    for (const Bytes& request : storage->record().slotRequests) ops.push_back(request[1]);
    // Drops the operations earlier calls already returned. std::min keeps the erase inside the
    // vector if the record holds fewer requests than were counted. Example: 5 seen and 9 recorded
    // returns the last 4.
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(std::min(seenSlotRequests, ops.size())));
    // After the erase, ops holds only the new requests, so adding its size brings the count up to
    // the record's length.
    seenSlotRequests += ops.size();
    return ops;
  }

  // The module answers from this object after attach, and the tests read its record and change its
  // faults through the same pointer.
  std::shared_ptr<qfsim::SimStorage> storage = std::make_shared<qfsim::SimStorage>();
  std::unique_ptr<Link> link;
  // How many slot requests SlotOperations has handed out so far. It starts at zero, so the first
  // call returns the whole record.
  size_t seenSlotRequests = 0;
};

TEST_F(StorageTest, ASlotIsWrittenInSummedChunksAndReadBack) {
  const Bytes bytes = PatternBytes(60);
  ASSERT_EQ(link->loadStoreSlot(kAddress, kStore, kSlot, bytes.data(), bytes.size()), aErrNone);
  std::vector<size_t> chunks;
  for (const Bytes& request : storage->record().slotRequests)
    if (request[1] == 7) chunks.push_back(request.size() - 3);
  EXPECT_EQ(chunks, (std::vector<size_t>{25, 25, 10}));
  // An open, one write per chunk, then a close.
  EXPECT_EQ(SlotOperations(), (std::vector<uint8_t>{4, 7, 7, 7, 8}));
  EXPECT_EQ(storage->slot(kStore, kSlot).bytes, bytes);

  size_t capacity = 0, size = 0;
  EXPECT_EQ(link->storeSlotCapacity(kAddress, kStore, kSlot, &capacity), aErrNone);
  EXPECT_EQ(capacity, 256u);
  EXPECT_EQ(link->storeSlotSize(kAddress, kStore, kSlot, &size), aErrNone);
  EXPECT_EQ(size, 60u);
  // Discards the capacity and size queries so the next check sees only the unload's operations.
  SlotOperations();

  Bytes back(100, 0);
  size_t count = 0;
  ASSERT_EQ(link->unloadStoreSlot(kAddress, kStore, kSlot, back.data(), back.size(), &count), aErrNone);
  EXPECT_EQ(count, 60u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 60), bytes);
  // An unload asks the size, sends operation 3, reads three times and closes.
  EXPECT_EQ(SlotOperations(), (std::vector<uint8_t>{2, 3, 6, 6, 6, 8}));

  Bytes small(10, 0);
  // A buffer shorter than the slot gives aErrOverrun, yet the first 10 bytes still arrive and
  // count reports 10.
  EXPECT_EQ(link->unloadStoreSlot(kAddress, kStore, kSlot, small.data(), small.size(), &count), aErrOverrun);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(small, Bytes(bytes.begin(), bytes.begin() + 10));
  EXPECT_EQ(SlotOperations().back(), 8) << "the slot is closed";
}

TEST_F(StorageTest, SlotFaultsEndTheTransferAndAnOpenedSlotIsClosed) {
  // Thirty bytes go as chunks of 25 and 5, which is why an undisturbed load writes twice, as the
  // close-refused case shows.
  const Bytes bytes = PatternBytes(30);
  // A wrong sum stops after the first write. A refused open, or one answered without a handle,
  // sends no close and gives aErrMedia rather than the module's code. A refused write or close
  // returns the module's own code. A read left unanswered after one answer times out. Every case
  // that got past its open still closes the slot.
  const struct {
    const char* what;
    SimStorageFaults faults;
    bool load;  // else unload
    aErr expected;
    std::vector<uint8_t> operations;
  } cases[] = {
      {"a wrong sum", {.wrongSum = true}, true, aErrIO, {4, 7, 8}},
      {"an open refused", {.slotErrorOp = 4, .slotErrorCode = 12}, true, aErrMedia, {4}},
      {"an open answered without a handle", {.slotShortOp = 4}, true, aErrMedia, {4}},
      {"a write refused", {.slotErrorOp = 7, .slotErrorCode = 14}, true, 14, {4, 7, 8}},
      {"a close refused", {.slotErrorOp = 8, .slotErrorCode = 12}, true, 12, {4, 7, 7, 8}},
      {"a read refused", {.slotErrorOp = 6, .slotErrorCode = 17}, false, 17, {2, 3, 6, 8}},
      {"a read unanswered", {.slotSilentOp = 6, .slotSilentAfter = 1}, false, aErrTimeout, {2, 3, 6, 6, 8}},
      {"a size refused without its code", {.slotErrorOp = 2, .slotShortOp = 2}, false, aErrUnknown, {2}},
  };
  // Fills the slot so the unload cases have 30 bytes to read.
  ASSERT_EQ(link->loadStoreSlot(kAddress, kStore, kSlot, bytes.data(), bytes.size()), aErrNone);
  for (const auto& c : cases) {
    storage->setFaults(c.faults);
    // Empties the record so only this case's operations are compared.
    SlotOperations();
    size_t count = 0;
    Bytes buffer(64, 0);
    const aErr result = c.load ? link->loadStoreSlot(kAddress, kStore, kSlot, bytes.data(), bytes.size())
                               : link->unloadStoreSlot(kAddress, kStore, kSlot, buffer.data(), buffer.size(), &count);
    EXPECT_EQ(result, c.expected) << c.what;
    EXPECT_EQ(SlotOperations(), c.operations) << c.what;
    // Faults are cleared before the next case. After a load case the slot is loaded again, so each
    // case starts from the same 30 bytes.
    storage->setFaults({});
    if (c.load) {
      ASSERT_EQ(link->loadStoreSlot(kAddress, kStore, kSlot, bytes.data(), bytes.size()), aErrNone);
    }
  }
}

TEST_F(StorageTest, SlotQueriesAndTheirRefusals) {
  size_t value = 7;
  // Store 9, slot 9 was never set up in the simulated storage.
  EXPECT_EQ(link->storeSlotCapacity(kAddress, 9, 9, &value), aErrNotFound) << "the module's code";
  EXPECT_EQ(value, 7u) << "written only on success";
  // Each null output or data pointer is refused with aErrParam.
  EXPECT_EQ(link->storeSlotCapacity(kAddress, kStore, kSlot, nullptr), aErrParam);
  EXPECT_EQ(link->storeSlotSize(kAddress, kStore, kSlot, nullptr), aErrParam);
  EXPECT_EQ(link->loadStoreSlot(kAddress, kStore, kSlot, nullptr, 4), aErrParam);
  uint8_t buffer[4];
  EXPECT_EQ(link->unloadStoreSlot(kAddress, kStore, kSlot, buffer, 4, nullptr), aErrParam);
  storage->setFaults({.slotShortOp = 2});
  EXPECT_EQ(link->storeSlotSize(kAddress, kStore, kSlot, &value), aErrUnknown) << "a reply of the wrong length";

  // With the open unanswered, the load waits out its timeout and reports aErrMedia, just as for a
  // refused open.
  storage->setFaults({.slotSilentOp = 4});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link->loadStoreSlot(kAddress, kStore, kSlot, buffer, 4), aErrMedia);
  EXPECT_GE(qftest::MillisecondsSince(start), milliseconds(2900)) << "the open is given three seconds";
  // Removes the unanswered open from the record.
  SlotOperations();

  // Built from the simulator's spec but never connected, so each call ends with aErrConnection.
  Link unconnected(sim->spec(SimTransport::tcp), "idle");
  EXPECT_EQ(unconnected.storeSlotCapacity(kAddress, kStore, kSlot, &value), aErrConnection);
  EXPECT_EQ(unconnected.loadStoreSlot(kAddress, kStore, kSlot, buffer, 4), aErrConnection);
  EXPECT_EQ(unconnected.setFactoryData(kAddress, 1, buffer, 4), aErrConnection);
}

TEST_F(StorageTest, AReplySentTwiceIsNotTheNextRequestsAnswer) {
  // The slot holds 10 bytes, so both copies of the doubled size reply say 10.
  storage->setSlot(kStore, kSlot, qfsim::SimSlot{256, PatternBytes(10)});
  storage->setFaults({.slotTwiceOp = 2});
  size_t size = 0;
  // The first copy answers this call; the second is still on its way.
  ASSERT_EQ(link->storeSlotSize(kAddress, kStore, kSlot, &size), aErrNone);
  ASSERT_EQ(size, 10u);
  uint8_t address = 0;
  // A full round trip after the size query makes sure the surplus copy has arrived before the slot
  // changes.
  ASSERT_EQ(link->getModuleAddress(&address), aErrNone) << "a round trip: the second reply is in";
  storage->setFaults({});
  // With 20 bytes in the slot, a link that took the stale copy as the next answer would report 10.
  storage->setSlot(kStore, kSlot, qfsim::SimSlot{256, PatternBytes(20)});
  ASSERT_EQ(link->storeSlotSize(kAddress, kStore, kSlot, &size), aErrNone);
  EXPECT_EQ(size, 20u) << "the size came from the earlier request's second reply";
}

// A module that answers every read of a slot twice: the read fails, never returning another
// read's bytes as its own; and the link counts the replies nobody asked for.
TEST_F(StorageTest, ASlotReadAnsweredTwiceFailsRatherThanMixChunks) {
  // Sixty bytes take several read chunks, so a doubled reply could stand in for a later chunk.
  const Bytes bytes = PatternBytes(60);
  storage->setSlot(kStore, kSlot, qfsim::SimSlot{256, bytes});
  storage->setFaults({.slotTwiceOp = 6});
  // Ten reads give the doubled replies many chances to fall between requests. Each read must
  // either succeed with exactly the slot's bytes or fail with aErrDuplicate.
  for (int read = 0; read < 10; ++read) {
    Bytes buffer(bytes.size(), 0);
    size_t count = 0;
    const aErr result = link->unloadStoreSlot(kAddress, kStore, kSlot, buffer.data(), buffer.size(), &count);
    if (result == aErrNone) EXPECT_EQ(buffer, bytes) << "read " << read << " mixed the chunks of several replies";
    else EXPECT_EQ(result, aErrDuplicate) << "read " << read;
  }
  // At least one surplus reply was counted by the link.
  EXPECT_GT(link->unaskedReplies(), 0u);
}

TEST_F(StorageTest, FactoryDataRoundTripsInPacketsOfTwentySix) {
  const Bytes bytes = PatternBytes(27);
  // Twenty-seven bytes go as one request with 26 data bytes, one with the last byte, and a close.
  ASSERT_EQ(link->setFactoryData(kAddress, 3, bytes.data(), bytes.size()), aErrNone);
  const auto requests = storage->record().factoryRequests;
  ASSERT_EQ(requests.size(), 3u);
  // The first request is 28 bytes: two leading bytes, then 26 of data.
  EXPECT_EQ(Bytes(requests[0].begin(), requests[0].begin() + 2), (Bytes{0x5E, 0x53}));
  EXPECT_EQ(requests[0].size(), 28u);
  EXPECT_EQ(requests[1], (Bytes{0x5E, 0x13, bytes[26]}));
  // The close carries the total in two bytes: 0x00 0x1B is 27.
  EXPECT_EQ(requests[2], (Bytes{0x5E, 0x20, 0x00, 0x1B}));
  EXPECT_EQ(storage->factoryData(3), bytes);

  const Bytes thirty = PatternBytes(30);
  // Index 5 is set directly in the simulated storage, so this read does not depend on the write
  // above.
  storage->setFactoryData(5, thirty);
  Bytes buffer(30, 0);
  size_t count = 0;
  ASSERT_EQ(link->getFactoryData(kAddress, 5, buffer.data(), buffer.size(), &count), aErrNone);
  EXPECT_EQ(count, 30u);
  EXPECT_EQ(buffer, thirty);
  const auto reads = storage->record().factoryRequests;
  // The last three requests are two two-byte read requests, then a close that carries 30 as 0x00
  // 0x1E.
  EXPECT_EQ(std::vector<Bytes>(reads.end() - 3, reads.end()),
            (std::vector<Bytes>{{0x5E, 0x45}, {0x5E, 0x05}, {0x5E, 0x20, 0x00, 0x1E}}));
  // Room for 29 of the 30 stored bytes is an overrun.
  EXPECT_EQ(link->getFactoryData(kAddress, 5, buffer.data(), 29, &count), aErrOverrun);

  const Bytes fiftyTwo = PatternBytes(52);  // two full replies, then an empty one
  storage->setFactoryData(6, fiftyTwo);
  // The buffer has room for more than the 52 stored bytes, so count tells how many arrived.
  Bytes large(64, 0);
  ASSERT_EQ(link->getFactoryData(kAddress, 6, large.data(), large.size(), &count), aErrNone);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + static_cast<std::ptrdiff_t>(count)), fiftyTwo);

  // A zero length with a valid pointer succeeds.
  ASSERT_EQ(link->setFactoryData(kAddress, 6, bytes.data(), 0), aErrNone);
  EXPECT_EQ(storage->record().factoryRequests.back(), (Bytes{0x5E, 0x20, 0x00, 0x00})) << "only the close";
}

TEST_F(StorageTest, FactoryFaultsAndArguments) {
  const Bytes bytes = PatternBytes(8);
  Bytes buffer(32, 0);
  // count starts at 99 so that a refused call which wrote it would show.
  size_t count = 99;
  const struct {
    const char* what;
    SimStorageFaults faults;
    aErr read;
    aErr write;
  } cases[] = {
      {"an error reply", {.factoryErrorCode = 21}, 21, 21},
      {"a write acknowledged too long", {.factoryLongAck = true}, aErrNone, aErrSize},
      {"a close refused", {.factoryCloseError = 12}, 12, 12},
  };
  // Each fault is applied to a read and a write of index 2. An error reply passes the module's
  // code 21 through; a write acknowledgement that is too long fails only the write, with aErrSize;
  // a refused close returns the module's 12 for both.
  for (const auto& c : cases) {
    storage->setFaults(c.faults);
    EXPECT_EQ(link->getFactoryData(kAddress, 2, buffer.data(), buffer.size(), &count), c.read) << c.what;
    EXPECT_EQ(link->setFactoryData(kAddress, 2, bytes.data(), bytes.size()), c.write) << c.what;
  }
  storage->setFaults({});
  count = 99;
  // A null buffer, a zero length, a null count and null data are each refused.
  EXPECT_EQ(link->getFactoryData(kAddress, 2, nullptr, 8, &count), aErrParam);
  EXPECT_EQ(link->getFactoryData(kAddress, 2, buffer.data(), 0, &count), aErrParam);
  EXPECT_EQ(link->getFactoryData(kAddress, 2, buffer.data(), 8, nullptr), aErrParam);
  EXPECT_EQ(link->setFactoryData(kAddress, 2, nullptr, 8), aErrParam);
  // None of the refused reads wrote count.
  EXPECT_EQ(count, 99u);
}

TEST_F(StorageTest, ThePacketLogWritesEveryPacketAsALine) {
  qftest::TempFolder folder;
  const std::string path = folder / "packets.log";
  // A link given only a name cannot log; both switching on and switching off are configuration
  // errors.
  Link idle("idle");
  EXPECT_EQ(idle.enablePacketLog(path.c_str()), aErrConfiguration);
  EXPECT_EQ(idle.disablePacketLog(), aErrConfiguration);
  // A module that was never connected refuses as well.
  Module module(kAddress, false, 0);
  EXPECT_EQ(module.enablePacketLog(path.c_str()), aErrConfiguration) << "a module not connected";

  ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
  uint8_t address = 0;
  // One request and its reply, to be found in the log.
  ASSERT_EQ(link->getModuleAddress(&address), aErrNone);
  // The records are in the log before the answer is handed out; disabling lets the writer
  // finish them.
  ASSERT_EQ(link->disablePacketLog(), aErrNone);
  const std::string text = qftest::ReadWholeFile(path);
  // The marker follows the switch-on, so a packet the engine sends meanwhile (a route request
  // of the synchronisation) may come before it.
  EXPECT_NE(text.find("6 < START\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos) << "the record's terminating zero is no text";
  // Each line holds a number, then > for a packet sent or < for one received, then each byte in
  // hex without leading zeros and with a trailing space, and ends in CRLF.
  EXPECT_NE(text.find("2 > 0xAD 0x0 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("2 < 0xA 0x0 \r\n"), std::string::npos) << text;

  // Enabled again, the same file goes on; a file that cannot open leaves the log recording.
  ASSERT_EQ(link->enablePacketLog(path.c_str()), aErrNone);
  ASSERT_EQ(link->disablePacketLog(), aErrNone);
  // A second link that reaches the module through the first one.
  auto other = qftest::DirectLink(sim->spec(SimTransport::tcp), "other");
  ASSERT_EQ(other->connectThroughLinkModule(*link), aErrNone);
  // The missing folder keeps the file from opening, yet switching on still reports success.
  EXPECT_EQ(other->enablePacketLog((folder / "missing/packets.log").c_str()), aErrNone);
  EXPECT_EQ(other->disablePacketLog(), aErrParam) << "no file writer was made";
}

TEST_F(StorageTest, AModuleDeletedWithItsPacketLogOnWritesEveryRecord) {
  qftest::TempFolder folder;
  const std::string path = folder / "module.log";
  // Each echo makes one sent and one received record, 200 in all, and every one must be in the
  // file after the module is deleted.
  constexpr int kEchoes = 100;
  // Command 0x17 is answered with the request's own data from the module's address, so each reply
  // repeats its request's bytes.
  sim->module.setHandler(0x17, [](qfsim::SimContext& c, const qfsim::SimPacket& p) {
    c.reply({c.state().address, p.data});
  });
  {
    // The module lives only in this block, so its destructor runs with the log still on before the
    // file is read.
    Module module(kAddress, false, 0);
    ASSERT_EQ(qftest::ConnectDirectly(module, sim->spec(SimTransport::tcp)), aErrNone);
    ASSERT_EQ(module.enablePacketLog(path.c_str()), aErrNone);
    for (int i = 0; i < kEchoes; ++i) {
      const uint8_t data[] = {0x55, static_cast<uint8_t>(i)};
      ASSERT_EQ(module.getLink()->sendPacket(kAddress, 0x17, sizeof data, data), aErrNone);
      uint8_t length = 3;
      // The match holds the command and both data bytes, so only this echo's reply fits it.
      const uint8_t match[] = {0x17, 0x55, static_cast<uint8_t>(i)};
      uint8_t reply[aPACKET_MAX_DATA] = {};
      ASSERT_EQ(module.getLink()->receivePacket(kAddress, match, &length, reply), aErrNone);
    }
  }
  const std::string text = qftest::ReadWholeFile(path);
  int sent = 0, received = 0;
  // Each hit is one record; ++at moves past it so the next search starts after this one.
  for (size_t at = 0; (at = text.find("0x17 0x55 ", at)) != std::string::npos; ++at) {
    // The line starts after the preceding newline, or at the start of the text for the first line.
    const size_t line = text.rfind('\n', at);
    // The direction marker lies within a line's first six characters, so a '>' there marks a sent
    // packet and its absence a received one.
    const std::string head = text.substr(line == std::string::npos ? 0 : line + 1, 6);
    (head.find('>') != std::string::npos ? sent : received) += 1;
  }
  EXPECT_EQ(sent, kEchoes) << text;
  EXPECT_EQ(received, kEchoes) << text;
}

}  // namespace
