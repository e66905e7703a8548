// Every reply answers its own request, against a simulated module that misbehaves the way the
// object layer must survive: stream samples that look like get replies (a module that streams on
// after a stop, or from before the host came), acknowledgements and replies that come late or
// twice, and stream callbacks that must not run once their subscription is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "api/Entity.h"
#include "api/I2CClass.h"
#include "api/Link.h"
#include "api/Module.h"
#include "support/eventually.h"
#include "support/sim_module_fixture.h"
#include "support/stream_sim.h"

using namespace Tarnwick::Quillfern;
using qfsim::SimOption;
using qfsim::SimStreamSettings;
using qfsim::SimTransport;
using qftest::CallbackLog;
using std::chrono::milliseconds;

namespace {

constexpr uint8_t kAddress = 0x04;
constexpr uint8_t kClass = 0x14;
constexpr uint8_t kIndex = 1;
constexpr uint8_t kStreamed = 3;  // the option the module streams and the host also reads
constexpr uint32_t kReadValue = 0xC0FFEE;

class RepliesTest : public qftest::SimModuleFixture<qftest::StreamSim> {
 protected:
  void StartStreaming(SimStreamSettings settings) {
    ASSERT_NO_FATAL_FAILURE(StartSim(qftest::SimModuleWith(kAddress), settings));
    sim->entities->define(kClass, kIndex, kStreamed, SimOption::u32(kReadValue));
    qfsim::SimEntities::attach(sim->entities, sim->module);  // the entity class is new
    sim->addSource(kClass, kStreamed, kIndex, 3, 1);
    module = std::make_unique<Module>(kAddress, false, 0);
    ASSERT_EQ(qftest::ConnectDirectly(*module, sim->spec(SimTransport::tcp)), aErrNone);
    entity.init(module.get(), kClass, kIndex);
  }

  // Reads the streamed option the given number of times; each get must give the module's value.
  void ExpectGetsReadTheModulesValue(int gets, const char* what) {
    for (int i = 0; i < gets; ++i) {
      uint32_t value = 0;
      ASSERT_EQ(entity.getUEI32(kStreamed, &value), aErrNone) << what << ", get " << i;
      ASSERT_EQ(value, kReadValue) << what << ", get " << i;
    }
  }

  Link& link() { return *module->getLink(); }

  CallbackLog log, otherLog;  // before the module: they outlive its callbacks
  std::unique_ptr<Module> module;
  EntityClass entity;
};

SimStreamSettings Rate(uint32_t samplesPerMs) {
  SimStreamSettings settings;
  settings.intervalMs = 1;
  settings.samplesPerTick = samplesPerMs;
  return settings;
}

TEST_F(RepliesTest, SamplesAfterAnUnsubscribeAreNeverGetReplies) {
  SimStreamSettings settings = Rate(10);
  settings.ignoreStops = true;  // the module acknowledges the stop and streams on
  ASSERT_NO_FATAL_FAILURE(StartStreaming(settings));
  ASSERT_EQ(entity.registerOptionCallback(kStreamed, true, log.callback(), nullptr), aErrNone);
  ASSERT_TRUE(log.waitFor(20));
  ASSERT_EQ(entity.registerOptionCallback(kStreamed, false, {}, nullptr), aErrNone);
  const uint32_t sent = sim->streams->record().samplesSent;
  ASSERT_TRUE(qftest::SamplesSent(*sim, sent + 200));
  ExpectGetsReadTheModulesValue(30, "streaming on after the stop");
}

TEST_F(RepliesTest, AModuleStreamingWithNoSubscriptionDoesNotAnswerGets) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(Rate(1)));
  sim->streams->startStream({kAddress, kClass, 0xFF, kIndex});  // left on by an earlier host
  ASSERT_TRUE(qftest::SamplesSent(*sim, 50));
  ExpectGetsReadTheModulesValue(30, "streaming from an earlier session");
}

TEST_F(RepliesTest, AStreamStopsBeforeItsFilterGoes) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(Rate(10)));
  ASSERT_EQ(entity.registerOptionCallback(kStreamed, true, log.callback(), nullptr), aErrNone);
  ASSERT_TRUE(log.waitFor(50));
  ASSERT_EQ(entity.registerOptionCallback(kStreamed, false, {}, nullptr), aErrNone);
  // Everything the module sent up to its acknowledgement was the stream filter's.
  const uint8_t match[] = {kClass, kStreamed};
  uint8_t length = sizeof match;
  uint8_t packet[aPACKET_MAX_DATA] = {};
  EXPECT_EQ(link().receivePacket(kAddress, match, &length, packet), aErrTimeout)
      << "a sample of the stopped stream reached the replies";
  ExpectGetsReadTheModulesValue(5, "after a clean stop");
}

