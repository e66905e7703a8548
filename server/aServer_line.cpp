// Keeping the device link in line with the module, and serving again once a lost link is back.
//
// The protocol carries no request number: a reply that comes after the server gave its request
// up, or comes twice, looks exactly like the next request's. Once a request went unanswered (or
// its answer came twice), the server's device link steps back into line before the next request
// goes: it sends the module an echo request whose bytes no other request carries and drops
// whatever comes before that echo's answer. A module that does not answer the echo (or a module
// whose address the server was not told) is taken to be back in line once it has been quiet.
//
// A device link whose stream failed carries nothing: while it is down, each request is answered
// at once with an error reply in the module's own form (code aErrConnection), and the link is
// made again on a thread of its own, with a back-off that doubles up to kReconnectMaxMs. Once it
// is back, the streams clients hold are enabled again by the server's own requests.
#include <algorithm>
#include <cstring>

#include "common/aDefs.h"
#include "common/aTime.h"
#include "common/aUEI.h"
#include "server/internal/aServer_internal.h"

namespace aServerInternal {

namespace {

constexpr uint8_t kEchoCommand = 0x17;
// The echo's own bytes: a mark and the count of steps back, so that an echo left from an earlier
// step back cannot pass for this one's.
constexpr uint8_t kEchoMark[2] = {'q', 'f'};

aPacket _echoRequest(uint8_t address, uint32_t count) {
  aPacket echo{};
  echo.check = aPACKET_CHECK;
  echo.address = address;
  const uint8_t data[] = {kEchoCommand,
                          kEchoMark[0],
                          kEchoMark[1],
                          static_cast<uint8_t>(count >> 24),
                          static_cast<uint8_t>(count >> 16),
                          static_cast<uint8_t>(count >> 8),
                          static_cast<uint8_t>(count)};
  std::memcpy(echo.data, data, sizeof data);
  echo.dataSize = sizeof data;
  echo.fillCount = static_cast<uint8_t>(sizeof data + 2);
  return echo;
}

void _backInLine(aServer* server, BrokerState* broker) {
  broker->pending.reset();
  broker->outOfStep = false;
  // Whatever the module answered before is behind the line now.
  const std::lock_guard<std::mutex> hold(server->awaitedLock);
  server->awaitedRequest.reset();
  server->answeredRequest.reset();
}

bool _isDown(int32_t status) { return status != RUNNING; }

// The device link went down: nothing that waits can be served.
void _goDown(aServer* server, BrokerState* broker, uint64_t nowMs) {
  broker->link.down = true;
  broker->link.backOffMs = kReconnectFirstMs;
  broker->link.nextTryMs = nowMs + kReconnectFirstMs;
  if (broker->pending) {
    const PendingRequest pending = std::move(*broker->pending);
    broker->pending.reset();
    if (pending.purpose == Purpose::client && !pending.discarded && !pending.owner.empty()) {
      const aPacket refusal = _errorReplyTo(&pending.request, aErrConnection);
      _answerWithPacket(server, broker, pending.owner, &refusal);
    }
  }
  _publishAwaited(server, broker, nullptr);
  broker->ownRequests.clear();  // a module that comes back starts without streams
  broker->silentAddresses.clear();
  broker->lastWentToSilent = false;
  broker->outOfStep = true;
  _refuseQueuedRequests(server, broker);
}

// Back: the streams clients hold are enabled again, after the step back into line.
void _comeBack(BrokerState* broker) {
  broker->link.down = false;
  broker->link.backOffMs = kReconnectFirstMs;
  broker->outOfStep = true;
  for (const auto& holders : broker->streamHolders) {
    aPacket enable = _streamDisableFor(holders.first);
    enable.data[1] = streamOPTION_ENABLE;
    _queueOwnRequest(broker, enable);
  }
}

void _startReconnection(aServer* server, Reconnection* reconnection) {
  auto outcome = std::make_shared<std::atomic<int>>(-1);
  auto abort = std::make_shared<aLinkResetAbort>();
  reconnection->outcome = outcome;
  reconnection->abort = abort;
  const aLinkID link = server->linkId;
  reconnection->worker =
      std::thread([link, outcome, abort] { outcome->store(aLink_ResetUnlessAbandoned(link, abort.get())); });
}

// The reconnection's result once it has ended: aErrNone when the link runs again.
std::optional<aErr> _reconnectionOutcome(Reconnection* reconnection) {
  if (!reconnection->outcome) return std::nullopt;
  const int outcome = reconnection->outcome->load();
  if (outcome < 0) return std::nullopt;
  reconnection->worker.join();
  reconnection->outcome.reset();
  reconnection->abort.reset();
  return static_cast<aErr>(outcome);
}

}  // namespace

Reconnection::~Reconnection() {
  if (abort) abort->abandon();
  if (worker.joinable()) worker.join();
}

void _stepBackIntoLine(aServer* server, BrokerState* broker) {
  const uint8_t address = server->moduleAddress.load();
  const aPacket echo = _echoRequest(address, ++broker->stepBacks);
  if (address != 0 && _sendRequest(server, broker, &echo, kOwnTurn, std::nullopt, Purpose::stepBack)) {
    PendingRequest& pending = *broker->pending;
    pending.deadlineMs = pending.startedMs + (broker->echoesAnswered ? kStepBackWaitMs : kUnknownEchoWaitMs);
    return;
  }
  // No echo could go: a drain until quiet.
  broker->pending.emplace();
  PendingRequest& pending = *broker->pending;
  pending.purpose = Purpose::stepBack;
  pending.startedMs = pending.heardMs = aTime_GetMonotonicMSTicks();
  pending.deadlineMs = pending.startedMs + kQuietMs;
  pending.unclaimedSeen = server->unclaimedPackets.load(std::memory_order_relaxed);
  _publishAwaited(server, broker, nullptr);
}

void _takeStepBackPacket(aServer* server, BrokerState* broker, const aPacket* packet) {
  const aPacket& echo = broker->pending->request;
  const bool answered = echo.dataSize > 0 && packet->address == echo.address && packet->dataSize == echo.dataSize &&
                        std::memcmp(packet->data, echo.data, echo.dataSize) == 0;
  if (!answered) return;
  broker->echoesAnswered = true;
  _backInLine(server, broker);
}

namespace {

// The echo went unanswered: the module is taken not to answer echoes, and the link waits for it
// to be quiet instead.
void _drainInstead(aServer* server, PendingRequest* pending, uint64_t nowMs) {
  pending->request = aPacket{};
  pending->startedMs = nowMs;
  pending->deadlineMs = nowMs + kQuietMs;
  pending->unclaimedSeen = server->unclaimedPackets.load(std::memory_order_relaxed);
}

}  // namespace

bool _stepBackOverdue(aServer* server, BrokerState* broker, uint64_t nowMs) {
  PendingRequest& pending = *broker->pending;
  if (pending.request.dataSize > 0) {
    broker->echoesAnswered = false;
    _drainInstead(server, &pending, nowMs);
    return false;
  }
  const uint64_t unclaimed = server->unclaimedPackets.load(std::memory_order_relaxed);
  const bool heardLately = unclaimed != pending.unclaimedSeen;
  if (heardLately && nowMs - pending.startedMs < kStepBackMaxMs) {
    pending.unclaimedSeen = unclaimed;
    pending.deadlineMs = nowMs + kQuietMs;
    return false;
  }
  _backInLine(server, broker);
  return true;
}

aPacket _errorReplyTo(const aPacket* request, aErr code) {
  aPacket reply = *request;
  const bool entity = aUEI_isUEIPayload(request) && request->dataSize >= 3;
  reply.dataSize = 0;
  if (entity) {
    reply.data[0] = request->data[0];
    reply.data[1] = request->data[1];
    reply.data[2] = static_cast<uint8_t>(UEI_INDEX_ERROR | (request->data[2] & UEI_INDEX_MASK));
    reply.dataSize = 3;
  } else if (request->dataSize > 0) {
    reply.data[reply.dataSize++] = request->data[0];
  }
  reply.data[reply.dataSize++] = static_cast<uint8_t>(code);
  reply.fillCount = static_cast<uint8_t>(reply.dataSize + 2);
  return reply;
}

void _refuseQueuedRequests(aServer* server, BrokerState* broker) {
  std::vector<std::pair<std::string, aPacket>> refusals;
  for (auto& [identity, client] : broker->clients) {
    for (const QueuedRequest& request : client.requests)
      if (_isResponseRequired(&request.packets.back()))
        refusals.emplace_back(identity, _errorReplyTo(&request.packets.back(), aErrConnection));
    broker->queuedRequests -= client.requests.size();
    client.requests.clear();
  }
  broker->turns.clear();
  broker->newcomers = 0;
  broker->ownRequests.clear();
  for (const auto& [identity, refusal] : refusals) _answerWithPacket(server, broker, identity, &refusal);
}

void _watchDeviceLink(aServer* server, BrokerState* broker, uint64_t nowMs) {
  DeviceLinkState& link = broker->link;
  if (!link.down) {
    if (_isDown(aLink_GetStatus(server->linkId))) _goDown(server, broker, nowMs);
    return;
  }
  if (const std::optional<aErr> outcome = _reconnectionOutcome(&link.reconnection)) {
    if (*outcome == aErrNone && !_isDown(aLink_GetStatus(server->linkId))) return _comeBack(broker);
    link.backOffMs = std::min(link.backOffMs * 2, kReconnectMaxMs);
    link.nextTryMs = nowMs + link.backOffMs;
    return;
  }
  if (link.reconnection.outcome || nowMs < link.nextTryMs) return;
  // A link that came back by itself (a module that synchronised again) needs no new stream.
  if (!_isDown(aLink_GetStatus(server->linkId))) return _comeBack(broker);
  _startReconnection(server, &link.reconnection);
}

}  // namespace aServerInternal
