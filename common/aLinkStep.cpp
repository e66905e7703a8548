#include "common/aLinkStep.h"

#include <algorithm>
#include <atomic>

#include "common/aDefs.h"
#include "common/aTime.h"

namespace {

constexpr size_t kEchoBytes = 8;
// Without an echo answer the module is in line once it has sent nothing for this long, within
// this long at most.
constexpr uint64_t kQuietMs = 100;
constexpr uint64_t kQuietWithinMs = 1000;

std::atomic<uint64_t> sEchoCount{0};

// The echo request of one step and what the step takes.
struct EchoExchange {
  const aLinkStep* step;
  uint8_t bytes[kEchoBytes];
};

bool sIsEchoAnswer(const aPacket& packet, const EchoExchange& exchange) {
  return packet.dataSize == kEchoBytes + 1 && packet.data[0] == cmdECHO &&
         std::equal(exchange.bytes, exchange.bytes + kEchoBytes, packet.data + 1);
}

// Everything the module sends is taken in order, but what another request waits for.
uint8_t sTakes(const aPacket* packet, const void* ref) {
  const auto& exchange = *static_cast<const EchoExchange*>(ref);
  const aLinkStep& step = *exchange.step;
  if (packet->address != step.module) return 0;
  if (sIsEchoAnswer(*packet, exchange)) return 1;
  return !step.spare || !step.spare(packet, step.spareRef);
}

void sTell(const aLinkStep& step, const aPacket& packet) {
  if (step.stale) step.stale(&packet, step.staleRef);
}

// Bytes no earlier step of this process used: a count and the clock.
void sChooseEchoBytes(EchoExchange* exchange) {
  const uint64_t count = ++sEchoCount;
  const uint64_t now = aTime_GetMonotonicMSTicks();
  for (size_t i = 0; i < 4; ++i) {
    exchange->bytes[i] = static_cast<uint8_t>(count >> (8 * i));
    exchange->bytes[4 + i] = static_cast<uint8_t>(now >> (8 * i));
  }
}

aErr sSendEcho(aLinkID id, const EchoExchange& exchange) {
  uint8_t data[kEchoBytes + 1] = {cmdECHO};
  std::copy(exchange.bytes, exchange.bytes + kEchoBytes, data + 1);
  aPacket request;
  if (aPacket_Fill(&request, exchange.step->module, sizeof data, data) != aErrNone) return aErrResource;
  const aPacket* batch = &request;
  return aLink_PutPackets(id, &batch, 1);
}

// Takes what the module sent, in order, until the echo's answer: true when it came in time.
bool sAwaitEchoAnswer(aLinkID id, const EchoExchange& exchange, uint64_t deadline) {
  for (uint64_t now = aTime_GetMonotonicMSTicks(); now < deadline; now = aTime_GetMonotonicMSTicks()) {
    aPacket packet;
    if (!aLink_AwaitFirstInto(id, sTakes, &exchange, deadline - now, &packet)) return false;
    if (sIsEchoAnswer(packet, exchange)) return true;
    sTell(*exchange.step, packet);
  }
  return false;
}

// Takes what the module sends until it has been quiet for kQuietMs: aErrNone then; aErrNotReady
// when it kept sending for kQuietWithinMs, or the link left its step with the stream.
aErr sAwaitQuiet(aLinkID id, const EchoExchange& exchange) {
  const uint64_t start = aTime_GetMonotonicMSTicks();
  uint64_t quietSince = start;
  for (uint64_t now = start;; now = aTime_GetMonotonicMSTicks()) {
    if (now - quietSince >= kQuietMs) return aErrNone;
    if (now - start >= kQuietWithinMs || aLink_GetStatus(id) != RUNNING) return aErrNotReady;
    const uint64_t waitMs = std::min(kQuietMs - (now - quietSince), start + kQuietWithinMs - now);
    aPacket packet;
    if (aLink_AwaitFirstInto(id, sTakes, &exchange, waitMs, &packet)) {
      sTell(*exchange.step, packet);
      quietSince = aTime_GetMonotonicMSTicks();
    }
  }
}

}  // namespace

aErr aLink_StepIntoLine(aLinkID id, const aLinkStep* step, bool* answered) {
  if (!step || !answered) return aErrParam;
  EchoExchange exchange{step, {}};
  sChooseEchoBytes(&exchange);
  const aErr sent = sSendEcho(id, exchange);
  *answered = sent == aErrNone && sAwaitEchoAnswer(id, exchange, aTime_GetMonotonicMSTicks() + aMODULE_REPLY_WAIT_MS);
  if (*answered) return aErrNone;
  if (sent != aErrNone) return sent;
  // No answer: the module may not know the echo. It is in line once it is quiet.
  return sAwaitQuiet(id, exchange);
}