TEST_F(RepliesTest, ALateAcknowledgementIsNotTheNextRequestsAnswer) {
  SimStreamSettings settings = Rate(1);
  settings.answerDelayMs = 1500;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(settings));
  EXPECT_EQ(link().enableStream(kAddress, kClass, kStreamed, kIndex, true), aErrTimeout);
  ASSERT_TRUE(
      sim->module.waitUntil([&](const auto&) { return sim->streams->record().answersSent == 1; }, milliseconds(5000)));
  ASSERT_EQ(qftest::Settle(link()), aErrNone) << "the late acknowledgement is in";

  settings.answerDelayMs = 0;
  settings.startError = 21;
  sim->streams->setSettings(settings);
  EXPECT_EQ(link().enableStream(kAddress, kClass, kStreamed, kIndex, true), 21) << "the module refused this one";
  EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

// The same without the pause: the module, busy for a while, acknowledges the first subscription
// only after the second went out, and refuses the second. The second fails.
TEST_F(RepliesTest, ASubscriptionAcknowledgedLateDoesNotAnswerTheNext) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(Rate(1)));
  qfsim::SimFaults faults = sim->module.faults();
  faults.lateOnceMs = 1500;
  sim->module.setFaults(faults);
  EXPECT_EQ(link().enableStream(kAddress, kClass, kStreamed, kIndex, true), aErrTimeout);
  SimStreamSettings refusing = sim->streams->settings();
  refusing.startError = 21;
  sim->streams->setSettings(refusing);
  EXPECT_EQ(link().enableStream(kAddress, kClass, kStreamed, kIndex, true), 21) << "the module refused this one";
  EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

// A module that answers stream requests late, after an echo sent later: the second subscription
// does not take the first one's acknowledgement, and fails when the module refuses it.
TEST_F(RepliesTest, AnAcknowledgementOutOfOrderDoesNotAnswerTheNextSubscription) {
  SimStreamSettings settings = Rate(1);
  settings.answerDelayMs = 1500;
  ASSERT_NO_FATAL_FAILURE(StartStreaming(settings));
  EXPECT_EQ(link().enableStream(kAddress, kClass, kStreamed, kIndex, true), aErrTimeout);
  settings.answerDelayMs = 800;
  settings.startError = 21;
  sim->streams->setSettings(settings);
  EXPECT_EQ(link().enableStream(kAddress, kClass, kStreamed, kIndex, true), 21) << "the module refused this one";
  EXPECT_TRUE(link().filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

TEST_F(RepliesTest, AReplySentTwiceIsNotTheNextGetsAnswer) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(SimStreamSettings{}));
  sim->entities->update(kClass, kIndex, 5, [](SimOption& option) {
    option = SimOption::u32(7);
    option.after = {{kClass, 5, kIndex, 0, 0, 0, 9}};  // the same reply again, with a stale value
  });
  uint32_t value = 0;
  ASSERT_EQ(entity.getUEI32(5, &value), aErrNone);
  ASSERT_EQ(qftest::Settle(link()), aErrNone) << "the second reply is in";
  sim->entities->update(kClass, kIndex, 5, [](SimOption& option) { option = SimOption::u32(8); });
  ASSERT_EQ(entity.getUEI32(5, &value), aErrNone);
  EXPECT_EQ(value, 8u);
}

constexpr uint8_t kNumbered = 7;  // an option whose k-th get the module answers with k

// A module with a numbered option and a fault, and the gets of that option one after the other:
// each that succeeds carries the answer to its own request (the count of gets the module has
// answered by then), never an earlier one's.
class NumberedGetsTest : public RepliesTest {
 protected:
  void StartWithFault(const std::function<void(qfsim::SimFaults&)>& fault) {
    ASSERT_NO_FATAL_FAILURE(StartStreaming(SimStreamSettings{}));
    sim->entities->update(kClass, kIndex, kNumbered, [](SimOption& option) {
      option = SimOption::u32(0);
      option.numbered = true;
    });
    qfsim::SimFaults faults = sim->module.faults();
    fault(faults);
    sim->module.setFaults(faults);
  }

