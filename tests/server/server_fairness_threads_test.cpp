// What one client or the module does never costs another client its answers: floods, bursts of
// packets nobody awaits, late answers, and a module that goes away and comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/module/simModule.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/served_module_fixture.h"
#include "support/zmq_wire_client.h"

// The servers hold loopback discovery slots, which are fixed ports.
QF_RUN_PROGRAM_IN_PRIVATE_NETWORK()

namespace {

using namespace std::chrono_literals;
using namespace qftest::served_terms;

constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kEcho = 0x10;
constexpr uint8_t kLinkEcho = 0x17;  // the protocol's echo request, answered with its own bytes
constexpr uint8_t kBurst = 0x11;     // answered after data[1] * 100 packets nobody asked for
constexpr uint8_t kJunk = 0x33;      // a command nobody sends
constexpr uint8_t kNumbered = 0x20;  // an entity get: the k-th answered with k; the first after kLateMs
constexpr uint8_t kDoubled = 0x21;   // an entity get: the k-th answered with k, twice
constexpr uint8_t kSlow = 0x12;      // echoed after kSlowMs
constexpr int kSlowMs = 50;
constexpr int kLateMs = 2300;
constexpr int kClientWaitMs = 1000;  // a client's own wait for a reply

const Bytes kNumberedGet = {kNumbered, 0x41, 0x20};
Bytes NumberedReply(uint8_t k) { return {kNumbered, 0x01, 0x00, k}; }

class ServerFairness : public qftest::ServedModuleFixture {
 protected:
  ServerFairness() : ServedModuleFixture(kAddress) {}

  void AddHandlers(qfsim::SimModule& module) override {
    module.setHandler(kEcho, qftest::EchoHandler());
    module.setHandler(kLinkEcho, qftest::EchoHandler());
    module.setHandler(kStream, [](SimContext& c, const SimPacket& p) {
      if (p.data.size() == 7) c.reply({c.state().address, {kStream, uint8_t((p.data[1] & 0x3F) | 0xC0), 0x00}});
    });
    module.setHandler(kBurst, [](SimContext& c, const SimPacket& p) {
      for (int n = 0; n < (p.data.size() > 1 ? p.data[1] : 0) * 100; ++n)
        c.reply({c.state().address, {kJunk, uint8_t(n), uint8_t(n >> 8)}});
      c.reply({c.state().address, p.data});
    });
    module.setHandler(kSlow, [](SimContext& c, const SimPacket& p) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs));
      c.reply({c.state().address, p.data});
    });
    module.setHandler(kDoubled, [this](SimContext& c, const SimPacket&) {
      const uint8_t k = ++doubledGets_;
      c.reply({c.state().address, {kDoubled, 0x01, 0x00, k}});
      c.reply({c.state().address, {kDoubled, 0x01, 0x00, k}});
    });
    // A module busy with its first get for a while, as one whose operation takes long: it answers
    // that get late, and every request behind it after it.
    module.setHandler(kNumbered, [this](SimContext& c, const SimPacket&) {
      const uint8_t k = ++gets_;
      if (k == 1) {
        busy_ = true;  // the module's record waits for the handler: the test waits for this
        std::this_thread::sleep_for(std::chrono::milliseconds(kLateMs));
      }
      c.reply({c.state().address, NumberedReply(k)});
    });
  }

  std::atomic<uint8_t> gets_{0};
  std::atomic<uint8_t> doubledGets_{0};
  std::atomic<bool> busy_{false};
};

