/*
 * Covers the plain and the framed serial streams on a pseudo-terminal: how they refuse bad
 * arguments, how they put the line into raw mode at a chosen speed and restore it on destroy, and
 * how they read, wait and write. In the framed form, each packet travels as a COBS-encoded block
 * with a trailing CRC-8 and a 0x00 terminator. The framed tests build frames by hand, feed them in
 * chunks of different sizes, and check that only packets with a good CRC arrive. Bad frames are
 * reported as aErrPacket.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/aTransports.h"
#include "common/crc8.h"
#include "support/descriptor_zero.h"
#include "support/pty.h"
#include "support/stream_io.h"
#include "support/temp_folder.h"

namespace {

using qftest::FreedDescriptorZero;
using qftest::ReadFromStream;
using qftest::StreamHandle;
using qftest::StreamReading;
using qftest::TempFolder;
using qftest::TestPty;
using qftest::WriteWholeFile;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Maker = aErr (*)(const char*, int32_t, int, int, int, aStream**);

// Both makers take the same arguments, so most tests run every case through each of them.
const Maker kMakers[] = {aStream_CreateSerial, aStream_CreateSerial_Packetized};

// A line left in cooked mode at 9600 baud, so that every change the stream makes shows.
termios CookedSettings(const TestPty& pty) {
  // Starts from the pty's current settings, then turns on canonical input, echo and output
  // processing at 9600 baud, all of which raw mode must undo.
  termios cooked = pty.settings();
  cooked.c_lflag |= ICANON | ECHO;
  cooked.c_oflag |= OPOST;
  cfsetispeed(&cooked, B9600);
  cfsetospeed(&cooked, B9600);
  return cooked;
}

// Compares only the four flag words, the output speed and VMIN, the fields the stream sets and
// must later restore.
void ExpectSameLineSettings(const termios& actual, const termios& expected) {
  EXPECT_EQ(actual.c_iflag, expected.c_iflag);
  EXPECT_EQ(actual.c_oflag, expected.c_oflag);
  EXPECT_EQ(actual.c_lflag, expected.c_lflag);
  EXPECT_EQ(actual.c_cflag, expected.c_cflag);
  EXPECT_EQ(cfgetospeed(&actual), cfgetospeed(&expected));
  EXPECT_EQ(actual.c_cc[VMIN], expected.c_cc[VMIN]);
}

TEST(SerialStream, RefusesBadArgumentsBeforeTouchingThePort) {
  TestPty pty;
  const termios before = pty.settings();
  TempFolder folder;
  const std::string notATerminal = folder.join("plain-file");
  WriteWholeFile(notATerminal, "x");
  const std::string port = pty.slavePath();
  const std::string tooLong(5000, 'a');
  struct Case {
    const char* what;
    const char* path;
    int32_t baudIndex;
    int dataSelector;
    int stopSelector;
    aErr expected;
  };
  const Case cases[] = {
      {"missing device", "/dev/qf-no-such-port", 6, 0, 0, aErrNotFound},
      {"not a terminal", notATerminal.c_str(), 6, 0, 0, aErrIO},
      {"no path", nullptr, 6, 0, 0, aErrResource},
      {"path too long", tooLong.c_str(), 6, 0, 0, aErrResource},
      {"stop selector 2", port.c_str(), 6, 0, 2, aErrResource},
      {"data selector 2", port.c_str(), 6, 2, 0, aErrResource},
      {"negative selector", port.c_str(), 6, -1, 0, aErrResource},
      {"baud index past the table", port.c_str(), 8, 0, 0, aErrResource},
      {"negative baud index", port.c_str(), -1, 0, 0, aErrResource},
  };
  for (Maker make : kMakers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // The out-pointer starts as a non-null value, so the check below shows whether the maker
      // cleared it.
      aStream* stream = reinterpret_cast<aStream*>(1);
      EXPECT_EQ(make(c.path, c.baudIndex, 0, c.dataSelector, c.stopSelector, &stream), c.expected);
      // The cleared out-pointer is checked only for the not-found and I/O failures.
      if (c.expected != aErrResource) {
        EXPECT_EQ(stream, nullptr);
      }
    }
    // A null out-pointer is refused even when the port and every other argument are good.
    EXPECT_EQ(make(port.c_str(), 6, 0, 0, 0, nullptr), aErrResource);
  }
  // After every refusal the line's settings are as they were, so the arguments are checked before
  // the port is configured.
  ExpectSameLineSettings(pty.settings(), before);  // never hung up with speed 0
}

TEST(SerialStream, SetsRawModeAtTheSpeedAndPutsTheLineBackWhenDeleted) {
  struct Case {
    int32_t baudIndex;
    speed_t speed;
    int parity;
    int stopSelector;
  };
  // A pseudo-terminal always keeps 8 data bits without parity; what it does keep is checked.
  const Case cases[] = {{0, B2400, 0, 0}, {2, B9600, 1, 1}, {6, B115200, 0, 1}, {7, B230400, 1, 0}};
  for (Maker make : kMakers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.baudIndex);
      TestPty pty;
      const termios cooked = CookedSettings(pty);
      pty.setSettings(cooked);
      aStream* stream = nullptr;
      ASSERT_EQ(make(pty.slavePath().c_str(), c.baudIndex, c.parity, 0, c.stopSelector, &stream), aErrNone);
      const termios raw = pty.settings();
      EXPECT_EQ(cfgetospeed(&raw), c.speed);
      EXPECT_EQ(cfgetispeed(&raw), c.speed);
      EXPECT_EQ(raw.c_lflag, 0u);
      EXPECT_EQ(raw.c_oflag, 0u);
      // IGNBRK is always set, and IGNPAR only when parity is nonzero.
      EXPECT_EQ(raw.c_iflag, static_cast<tcflag_t>(IGNBRK | (c.parity ? IGNPAR : 0)));
      EXPECT_EQ(raw.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
      // Two stop bits (CSTOPB) are set exactly when the stop selector is 1.
      EXPECT_EQ((raw.c_cflag & CSTOPB) != 0, c.stopSelector == 1);
      // With VMIN and VTIME both 0, a read returns at once with whatever is already there, which
      // the get test further down relies on.
      EXPECT_EQ(raw.c_cc[VMIN], 0);
      EXPECT_EQ(raw.c_cc[VTIME], 0);
      // Destroying the stream must bring back the cooked settings that were in place before it was
      // made.
      EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
      ExpectSameLineSettings(pty.settings(), cooked);
    }
  }
}

TEST(SerialStream, APortOnDescriptorZeroIsPutBackAndClosed) {
  TestPty pty;
  const termios cooked = CookedSettings(pty);
  pty.setSettings(cooked);
  FreedDescriptorZero freed;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, &stream), aErrNone);
  // Descriptor zero is open once the port is created, so the port sits on descriptor 0.
  ASSERT_TRUE(FreedDescriptorZero::IsOpen());
  EXPECT_EQ(pty.settings().c_lflag, 0u);
  // Even on descriptor 0, destroy puts the settings back and closes the port.
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  ExpectSameLineSettings(pty.settings(), cooked);
  EXPECT_FALSE(FreedDescriptorZero::IsOpen());
}

TEST(SerialStream, CarriesEveryByteValueBothWays) {
  TestPty pty;
  StreamHandle handle;
  ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, &handle.stream), aErrNone);
  Bytes all;
  for (int value = 0; value < 256; ++value) all.push_back(static_cast<uint8_t>(value));

  ASSERT_TRUE(pty.send(all));
  const StreamReading reading = ReadFromStream(handle.stream, all.size(), 2000);
  EXPECT_EQ(reading.bytes, all);

  EXPECT_EQ(aStream_Write(handle.stream, reinterpret_cast<const char*>(all.data()), all.size()), aErrNone);
  // A second short write must arrive after the 256 bytes, in order.
  EXPECT_EQ(aStream_Write(handle.stream, "!", 1), aErrNone);
  Bytes expected = all;
  expected.push_back('!');
  EXPECT_EQ(pty.receive(expected.size(), 2000), expected);
}

// A port whose other side stops taking bytes fills up: the write gives up once nothing has moved
// for its stall limit (1 s and the line time of a little), instead of waiting for ever.
TEST(SerialStream, AWriteToAPortThatStoppedTakingBytesFailsInBoundedTime) {
  TestPty pty;  // its master side is never read
  StreamHandle handle;
  // Index 7 is 230400 baud, so the line time of a little data adds almost nothing to the
  // one-second stall limit.
  ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), 7, 0, 0, 0, &handle.stream), aErrNone);
  const Bytes much(1 << 20, 0x55);  // far more than the terminal holds
  const auto start = Clock::now();
  // The write gives up with aErrTimeout and does not report a partial success.
  EXPECT_EQ(aStream_Write(handle.stream, reinterpret_cast<const char*>(much.data()), much.size()), aErrTimeout);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(SerialStream, GetAnswersAtOnceAndTheWaitSleeps) {
  TestPty pty;
  StreamHandle handle;
  ASSERT_EQ(aStream_CreateSerial(pty.slavePath().c_str(), 6, 0, 0, 0, &handle.stream), aErrNone);
  char byte = 0;
  auto start = Clock::now();
  EXPECT_EQ(aStream_Read(handle.stream, &byte, 1), aErrNotReady);
  // A read that waited would wait for input that never comes; room for a loaded machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  start = Clock::now();
  EXPECT_EQ(aStream_WaitReadable(handle.stream, 100), aErrTimeout);
  // The 100 ms wait must not end early; it may fall at most 5 ms short.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95));
  // A reader waiting 20 ms at a time for 300 ms wakes about 15 times, it does not spin.
  const StreamReading idle = ReadFromStream(handle.stream, 1, 300, 20);
  EXPECT_EQ(idle.stop, aErrTimeout);
  // 300 ms in 20 ms waits is 15 wakes; a limit of 20 leaves room for timer slop but not for
  // spinning.
  EXPECT_LE(idle.waits, 20);

  ASSERT_TRUE(pty.send({0x42}));
  EXPECT_EQ(aStream_WaitReadable(handle.stream, 1000), aErrNone);
  EXPECT_EQ(aStream_Read(handle.stream, &byte, 1), aErrNone);
  EXPECT_EQ(byte, 0x42);
}

TEST(SerialStream, AHungUpLineIsReportedNotSpunOn) {
  for (Maker make : kMakers) {
    TestPty pty;
    StreamHandle handle;
    ASSERT_EQ(make(pty.slavePath().c_str(), 6, 0, 0, 0, &handle.stream), aErrNone);
    pty.hangUp();
    // The read is allowed up to 2000 ms, yet a hang-up must stop it with aErrIO within two waits.
    const StreamReading reading = ReadFromStream(handle.stream, 1, 2000);
    EXPECT_EQ(reading.stop, aErrIO);
    EXPECT_LE(reading.waits, 2);
  }
}

// A frame as the module sends it, for a packet whose bytes and CRC hold no zero: one COBS block.
Bytes FrameOf(const Bytes& wire) {
  // The COBS code byte counts itself, the wire bytes and the CRC: 4 wire bytes give 0x06, and the
  // 30-byte packet below gives 32.
  Bytes frame = {static_cast<uint8_t>(wire.size() + 2)};
  frame.insert(frame.end(), wire.begin(), wire.end());
  frame.push_back(crc8_create(wire.data(), wire.size()));
  // A single block is valid only when no byte in it is zero; the terminator goes on after this
  // check.
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 0);
  frame.push_back(0x00);
  return frame;
}

TEST(FramedSerialStream, DeliversPacketsWhetherFramesComeByteByByteOrInBursts) {
  // The second byte counts the bytes after it (28 here, 2 in the first packet, 0 in the last), so
  // 30 bytes with no zero go into one block.
  Bytes full = {0x08, 28};
  for (uint8_t i = 1; i <= 28; ++i) full.push_back(i);
  // The first frame again with its CRC changed from 0xF6, as written in the last test, to 0xF7, so
  // it is the only frame rejected.
  const Bytes badCrc = {0x06, 0x04, 0x02, 0x11, 0x22, 0xF7, 0x00};
  // Leading zeros, like the pair later in the line, are empty frames; they give no bytes and are
  // not counted as bad frames.
  Bytes line = {0x00, 0x00};
  for (const Bytes& part : {FrameOf({0x04, 0x02, 0x11, 0x22}), badCrc, FrameOf(full), Bytes{0x00, 0x00},
                            Bytes{0x02, 0xAD, 0x02, 0x67, 0x00}}) {
    line.insert(line.end(), part.begin(), part.end());
  }
  // Only the three good packets, in order; nothing of the bad frame is delivered.
  const Bytes expected = [&] {
    Bytes packets = {0x04, 0x02, 0x11, 0x22};
    packets.insert(packets.end(), full.begin(), full.end());
    packets.insert(packets.end(), {0xAD, 0x00});
    return packets;
  }();
  // One byte at a time, 7-byte bursts that split frames and codes in odd places, and the whole
  // line at once.
  for (size_t chunk : {size_t{1}, size_t{7}, line.size()}) {
    SCOPED_TRACE(chunk);
    TestPty pty;
    StreamHandle handle;
    ASSERT_EQ(aStream_CreateSerial_Packetized(pty.slavePath().c_str(), 6, 0, 0, 0, &handle.stream), aErrNone);
    Bytes received;
    int badFrames = 0;
    for (size_t at = 0; at < line.size(); at += chunk) {
      const auto end = line.begin() + static_cast<long>(std::min(at + chunk, line.size()));
      ASSERT_TRUE(pty.send(Bytes(line.begin() + static_cast<long>(at), end)));
      // Take what has come so far, the way the link's reader does, before more is sent.
      for (;;) {
        // Each bad frame stops the read with aErrPacket, so the loop reads again to collect what
        // follows it in the same chunk.
        const StreamReading reading = ReadFromStream(handle.stream, expected.size(), 10, 5);
        received.insert(received.end(), reading.bytes.begin(), reading.bytes.end());
        if (reading.stop != aErrPacket) break;
        ++badFrames;
      }
    }
    EXPECT_EQ(received, expected);
    // Exactly one bad frame is reported, however the line was cut into chunks.
    EXPECT_EQ(badFrames, 1);
  }
}

TEST(FramedSerialStream, WritesEachPacketAsOneFrame) {
  TestPty pty;
  StreamHandle handle;
  ASSERT_EQ(aStream_CreateSerial_Packetized(pty.slavePath().c_str(), 6, 0, 0, 0, &handle.stream), aErrNone);
  // The six bytes are two packets, 04 02 11 22 and AD 00, since each second byte counts what
  // follows; the write must emit one frame for each.
  const Bytes packets = {0x04, 0x02, 0x11, 0x22, 0xAD, 0x00};
  EXPECT_EQ(aStream_Write(handle.stream, reinterpret_cast<const char*>(packets.data()), packets.size()), aErrNone);
  // The same frames the reading test takes in, so the writer and the reader agree on the code
  // bytes, the CRC and the terminators.
  const Bytes frames = {0x06, 0x04, 0x02, 0x11, 0x22, 0xF6, 0x00, 0x02, 0xAD, 0x02, 0x67, 0x00};
  EXPECT_EQ(pty.receive(frames.size(), 2000), frames);
}

}  // namespace