  void ExpectOwnAnswers(int gets, const char* what) {
    int wrong = 0, failed = 0;
    for (int i = 0; i < gets; ++i) {
      uint32_t value = 0;
      if (entity.getUEI32(kNumbered, &value) != aErrNone) {
        ++failed;
        continue;
      }
      const uint32_t own = sim->entities->option(kClass, kIndex, kNumbered)->number();
      if (value != own && wrong++ == 0) ADD_FAILURE() << what << ": get " << i << " gave " << value << ", not " << own;
    }
    EXPECT_EQ(wrong, 0) << what << ": gets that took another request's answer";
    EXPECT_LT(failed, gets / 100) << what;
  }
};

TEST_F(NumberedGetsTest, OneLateReplyDoesNotShiftTheAnswersAfterIt) {
  // Busy for a while: the first get's answer comes after its wait.
  ASSERT_NO_FATAL_FAILURE(StartWithFault([](qfsim::SimFaults& faults) { faults.lateOnceMs = 1200; }));
  uint32_t value = 0;
  EXPECT_EQ(entity.getUEI32(kNumbered, &value), aErrTimeout);
  ExpectOwnAnswers(10000, "after a late reply");
}

// No get takes the second copy of an earlier reply; the link counts them.
TEST_F(NumberedGetsTest, DoubledRepliesNeverAnswerTheNextGet) {
  ASSERT_NO_FATAL_FAILURE(StartWithFault([](qfsim::SimFaults& faults) { faults.doubleReplies = true; }));
  ExpectOwnAnswers(2000, "with doubled replies");
  EXPECT_GT(link().unaskedReplies(), 0u);
}

// A module that does not answer the echo: the link steps back into line once the module has been
// quiet for a while; one that keeps talking keeps the next request from going out at all.
TEST_F(NumberedGetsTest, WithoutAnEchoTheLinkWaitsForQuiet) {
  ASSERT_NO_FATAL_FAILURE(StartWithFault([](qfsim::SimFaults& faults) { faults.lateOnceMs = 1200; }));
  sim->module.setHandler(qfsim::kSimCommandEcho, {});
  uint32_t value = 0;
  EXPECT_EQ(entity.getUEI32(kNumbered, &value), aErrTimeout);
  ExpectOwnAnswers(100, "in line after a quiet moment");

  sim->module.setTicker(milliseconds(10), [](qfsim::SimContext& context) {
    context.reply(qfsim::SimPacket{kAddress, {0x7E, 1, 2, 3}});
  });
  // A loaded machine may starve the module's ticker for a quiet moment: the link is then in line
  // again, and its get goes out and must take its own answer. Another late reply tries again.
  bool keptBack = false;
  for (int attempt = 0; attempt < 5 && !keptBack; ++attempt) {
    qfsim::SimFaults faults = sim->module.faults();
    faults.lateOnceMs = 1200;
    sim->module.setFaults(faults);
    EXPECT_EQ(entity.getUEI32(kNumbered, &value), aErrTimeout);
    const uint32_t answered = sim->entities->option(kClass, kIndex, kNumbered)->number();
    value = 0;
    const aErr got = entity.getUEI32(kNumbered, &value);
    if (got == aErrNotReady) {
      keptBack = true;
      EXPECT_EQ(value, 0u);
      EXPECT_EQ(sim->entities->option(kClass, kIndex, kNumbered)->number(), answered) << "the get went out";
    } else {
      ASSERT_EQ(got, aErrNone);
      EXPECT_EQ(value, sim->entities->option(kClass, kIndex, kNumbered)->number()) << "another request's answer";
    }
  }
  EXPECT_TRUE(keptBack) << "a module that keeps talking never kept a get back";
}

// Packets of the module's own that nobody asked for are dropped while the link steps back into
// line, but are not counted as replies that came unasked: only the late reply is.
TEST_F(NumberedGetsTest, PacketsOfTheModulesOwnAreNoUnaskedReplies) {
  ASSERT_NO_FATAL_FAILURE(StartWithFault([](qfsim::SimFaults& faults) { faults.lateOnceMs = 1200; }));
  sim->module.setTicker(milliseconds(1), [](qfsim::SimContext& context) {
    context.reply(qfsim::SimPacket{kAddress, {0x7E, 1, 2, 3}});
  });
  uint32_t value = 0;
  EXPECT_EQ(entity.getUEI32(kNumbered, &value), aErrTimeout);
  ExpectOwnAnswers(2000, "beside packets nobody asked for");
  EXPECT_EQ(link().unaskedReplies(), 1u);
}