// Connections that send requests as fast as they can, each on a thread of its own, until the
// flood goes (or 20 s pass). The sockets are made here and each used by its thread alone.
class Flood {
 public:
  Flood(uint16_t port, int connections) {
    for (int f = 0; f < connections; ++f) clients_.push_back(std::make_unique<WireClient>(port));
    for (int f = 0; f < connections; ++f)
      threads_.emplace_back([this, f] {
        WireClient& flooder = *clients_[size_t(f)];
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (int n = 0; !stop_ && std::chrono::steady_clock::now() < end; ++n) {
          flooder.send(kAddress, {kEcho, uint8_t(0x80 | f), uint8_t(n)});
          if (n % 50 == 49) flooder.receiveUntilQuiet(0);
        }
      });
  }
  ~Flood() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::vector<std::unique_ptr<WireClient>> clients_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

TEST_F(ServerFairness, AFloodFromManyConnectionsLeavesAnotherClientItsTurn) {
  auto honest = Client();
  const Flood flood(served->port(), 8);
  ASSERT_TRUE(served->module().waitUntil([](const SimRecord& r) { return r.packets.size() > 200; }, 5s));
  for (uint8_t n = 0; n < 50; ++n) {
    ASSERT_TRUE(honest->send(kAddress, {kEcho, 0x01, n}));
    EXPECT_EQ(honest->receive(kClientWaitMs), PacketFrame(kAddress, {kEcho, 0x01, n})) << "request " << int(n);
  }
}

// A client that keeps more requests waiting than the server queues for one client gets the
// server's error reply (aErrBusy, 5) at once for each one past the queue, never silence; another
// client beside it goes right after the request in flight, as before.
TEST_F(ServerFairness, RequestsPastAClientsQueueAreRefusedAtOnceAndAnotherClientKeepsItsTurn) {
  constexpr int kQueue = 1000;  // the requests of one client the server keeps waiting
  constexpr int kPast = 200;
  const Bytes slow = {kSlow, 0x01, 0x00};
  const Bytes refusal = PacketFrame(kAddress, {kSlow, 0x01, 0x80, 5});
  auto flooder = Client();
  auto honest = Client();
  for (int n = 0; n < kQueue + kPast; ++n) ASSERT_TRUE(flooder->send(kAddress, slow));
  // The module answers a slow request every 50 ms: far fewer than kPast go while the flood comes.
  int refused = 0;
  int answered = 0;
  std::vector<Bytes> others;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs);
  while (refused < kPast) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    const std::optional<Bytes> frame = flooder->receive(int(std::max<int64_t>(left.count(), 0)));
    if (!frame) break;
    if (*frame == refusal) ++refused;
    else if (*frame == PacketFrame(kAddress, slow)) ++answered;
    else others.push_back(*frame);
  }
  EXPECT_GE(refused, kPast / 2) << "requests past the queue went unanswered (" << answered << " answered)";
  EXPECT_TRUE(others.empty());
  for (uint8_t n = 0; n < 10; ++n) {
    ASSERT_TRUE(honest->send(kAddress, {kEcho, 0x04, n}));
    EXPECT_EQ(honest->receive(kClientWaitMs), PacketFrame(kAddress, {kEcho, 0x04, n})) << "request " << int(n);
  }
}

// Under ThreadSanitizer the server takes packets some hundred times slower than the module
// makes them: bursts every 20 ms would pile up seconds of backlog ahead of each answer, past the
// server's own wait for it, and the test would measure the sanitizer instead of the server.
#if defined(__SANITIZE_THREAD__)
constexpr auto kBurstEvery = 400ms;
#else
constexpr auto kBurstEvery = 20ms;
#endif

TEST_F(ServerFairness, BurstsOfPacketsNobodyAwaitsLoseNoReply) {
  auto client = Client();
  for (const uint8_t hundreds : {uint8_t{10}, uint8_t{30}, uint8_t{50}}) {
    SCOPED_TRACE(int(hundreds) * 100);
    Expect(*client, {kBurst, hundreds}, {kBurst, hundreds});
    Expect(*client, {kEcho, hundreds}, {kEcho, hundreds});
  }
  // Bursts of 3,000 that the module sends on its own while requests come and go.
  served->module().setTicker(kBurstEvery, [](SimContext& c) {
    for (int n = 0; n < 3000; ++n) c.reply({c.state().address, {kJunk, uint8_t(n), uint8_t(n >> 8)}});
  });
  for (uint8_t n = 0; n < 200; ++n) Expect(*client, {kEcho, 0x77, n}, {kEcho, 0x77, n});
  served->module().setTickInterval(0ms);
}

// The late answer to one client's get is never handed to the next client's get of the same
// kind: before the next request, the server's link steps back into line.
TEST_F(ServerFairness, ALateAnswerIsNeverTakenForTheNextClientsAnswer) {
  auto first = Client();
  auto second = Client();
  // A request to an address without a module, given up while another waits, makes the server
  // step back into line once: it learns that this module answers its echoes.
  ASSERT_TRUE(first->send(0x08, {kEcho, 0x00}));
  Expect(*second, {kEcho, 0x01}, {kEcho, 0x01});
  ASSERT_TRUE(first->send(kAddress, kNumberedGet));
  ASSERT_TRUE(qftest::Eventually([&] { return busy_.load(); }, 3s));
  ASSERT_TRUE(second->send(kAddress, kNumberedGet));
  const std::optional<Bytes> answer = second->receive(kLateMs + 3000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, PacketFrame(kAddress, NumberedReply(2))) << "the first get's answer went to the second client";
  EXPECT_TRUE(second->receiveUntilQuiet(300).empty());
  EXPECT_TRUE(first->receiveUntilQuiet(300).empty()) << "its server gave the get up";
  Expect(*first, {kEcho, 0x02}, {kEcho, 0x02});
}

