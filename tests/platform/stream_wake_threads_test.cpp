// A reader's wait for input that another thread ends (a link's stop), on each transport whose
// wait can be woken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/aStreamsocket.h"
#include "common/aTransports.h"
#include "support/eventually.h"
#include "support/loopback_tcp.h"
#include "support/pty.h"
#include "support/stream_io.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Far longer than any test here may last: a wait that ends did so because it was woken.
constexpr uint32_t kLongWaitMs = 60000;
constexpr auto kWokenWithin = seconds(10);

std::future<aErr> WaitOnAThread(aStream* stream, std::atomic<bool>* waiting) {
  return std::async(std::launch::async, [stream, waiting] {
    *waiting = true;
    return aStream_WaitReadableUnlessWoken(stream, kLongWaitMs);
  });
}

// A wake given before the wait ends it at once; one given while it waits ends it; either is
// taken by the wait it ended, so the next wait sleeps again until its time is up.
void ExpectWakesEndWaits(aStream* stream) {
  ASSERT_EQ(aStream_Wake(stream), aErrNone);
  std::atomic<bool> waiting{false};
  std::future<aErr> early = WaitOnAThread(stream, &waiting);
  ASSERT_EQ(early.wait_for(kWokenWithin), std::future_status::ready) << "a wake given before the wait was lost";
  EXPECT_EQ(early.get(), aErrNone);
  EXPECT_EQ(aStream_WaitReadableUnlessWoken(stream, 50), aErrTimeout) << "the wake was not taken";

  waiting = false;
  std::future<aErr> during = WaitOnAThread(stream, &waiting);
  ASSERT_TRUE(qftest::Eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(milliseconds(20));  // most likely asleep in the wait by now
  ASSERT_EQ(aStream_Wake(stream), aErrNone);
  ASSERT_EQ(during.wait_for(kWokenWithin), std::future_status::ready) << "the wake did not end the wait";
  EXPECT_EQ(during.get(), aErrNone);
  EXPECT_EQ(aStream_WaitReadableUnlessWoken(stream, 50), aErrTimeout) << "the wake was not taken";
}

// A TCP stream connected to a peer on loopback.
class TcpStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aStream_CreateSocket(qftest::LoopbackListener::address(), listener_.port(), &handle_.stream), aErrNone);
    peer_ = listener_.accept();
    ASSERT_TRUE(peer_.valid());
  }
  qftest::LoopbackListener listener_;
  qftest::StreamHandle handle_;
  qftest::RawPeer peer_;
};

TEST_F(TcpStream, AWakeEndsTheWait) { ExpectWakesEndWaits(handle_.stream); }

TEST(SerialStream, AWakeEndsTheWaitPlainOrFramed) {
  const std::function<aErr(const char*, aStream**)> makers[] = {
      [](const char* path, aStream** stream) { return aStream_CreateSerial(path, 6, 0, 0, 0, stream); },
      [](const char* path, aStream** stream) { return aStream_CreateSerial_Packetized(path, 6, 0, 0, 0, stream); },
  };
  for (const auto& make : makers) {
    qftest::TestPty pty;
    qftest::StreamHandle handle;
    ASSERT_EQ(make(pty.slavePath().c_str(), &handle.stream), aErrNone);
    ExpectWakesEndWaits(handle.stream);
  }
}

// Input still wakes the wait as before.
TEST_F(TcpStream, InputStillEndsTheWait) {
  std::atomic<bool> waiting{false};
  std::future<aErr> wait = WaitOnAThread(handle_.stream, &waiting);
  ASSERT_TRUE(qftest::Eventually([&] { return waiting.load(); }));
  peer_.send({0x42});
  ASSERT_EQ(wait.wait_for(kWokenWithin), std::future_status::ready);
  EXPECT_EQ(wait.get(), aErrNone);
  char byte = 0;
  EXPECT_EQ(aStream_Read(handle_.stream, &byte, 1), aErrNone);
  EXPECT_EQ(byte, 0x42);
}

}  // namespace