// Two threads on one device link. The other thread's get went out and its reply came; before it
// takes it, this thread's get misses its reply (the module is busy for a while), and its next
// get steps back into line. The step drops what the module sent before the echo's answer, but
// not a reply another request waits for: the other thread still gets its own reply.
TEST_F(NumberedGetsTest, AStepBackIntoLineLeavesTheReplyAnotherRequestWaitsFor) {
  ASSERT_NO_FATAL_FAILURE(StartWithFault([](qfsim::SimFaults&) {}));
  std::promise<void> replyCame, stepped;
  std::future<void> mayTake = stepped.get_future();
  auto other = std::async(std::launch::async, [&]() -> aErr {
    uei reply{};
    reply.module = kAddress;
    reply.command = kClass;
    reply.option = kStreamed | UEI_GET;
    reply.index = kIndex | UEI_INDEX_REQUEST;
    const aErr sent = link().sendUEI(reply);
    replyCame.set_value();
    if (sent != aErrNone) return sent;
    if (mayTake.wait_for(milliseconds(10000)) != std::future_status::ready) return aErrTimeout;
    reply.option = kStreamed;
    reply.index = kIndex;
    const aErr received = link().receiveUEI(kAddress, kClass, kStreamed, kIndex, &reply);
    return received != aErrNone ? received : reply.value.intVal == kReadValue ? aErrNone : aErrIO;
  });
  replyCame.get_future().wait();
  ASSERT_EQ(qftest::Settle(link()), aErrNone) << "the other thread's reply is in";

  qfsim::SimFaults faults = sim->module.faults();
  faults.lateOnceMs = 1200;
  sim->module.setFaults(faults);
  uint32_t value = 0;
  EXPECT_EQ(entity.getUEI32(kNumbered, &value), aErrTimeout);
  EXPECT_EQ(entity.getUEI32(kNumbered, &value), aErrNone);
  EXPECT_EQ(value, sim->entities->option(kClass, kIndex, kNumbered)->number());
  stepped.set_value();
  EXPECT_EQ(other.get(), aErrNone) << "the step back into line took the other thread's reply";
}

// A byte value long enough that its chunk numbers wrap, from a module that sends every chunk
// twice: a chunk's second copy is never taken for a later chunk of the same number.
TEST_F(NumberedGetsTest, ADoubledByteValueFailsRatherThanMixChunks) {
  constexpr uint8_t kLong = 8;
  std::vector<uint8_t> bytes(200 * 24);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 24);
  ASSERT_NO_FATAL_FAILURE(StartWithFault([](qfsim::SimFaults& faults) { faults.doubleReplies = true; }));
  sim->entities->define(kClass, kIndex, kLong, SimOption::bytes(bytes));
  std::vector<uint8_t> buffer(2 * bytes.size());  // room for more than the value
  size_t count = 0;
  const aErr result = entity.getUEIBytes(kLong, buffer.data(), buffer.size(), &count);
  buffer.resize(count);
  if (result == aErrNone) EXPECT_EQ(buffer, bytes) << "chunks of the value were mixed";
  else EXPECT_EQ(result, aErrDuplicate);
}

// Raw requests (an I2C read, an information query) asked again and again while the test changes
// what the module holds in between: each that succeeds carries what the module held when it was
// asked, never an earlier request's answer.
class RawRequestsTest : public NumberedGetsTest {
 protected:
  using Ask = aErr (RawRequestsTest::*)(uint8_t value, uint8_t* answer);
  struct Kind {
    const char* what;
    Ask ask;
  };
  static constexpr uint8_t kDevice = 0xA0;  // an I2C device in 8-bit form

  void StartWithDevice(const std::function<void(qfsim::SimFaults&)>& fault) {
    ASSERT_NO_FATAL_FAILURE(StartWithFault(fault));
    sim->entities->updateBus(0, [](qfsim::SimI2CBus& simBus) { simBus.devices[kDevice >> 1] = {}; });
    bus.init(module.get(), 0);
  }

  aErr ReadBack(uint8_t value, uint8_t* answer) {
    sim->entities->updateBus(0, [value](qfsim::SimI2CBus& simBus) {
      simBus.devices[kDevice >> 1].memory = {value, static_cast<uint8_t>(~value)};
    });
    uint8_t bytes[2] = {};
    const aErr result = bus.read(kDevice, sizeof bytes, bytes);
    *answer = bytes[1] == static_cast<uint8_t>(~bytes[0]) ? bytes[0] : static_cast<uint8_t>(value + 1);
    return result;
  }