// A module that sends every answer twice: the second copy is never taken for the next client's
// answer (it comes right behind the first, and is seen before the next request goes).
TEST_F(ServerFairness, AnAnswerSentTwiceIsNeverTakenForTheNextClientsAnswer) {
  std::vector<std::unique_ptr<WireClient>> clients;
  clients.push_back(Client());
  clients.push_back(Client());
  std::vector<uint8_t> values;
  const Bytes get = {kDoubled, 0x41, 0x20};
  for (int round = 0; round < 30; ++round) {
    for (auto& client : clients) {
      ASSERT_TRUE(client->send(kAddress, get));
      const std::optional<Bytes> reply = client->receive(kClientWaitMs);
      ASSERT_TRUE(reply.has_value()) << "round " << round;
      ASSERT_EQ(reply->size(), 6u);
      values.push_back(reply->back());
    }
  }
  for (auto& client : clients)
    for (const Bytes& late : client->receiveUntilQuiet(300)) values.push_back(late.back());
  std::vector<uint8_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a value reached two requests";
  EXPECT_EQ(values.size(), 60u);
}

// Clients that enabled streams and left owe the module disables, which this module never
// acknowledges: the server's own requests take their turn beside the clients', bounded in time.
TEST_F(ServerFairness, TheServersOwnRequestsTakeTheirTurnBesideTheClients) {
  served->module().setHandler(kStream, [](SimContext& c, const SimPacket& p) {
    if (p.data.size() == 7 && p.data[1] == 0x81) c.reply({c.state().address, {kStream, 0xC1, 0x00}});
  });
  constexpr uint8_t kStreams = 200;
  {
    std::vector<std::unique_ptr<WireClient>> leaving;
    for (uint8_t c = 0; c < 10; ++c) {
      leaving.push_back(Client());
      Expect(*leaving.back(), StreamEnable(kAddress, c), {kStream, 0xC1, 0x00});
    }
    auto many = Client();
    for (uint8_t n = 10; n < kStreams; ++n) Expect(*many, StreamEnable(kAddress, n), {kStream, 0xC1, 0x00});
  }
  ASSERT_TRUE(served->module().waitUntil(
      [](const SimRecord& r) {
        return std::any_of(r.packets.begin(), r.packets.end(),
                           [](const SimPacket& p) { return p.data.size() == 7 && p.data[1] == 0x82; });
      },
      5s))
      << "the server disables the streams nobody holds";
  auto honest = Client();
  for (uint8_t n = 0; n < 5; ++n) {
    ASSERT_TRUE(honest->send(kAddress, {kEcho, 0x03, n}));
    EXPECT_EQ(honest->receive(kClientWaitMs), PacketFrame(kAddress, {kEcho, 0x03, n})) << "request " << int(n);
  }
}

TEST_F(ServerFairness, RequestsWhileTheModuleIsAwayAreRefusedAtOnceAndServedWhenItIsBack) {
  auto client = Client();
  Expect(*client, StreamEnable(kAddress, 0x30), {kStream, 0xC1, 0x00});
  const uint16_t port = served->module().port();
  served->module().stop();
  // Entity requests are refused in the module's own form, with aErrConnection (25).
  ASSERT_TRUE(qftest::Eventually(
      [&] {
        client->send(kAddress, {kEcho, 0x41, 0x02});
        const std::optional<Bytes> reply = client->receive(kClientWaitMs);
        return reply == PacketFrame(kAddress, {kEcho, 0x41, 0x82, 25});
      },
      5s));
  qfsim::SimModuleOptions options = qftest::SimModuleWith(kAddress);
  options.port = port;
  qfsim::SimModule back(options);
  AddHandlers(back);
  std::string why;
  ASSERT_TRUE(back.start(&why)) << why;
  EXPECT_TRUE(back.waitUntil(
      [](const SimRecord& r) { return qftest::TimesReceived(r, kAddress, StreamEnable(kAddress, 0x30)) == 1; }, 10s))
      << "the stream the client holds is enabled again";
  ASSERT_TRUE(qftest::Eventually(
      [&] {
        client->send(kAddress, {kEcho, 0x42});
        for (const Bytes& frame : client->receiveUntilQuiet(300))
          if (frame == PacketFrame(kAddress, {kEcho, 0x42})) return true;
        return false;
      },
      10s));
  back.stop();
}

// The server tries again and again to make its device link while the module is away; the
// owner's destroy still ends link and server (a try under way finishes first).
TEST_F(ServerFairness, AServerWhoseModuleIsAwayEndsWithItsDeviceLink) {
  auto client = Client();
  served->module().stop();
  ASSERT_TRUE(qftest::Eventually(
      [&] {
        client->send(kAddress, {kEcho, 0x41, 0x02});
        return client->receive(kClientWaitMs) == PacketFrame(kAddress, {kEcho, 0x41, 0x82, 25});
      },
      5s));
  served->destroyLink();  // returns: the server's broker and its reconnection have ended
}

}  // namespace
