/*
 * Exercises the packet record: assembly from wire bytes, where a frame is an address byte, a
 * length byte and then that many data bytes, and also creation, filling, copying, reset, the field
 * accessors, serialization, heartbeat detection and the validity checks. The table kAssemblyCases
 * drives one parameterized test. It feeds each case's bytes one at a time through aPacket_AddByte
 * and checks the return code for every byte, then the packet's completeness, address and data.
 * Each remaining test builds a packet and checks one behaviour, often including that a refused
 * call leaves the record unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "common/aPacket.h"
#include "support/test_packets.h"

namespace {

// One assembly scenario. Results is indexed by byte position, so it must be exactly as long as
// bytes. Address is always checked; data is checked only when complete is true.
struct AssemblyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<aErr> results;  // one per byte
  bool complete;
  uint8_t address;
  std::vector<uint8_t> data;
};

// Makes gtest print a case by its name in failure messages. Gtest finds this function by
// argument-dependent lookup in this namespace.
void PrintTo(const AssemblyCase& c, std::ostream* out) { *out << c.name; }

// Builds the largest frame: address 0x08, length aPACKET_MAX_DATA, then data 0xA0, 0xA1 and so on.
// Each byte differs, so a byte stored in the wrong slot shows as a wrong value.
std::vector<uint8_t> FullFrame() {
  std::vector<uint8_t> frame = {0x08, aPACKET_MAX_DATA};
  for (uint8_t i = 0; i < aPACKET_MAX_DATA; ++i) frame.push_back(0xA0 + i);
  return frame;
}

std::vector<aErr> Taken(size_t count) { return std::vector<aErr>(count, aErrNone); }

// Head is taken by value, so tail is appended to a copy and the caller's vectors stay as they
// were.
template <typename T>
std::vector<T> Joined(std::vector<T> head, const std::vector<T>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

std::vector<uint8_t> FullFrameData() {
  const std::vector<uint8_t> frame = FullFrame();
  return std::vector<uint8_t>(frame.begin() + 2, frame.end());
}

// Taken(30) assumes a full frame of 2 header bytes plus 28 data bytes, matching a length of 29
// being refused as above the maximum. A byte after a short frame is refused with aErrPacket, but a
// byte after a full frame gets aErrOverrun. A zero address is refused and leaves the address at 0.
// A refused length keeps the address already taken.
const AssemblyCase kAssemblyCases[] = {
    {"TwoDataBytes", {0x04, 0x02, 0x11, 0x22}, Taken(4), true, 0x04, {0x11, 0x22}},
    {"NoDataCompleteAtLength", {0x06, 0x00}, Taken(2), true, 0x06, {}},
    {"FullFrame", FullFrame(), Taken(30), true, 0x08, FullFrameData()},
    {"ZeroAddress", {0x00}, {aErrPacket}, false, 0, {}},
    {"LengthAboveMaximum", {0x04, 29}, {aErrNone, aErrPacket}, false, 0x04, {}},
    {"ByteAfterShortFrame", {0x04, 0x01, 0xAA, 0xBB}, {0, 0, 0, aErrPacket}, true, 0x04, {0xAA}},
    {"ByteAfterFullFrame", Joined(FullFrame(), {0x55}), Joined(Taken(30), {aErrOverrun}), true, 0x08, FullFrameData()},
    // A refused byte leaves the packet as it was, so a caller that skips it goes on assembling.
    {"RefusedBytesAreSkipped", {0x00, 0x04, 0xFF, 0x01, 0x33}, {aErrPacket, 0, aErrPacket, 0, 0}, true, 0x04, {0x33}},
};

class Assembly : public testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, TakesEachWireByteInItsPlace) {
  const AssemblyCase& c = GetParam();
  OwnedPacket packet(aPacket_Create());
  ASSERT_TRUE(packet);
  for (size_t i = 0; i < c.bytes.size(); ++i)
    EXPECT_EQ(aPacket_AddByte(packet.get(), c.bytes[i]), c.results[i]) << "byte " << i;
  EXPECT_EQ(aPacket_IsComplete(packet.get()), c.complete);
  EXPECT_EQ(packet->address, c.address);
  if (c.complete) {
    EXPECT_EQ(PacketData(packet.get()), c.data);
  }
  // This holds for every case, complete or not: a refused length such as 29 must never end up as
  // the data size.
  EXPECT_LE(packet->dataSize, aPACKET_MAX_DATA);
}

// Each instance is named after its case, so case names must stay unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Frames, Assembly, testing::ValuesIn(kAssemblyCases),
                         [](const auto& param) { return param.param.name; });

// A reader that keeps feeding a finished packet (never resetting it) must not wrap the fill
// count back into the header fields or touch anything outside the record's data.
TEST(PacketAssembly, EndlessBytesAfterACompleteFrameChangeNothing) {
  // Uses a full frame and a one-byte frame, so completion both at the maximum and below it is
  // checked.
  for (const std::vector<uint8_t>& frame : {FullFrame(), std::vector<uint8_t>{0x04, 0x01, 0x7E}}) {
    OwnedPacket packet(aPacket_Create());
    for (uint8_t byte : frame) ASSERT_EQ(aPacket_AddByte(packet.get(), byte), aErrNone);
    aPacket before;
    // Byte copy of the whole record, so the memcmp below catches a change to any byte of it.
    std::memcpy(&before, packet.get(), sizeof before);
    // The cast wraps i into 0 to 255, so every byte value is offered several times. Each must be
    // refused, with any code other than aErrNone.
    for (int i = 0; i < 1000; ++i) EXPECT_NE(aPacket_AddByte(packet.get(), static_cast<uint8_t>(i)), aErrNone);
    EXPECT_EQ(std::memcmp(&before, packet.get(), sizeof before), 0);
    EXPECT_TRUE(aPacket_IsComplete(packet.get()));
  }
}

// Data bytes taken at once land as byte by byte would, all or none: never before the length,
// never past the frame's end.
TEST(PacketAssembly, DataBytesAtOnceTakeAllOrNone) {
  OwnedPacket packet(aPacket_Create());
  const uint8_t data[] = {0x11, 0x22, 0x33};
  ASSERT_EQ(aPacket_AddByte(packet.get(), 0x04), aErrNone);
  // Only the address is in, so there is no length yet and DataBytesLacking reports 0.
  EXPECT_EQ(aPacket_AddDataBytes(packet.get(), data, 1), aErrPacket);  // no length yet
  EXPECT_EQ(aPacket_DataBytesLacking(packet.get()), 0u);
  ASSERT_EQ(aPacket_AddByte(packet.get(), 0x03), aErrNone);
  ASSERT_EQ(aPacket_AddByte(packet.get(), 0x11), aErrNone);
  EXPECT_EQ(aPacket_DataBytesLacking(packet.get()), 2u);
  // Two bytes are lacking but three are offered. The call takes none of them, so the frame stays
  // incomplete, holding only 0x11.
  EXPECT_EQ(aPacket_AddDataBytes(packet.get(), data + 1, 3), aErrOverrun);
  EXPECT_FALSE(aPacket_IsComplete(packet.get()));
  // Offering zero bytes succeeds and changes nothing. The next two bytes then complete the frame
  // as 0x11 0x22 0x33.
  EXPECT_EQ(aPacket_AddDataBytes(packet.get(), data + 1, 0), aErrNone);
  EXPECT_EQ(aPacket_AddDataBytes(packet.get(), data + 1, 2), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(packet.get()));
  EXPECT_EQ(aPacket_DataBytesLacking(packet.get()), 0u);
  EXPECT_EQ(PacketData(packet.get()), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  EXPECT_EQ(aPacket_AddDataBytes(packet.get(), data, 1), aErrOverrun);
  EXPECT_EQ(aPacket_AddDataBytes(nullptr, data, 1), aErrParam);
}

TEST(PacketAssembly, ResetStartsANewFrame) {
  OwnedPacket packet = MakePacket(0x04, {0x01, 0x02, 0x03});
  ASSERT_EQ(aPacket_Reset(packet.get()), aErrNone);
  EXPECT_FALSE(aPacket_IsComplete(packet.get()));
  for (uint8_t byte : {uint8_t{0x0A}, uint8_t{0x01}, uint8_t{0x09}})
    ASSERT_EQ(aPacket_AddByte(packet.get(), byte), aErrNone);
  EXPECT_EQ(packet->address, 0x0A);
  EXPECT_EQ(PacketData(packet.get()), std::vector<uint8_t>{0x09});
  // The first frame left 0x02 in data[1]; the new one-byte frame writes only data[0].
  EXPECT_EQ(packet->data[1], 0) << "reset clears the old data";
}

TEST(PacketCreation, CreateWithDataRefusesMissingOrOversizedData) {
  // One byte longer than the maximum, so the size-29 call below reads a real array and can fail
  // only because of its size.
  const uint8_t bytes[aPACKET_MAX_DATA + 1] = {};
  // Null data is refused even when the size is 0.
  EXPECT_EQ(aPacket_CreateWithData(0x06, 0, nullptr), nullptr);
  EXPECT_EQ(aPacket_CreateWithData(0x06, 29, bytes), nullptr);
  for (uint8_t size : {uint8_t{0}, uint8_t{1}, uint8_t{28}}) {
    OwnedPacket packet(aPacket_CreateWithData(0x06, size, bytes));
    ASSERT_TRUE(packet) << int(size);
    EXPECT_TRUE(aPacket_IsComplete(packet.get())) << int(size);
    // fillCount includes the address and length bytes, so 28 data bytes give 30.
    EXPECT_EQ(packet->fillCount, size + 2);
  }
}

// A caller's own record (one of an array) is filled as a created packet is, whatever it held
// before; a refused fill leaves it as it was.
TEST(PacketCreation, FillMakesACallersRecordACompletePacket) {
  const uint8_t bytes[aPACKET_MAX_DATA + 1] = {0x5F, 0x01, 0x02};
  aPacket record;
  // Fills the record with a garbage pattern, so any field that Fill leaves unset would show.
  std::memset(&record, 0xCC, sizeof record);
  ASSERT_EQ(aPacket_Fill(&record, 0x06, 3, bytes), aErrNone);
  EXPECT_TRUE(aPacket_IsComplete(&record));
  EXPECT_EQ(record.address, 0x06);
  EXPECT_EQ(PacketData(&record), (std::vector<uint8_t>{0x5F, 0x01, 0x02}));
  EXPECT_EQ(record.data[3], 0) << "the rest of the data is cleared";
  // Snapshot taken after a good fill, so the final memcmp proves the three refused fills wrote
  // nothing.
  const aPacket before = record;
  EXPECT_EQ(aPacket_Fill(&record, 0x08, aPACKET_MAX_DATA + 1, bytes), aErrParam);
  EXPECT_EQ(aPacket_Fill(&record, 0x08, 1, nullptr), aErrParam);
  EXPECT_EQ(aPacket_Fill(nullptr, 0x08, 1, bytes), aErrParam);
  EXPECT_EQ(std::memcmp(&before, &record, sizeof record), 0);
}

TEST(PacketCreation, CopyIsIndependentAndComplete) {
  OwnedPacket original(aPacket_Create());
  for (uint8_t byte : {uint8_t{0x04}, uint8_t{0x03}, uint8_t{0x01}})
    aPacket_AddByte(original.get(), byte);  // two bytes short
  // The original is two data bytes short. The copy still comes out complete, with the two missing
  // bytes as 0x00.
  OwnedPacket copy(aPacket_Copy(original.get()));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy.get(), original.get());
  EXPECT_EQ(copy->address, 0x04);
  EXPECT_EQ(PacketData(copy.get()), (std::vector<uint8_t>{0x01, 0x00, 0x00}));
  EXPECT_TRUE(aPacket_IsComplete(copy.get()));
}

TEST(PacketAccessors, CommandOptionAndIndexAreMaskedAndNeedTheirBytes) {
  struct Case {
    std::vector<uint8_t> data;
    aErr cmd, option, index;
  };
  // Each accessor needs its own byte: cmd the first, option the second, index the third. Without
  // that byte it returns aErrPacket. Option and index are masked, so 0xC8 reads as 0x08 and 0xE5
  // as 0x05.
  const Case cases[] = {
      {{}, aErrPacket, aErrPacket, aErrPacket},
      {{0x03}, aErrNone, aErrPacket, aErrPacket},
      {{0x03, 0xC8}, aErrNone, aErrNone, aErrPacket},
      {{0x03, 0xC8, 0xE5}, aErrNone, aErrNone, aErrNone},
  };
  for (const Case& c : cases) {
    OwnedPacket packet = MakePacket(0x02, c.data);
    ASSERT_TRUE(packet);
    uint8_t cmd = 0, option = 0, index = 0;
    EXPECT_EQ(aPacket_GetCmd(packet.get(), &cmd), c.cmd);
    EXPECT_EQ(aPacket_GetOption(packet.get(), &option), c.option);
    EXPECT_EQ(aPacket_GetIndex(packet.get(), &index), c.index);
    if (c.index == aErrNone) {
      EXPECT_EQ(cmd, 0x03);
      EXPECT_EQ(option, 0x08);
      EXPECT_EQ(index, 0x05);
    }
    // With empty data a missing byte would give aErrPacket, yet a null output pointer gives
    // aErrParam, so the argument is checked first.
    EXPECT_EQ(aPacket_GetCmd(packet.get(), nullptr), aErrParam);
  }
}

TEST(PacketBytes, WritesTheWireFrameOnlyWhenItFits) {
  OwnedPacket packet = MakePacket(0x04, {0x11, 0x22, 0x33});
  std::vector<uint8_t> buffer(8, 0xEE);
  size_t written = 99;
  // The frame needs 5 bytes (2 header plus 3 data), so a 4-byte room is refused and the 0xEE fill
  // stays untouched.
  EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer.data(), 4, &written), aErrOverrun);
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer.data(), 5, &written), aErrNone);
  EXPECT_EQ(written, 5u);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{0x04, 0x03, 0x11, 0x22, 0x33, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(aPacket_GetBytes(packet.get(), buffer.data(), 5, nullptr), aErrNone);
  EXPECT_EQ(aPacket_GetBytes(packet.get(), nullptr, 5, &written), aErrParam);
}

// A heartbeat is exactly two data bytes whose first is 0; nothing else is taken for one.
TEST(PacketHeartbeat, OnlyTwoBytesBeginningWithZeroAreAHeartbeat) {
  struct Case {
    std::vector<uint8_t> data;
    bool heartbeat;
  };
  const std::vector<Case> cases = {
      {{0x00, 0x01}, true},        {{0x00, 0xFF}, true},  {{0x00}, false},
      {{0x00, 0x01, 0x02}, false}, {{0x01, 0x00}, false}, {{}, false},
  };
  for (const Case& c : cases) {
    // An empty vector's data() may be null, which CreateWithData refuses, so the empty case passes
    // a non-null pointer with size 0.
    const uint8_t* bytes = c.data.empty() ? reinterpret_cast<const uint8_t*>("") : c.data.data();
    OwnedPacket packet(aPacket_CreateWithData(0x06, static_cast<uint8_t>(c.data.size()), bytes));
    ASSERT_TRUE(packet);
    EXPECT_EQ(aPacket_IsHeartbeat(packet.get()), c.heartbeat) << testing::PrintToString(c.data);
  }
  EXPECT_FALSE(aPacket_IsHeartbeat(nullptr));
}

TEST(PacketValidity, RecordsWithoutTheCheckWordAreRefused) {
  aPacket stale{};  // check word 0
  uint8_t out = 0, buffer[32];
  const aPacket* refused[] = {nullptr, &stale};
  // Null and a record without the check word are treated alike, but GetCmd answers aErrPacket
  // while GetBytes answers aErrParam.
  for (const aPacket* packet : refused) {
    EXPECT_EQ(aPacket_Copy(packet), nullptr);
    EXPECT_EQ(aPacket_GetCmd(packet, &out), aErrPacket);
    EXPECT_EQ(aPacket_GetBytes(packet, buffer, sizeof buffer, nullptr), aErrParam);
    EXPECT_FALSE(aPacket_IsComplete(packet));
  }
  EXPECT_EQ(aPacket_AddByte(&stale, 0x04), aErrParam);
  EXPECT_EQ(aPacket_Reset(&stale), aErrParam);
  EXPECT_EQ(aPacket_AddByte(nullptr, 0x04), aErrParam);
}

TEST(PacketValidity, DestroyClearsTheHandle) {
  aPacket* packet = aPacket_Create();
  ASSERT_TRUE(aVALIDPACKET(packet));
  // Destroy takes the handle's address and nulls it, so destroying it a second time gives
  // aErrParam.
  EXPECT_EQ(aPacket_Destroy(&packet), aErrNone);
  EXPECT_EQ(packet, nullptr);
  EXPECT_EQ(aPacket_Destroy(&packet), aErrParam);
  EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

}  // namespace