  aErr GroupBack(uint8_t value, uint8_t* answer) {
    sim->entities->setGroup(kClass, kIndex, value);
    return module->entityGroup(kClass, kIndex, answer);
  }

  void ExpectOwnRawAnswers(const Kind& kind, int requests, const char* what) {
    int wrong = 0, failed = 0;
    for (int i = 1; i <= requests; ++i) {
      const auto value = static_cast<uint8_t>(i);  // never the value of the request before
      uint8_t answer = 0;
      if ((this->*kind.ask)(value, &answer) != aErrNone) {
        ++failed;
        continue;
      }
      if (answer != value && wrong++ == 0)
        ADD_FAILURE() << kind.what << " " << what << ": request " << i << " gave " << int{answer} << ", not "
                      << int{value};
    }
    EXPECT_EQ(wrong, 0) << kind.what << " " << what << ": requests that took another request's answer";
    EXPECT_LT(failed, requests / 100) << kind.what << " " << what;
  }

  static constexpr Kind kKinds[] = {{"I2C read", &RawRequestsTest::ReadBack},
                                    {"entity group", &RawRequestsTest::GroupBack}};
  I2CClass bus;
};

TEST_F(RawRequestsTest, OneLateReplyDoesNotAnswerTheNextRequest) {
  ASSERT_NO_FATAL_FAILURE(StartWithDevice([](qfsim::SimFaults&) {}));
  for (const Kind& kind : kKinds) {
    qfsim::SimFaults faults = sim->module.faults();
    faults.lateOnceMs = 1200;  // busy for a while: the first request's answer comes after its wait
    sim->module.setFaults(faults);
    uint8_t answer = 0;
    EXPECT_EQ((this->*kind.ask)(0, &answer), aErrTimeout) << kind.what;
    ExpectOwnRawAnswers(kind, 2000, "after a late reply");
  }
}

TEST_F(RawRequestsTest, DoubledRepliesNeverAnswerTheNextRequest) {
  ASSERT_NO_FATAL_FAILURE(StartWithDevice([](qfsim::SimFaults& faults) { faults.doubleReplies = true; }));
  for (const Kind& kind : kKinds) ExpectOwnRawAnswers(kind, 2000, "with doubled replies");
  EXPECT_GT(link().unaskedReplies(), 0u);
}

// Two threads request on one device link while the module sends about 2000 packets a second
// that nobody takes (for another address, and of a command nobody asks for): no reply is lost
// to them, however long it goes on.
TEST_F(RepliesTest, PacketsNobodyTakesCostNoReply) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(SimStreamSettings{}));
  sim->module.setTicker(milliseconds(1), [](qfsim::SimContext& context) {
    context.reply(qfsim::SimPacket{kAddress + 2, {kClass, kStreamed, kIndex, 0, 0, 0, 1}});
    context.reply(qfsim::SimPacket{kAddress, {0x7E, 1, 2, 3}});
  });
  std::atomic<int> failed{0}, wrong{0}, gets{0};
  const auto requests = [&] {
    EntityClass own;
    own.init(module.get(), kClass, kIndex);
    for (const auto end = std::chrono::steady_clock::now() + milliseconds(2500);
         std::chrono::steady_clock::now() < end;) {
      uint32_t value = 0;
      if (own.getUEI32(kStreamed, &value) != aErrNone) ++failed;
      else if (value != kReadValue) ++wrong;
      ++gets;
    }
  };
  std::thread other(requests);
  requests();
  other.join();
  EXPECT_EQ(failed, 0) << "of " << gets << " gets";
  EXPECT_EQ(wrong, 0);
}

// How a subscription ends while its callback's runs are queued.
enum class Ending { unsubscribed, unsubscribedBesideAnother, rolledBack };

void PrintTo(Ending ending, std::ostream* out) {
  *out << (ending == Ending::unsubscribed                ? "unsubscribed"
           : ending == Ending::unsubscribedBesideAnother ? "unsubscribedBesideAnother"
                                                         : "rolledBack");
}

class CallbackEndTest : public RepliesTest, public testing::WithParamInterface<Ending> {};

// Once the call that ends a subscription returns, none of its callback's runs starts, however
// many were queued; the stream that stays (or one started later) goes on.
TEST_P(CallbackEndTest, NoRunStartsOnceTheSubscriptionIsGone) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(Rate(5)));
  sim->addSource(kClass, 9, kIndex, 1, 0);
  auto record = log.callback();
  // Slow enough that runs pile up in the ring.
  auto slow = [record](const aPacket* packet, void* ref) -> uint8_t {
    record(packet, ref);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    return 0;
  };
  if (GetParam() == Ending::unsubscribedBesideAnother) {
    ASSERT_EQ(entity.registerOptionCallback(9, true, otherLog.callback(), nullptr), aErrNone);
  }
  if (GetParam() == Ending::rolledBack) {
    SimStreamSettings settings = sim->streams->settings();
    settings.unanswered = true;  // the stream starts, its acknowledgement never comes
    sim->streams->setSettings(settings);
    ASSERT_EQ(entity.registerOptionCallback(kStreamed, true, slow, nullptr), aErrTimeout);
  } else {
    ASSERT_EQ(entity.registerOptionCallback(kStreamed, true, slow, nullptr), aErrNone);
    ASSERT_TRUE(log.waitFor(100));
    ASSERT_EQ(entity.registerOptionCallback(kStreamed, false, {}, nullptr), aErrNone);
  }
  const size_t atReturn = log.runs();
  ASSERT_GT(atReturn, 0u) << "runs were made while the subscription stood";

  // The other stream goes on, or a new one starts its own callback thread; either way the
  // callback thread runs hundreds of times more.
  if (GetParam() != Ending::unsubscribedBesideAnother) {
    sim->streams->setSettings(Rate(5));
    ASSERT_EQ(entity.registerOptionCallback(9, true, otherLog.callback(), nullptr), aErrNone);
  }
  const size_t other = otherLog.runs();
  ASSERT_TRUE(otherLog.waitFor(other + 300));
  EXPECT_EQ(log.runs(), atReturn) << "runs of the ended subscription started after its end returned";
}

INSTANTIATE_TEST_SUITE_P(Endings, CallbackEndTest,
                         testing::Values(Ending::unsubscribed, Ending::unsubscribedBesideAnother, Ending::rolledBack),
                         [](const testing::TestParamInfo<Ending>& ending) {
                           switch (ending.param) {
                             case Ending::unsubscribed:
                               return "Unsubscribed";
                             case Ending::unsubscribedBesideAnother:
                               return "UnsubscribedBesideAnother";
                             default:
                               return "RolledBack";
                           }
                         });

TEST_F(RepliesTest, AnUnsubscribeWaitsForTheRunInProgress) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(Rate(1)));
  // Another subscription keeps the callback thread going.
  sim->addSource(kClass, 9, kIndex, 1, 0);
  ASSERT_EQ(entity.registerOptionCallback(9, true, otherLog.callback(), nullptr), aErrNone);
  std::atomic<bool> inRun{false}, runEnded{false};
  auto callback = [&](const aPacket* packet, void*) -> uint8_t {
    if (packet->data[1] != kStreamed || inRun.exchange(true)) return 0;
    std::this_thread::sleep_for(milliseconds(300));
    runEnded = true;
    return 0;
  };
  ASSERT_EQ(entity.registerOptionCallback(kStreamed, true, callback, nullptr), aErrNone);
  ASSERT_TRUE(qftest::Eventually([&] { return inRun.load(); }));
  ASSERT_EQ(entity.registerOptionCallback(kStreamed, false, {}, nullptr), aErrNone);
  EXPECT_TRUE(runEnded) << "the unsubscribe returned while its callback still ran";
}

TEST_F(RepliesTest, SamplesOfSubindex255RunEachCallbackOnceAndAreNotCached) {
  ASSERT_NO_FATAL_FAILURE(StartStreaming(Rate(1)));
  sim->addSource(kClass, 6, kIndex, 5, 10, 255);  // an 8-bit value of subindex 255
  ASSERT_EQ(entity.registerOptionCallback(6, true, log.callback(), nullptr), aErrNone);
  ASSERT_TRUE(log.waitFor(20));
  sim->module.setTickInterval(milliseconds(0));
  ASSERT_EQ(qftest::Settle(link()), aErrNone);
  // Only option 6 is streamed: every sample the module sent ran the callback once.
  const uint32_t samples = sim->streams->record().samplesSent;
  ASSERT_TRUE(log.waitFor(samples));
  EXPECT_EQ(log.runs(), samples);
  uint32_t value = 0;
  EXPECT_NE(link().getStreamValue(kAddress, kClass, 6, kIndex, 255, &value), aErrNone)
      << "a sample is not stored in the subscription";
  EXPECT_EQ(value, 0u);
}

}  // namespace
