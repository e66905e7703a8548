// The broker thread: clients in, requests out to the device link one at a time, the module's
// replies back to the client that asked, stream batches out to the clients that enabled streams.
//
// A request goes to the device link from the broker's own thread (written at once when the
// link is idle, else queued for its writer). While it awaits the answer and its own sockets are
// quiet, the broker reads the device link's stream itself, in short slices, so that the reply
// reaches it without waking the link's reader thread; the link's filter then runs on the
// broker's thread. Whoever runs the filter hands the broker, over an in-process pair, the module
// packets that may answer the pending request (_isReplyTo) or repeat the last answer, and drops
// the rest (a burst of them cannot crowd an answer out of the pair). The broker takes as replies
// only packets that answer the pending request, each within its reply wait of the last; a
// packet that repeats an answer, or a request given up, leaves the link out of step: taken for a
// reply, a late or doubled answer would shift later replies onto the wrong client, so the link
// steps back into line (aServer_line.cpp) before the next request goes.
//
// The broker takes client messages as they come and queues their requests per client; it sends
// the next one only once no answer is owed, one request (or one pooled write) of each client in
// turn, a client that had nothing waiting first, so a client with many requests holds another up
// by one of them at most. The server's own requests take a turn of their own.
#include <cstring>
#include <limits>

#include "common/aDefs.h"
#include "common/aLinkServing.h"
#include "common/aTime.h"
#include "common/aUEI.h"
#include "server/internal/aServer_internal.h"
#include "server/internal/aZmqWatch.h"

namespace aServerInternal {

namespace {

constexpr int kPollMs = 1000;
constexpr int kDownPollMs = 20;
constexpr int kFrontendBatch = 16;
// Before a request goes, at most this many packets already in the device link's stream are read.
constexpr int kBehindReadLimit = 64;
// While a request awaits its answer, the broker waits for the module in the device link's stream
// in slices of this length, looking at its own sockets between them.
constexpr int kDeviceReadSliceMs = 1;

// Handles one message from the owner; false when the broker is to stop. A flush leaves the
// pending request to finish (its replies are still the module's answer to it), for nobody.
bool _serverWorker_broker_pipe(zsock_t* pipe, BrokerState* broker) {
  zmsg_t* message = zmsg_recv(pipe);
  if (!message) return true;  // interrupted: the message is still there
  const int signal = zmsg_signal(message);
  zmsg_destroy(&message);
  if (signal != kFlushSignal) return false;
  if (broker->pending) broker->pending->discarded = true;
  return true;
}

// The broker's sockets, in the order they are looked at. The frontend, which every step may
// send on, and the beacon actor, told to stop publishing, are asked on every look.
bool _watchBrokerSockets(zsock_t* pipe, aServer* server, aZmqWatch* watch) {
  const bool watched =
      watch->add(zsock_resolve(pipe), false) && watch->add(zsock_resolve(server->replyBrokerSocket), false) &&
      watch->add(zsock_resolve(server->frontendMonitor), false) && watch->add(zsock_resolve(server->frontend), true) &&
      watch->add(zsock_resolve(server->streamBrokerSocket), false);
  return watched && (!server->useBeacon || !server->discovery || watch->add(zsock_resolve(server->discovery), true));
}

// A stream enable answered with success: [0x5D][0xC1][index without the error bit].
bool _acknowledgesEnable(const std::vector<aPacket>& replies) {
  if (replies.empty()) return false;
  const aPacket& reply = replies.front();
  return reply.dataSize >= 3 && reply.data[0] == cmdSTREAM &&
         reply.data[1] == ((streamOPTION_ENABLE & UEI_OPTION_MASK) | UEI_ACK) && !(reply.data[2] & UEI_INDEX_ERROR);
}

// A stream its enabling client holds from now on; one whose client has gone meanwhile is
// disabled again.
void _holdStream(BrokerState* broker, const std::string& identity, const StreamKey& key) {
  if (!identity.empty()) {
    broker->streamHolders[key].insert(identity);
  } else if (!broker->streamHolders.count(key)) {
    _queueOwnRequest(broker, _streamDisableFor(key));
  }
}

void _answerClient(aServer* server, BrokerState* broker, const std::string& identity,
                   const std::vector<aPacket>& replies) {
  if (identity.empty()) return;
  for (const aPacket& reply : replies) {
    zframe_t* frame = _aPacket_To_zFrame(&reply);
    const ClientSend sent = frame ? _sendToClient(server->frontend, identity, frame) : ClientSend::refused;
    zframe_destroy(&frame);
    if (sent == ClientSend::gone) {
      _releaseClient(server, broker, identity);
      return;
    }
  }
}

// The pending request is over: its replies (none: nothing) go to its owner. An answer that
// never came, or stopped half way, may still come: the link is out of step until it stepped back
// into line, and the address is silent until it answers again.
void _finishPending(aServer* server, BrokerState* broker) {
  PendingRequest done = std::move(*broker->pending);
  broker->pending.reset();
  const bool complete = !done.replies.empty() && !_doesPacketContinue(&done.replies.back());
  if (!complete) {
    broker->outOfStep = true;
    if (done.replies.empty()) broker->silentAddresses.insert(done.request.address);
  } else {
    broker->silentAddresses.erase(done.request.address);
  }
  broker->lastWentToSilent = broker->silentAddresses.count(done.request.address) != 0;
  _publishAwaited(server, broker, complete ? &done.request : nullptr);
  if (done.discarded || done.replies.empty()) return;
  if (done.holds && _acknowledgesEnable(done.replies)) _holdStream(broker, done.owner, *done.holds);
  _answerClient(server, broker, done.owner, done.replies);
}

// One module packet: a reply to the pending request, the echo that puts the link back in line,
// or a packet that repeats an answer (the link is out of step); anything else is dropped.
void _takeModulePacket(aServer* server, BrokerState* broker, const aPacket* packet) {
  PendingRequest* pending = broker->pending ? &*broker->pending : nullptr;
  if (pending && pending->purpose == Purpose::stepBack) return _takeStepBackPacket(server, broker, packet);
  if (!pending || !_isReplyTo(&pending->request, packet)) {
    broker->outOfStep = true;  // the filter hands over only replies to this request or the last one
    return;
  }
  pending->replies.push_back(*packet);
  if (!_doesPacketContinue(packet)) return _finishPending(server, broker);
  pending->heardMs = aTime_GetMonotonicMSTicks();
  _refreshDeadline(broker);
}

// Takes the next frame the device link's reader handed over; false when none waits. *valid
// tells whether it held a packet (it always does: the reader sends only packets).
bool _takeHandedPacket(aServer* server, aPacket* packet, bool* valid) {
  zmq_msg_t part;
  zmq_msg_init(&part);
  const bool taken = aZmq_ReceivePart(zsock_resolve(server->replyBrokerSocket), &part);
  *valid = taken && _framePacket(static_cast<const uint8_t*>(zmq_msg_data(&part)), zmq_msg_size(&part), packet);
  zmq_msg_close(&part);
  return taken;
}

// The broker reads the device link's stream on its own thread (while the stream is free, up to
// waitMs): the link's filter then runs here, in its broker form, and puts the module packets it
// hands over into handedHere, with no pair between them.
aErr _readDeviceLinkHere(aServer* server, BrokerState* broker, uint32_t waitMs) {
  BrokerRead here{server, &broker->handedHere};
  return aLink_ReadDeliveringTo(server->linkId, waitMs, _streamingPacketFilterOnBroker, &here);
}

// Reads what the device link's stream holds now on the broker's thread (while the stream is
// free): a packet that came right behind the last answer is seen before the next request goes.
void _readWhatCameBehind(aServer* server, BrokerState* broker) {
  for (int packets = 0; packets < kBehindReadLimit; ++packets) {
    const size_t before = broker->handedHere.size();
    if (_readDeviceLinkHere(server, broker, 0) != aErrNone || broker->handedHere.size() == before) break;
  }
}

// What the reader handed over before a request goes answered the request before it: one that
// repeats that answer puts the link out of step.
void _takeHandedPacketsBeforeRequest(aServer* server, BrokerState* broker) {
  _readWhatCameBehind(server, broker);
  if (!broker->handedHere.empty()) broker->outOfStep = true;
  broker->handedHere.clear();
  aPacket packet;
  bool valid = false;
  while (_takeHandedPacket(server, &packet, &valid))
    if (valid) broker->outOfStep = true;
  // Nor can anything the device link queued itself (nothing should: the filter takes it all).
  aLink_DrainPackets(server->linkId, drainAll, nullptr);
}

// Every packet the device link's reader thread handed over on the reply pair, in order.
void _takeRepliesHandedOver(aServer* server, BrokerState* broker) {
  aPacket packet;
  bool valid = false;
  while (_takeHandedPacket(server, &packet, &valid))
    if (valid) _takeModulePacket(server, broker, &packet);
}

// What the broker's own read of the device link came to: not read (the stream was not free, or
// the link is not in step: the reader thread hands over), read with nothing handed over, or
// module packets handed over on the broker's thread, taken already.
enum class DeviceRead { notRead, read, took };

// While a request awaits its answer, the broker reads the device link's stream itself: while
// its sockets are quiet for up to a slice, else only what the stream holds now. The module's
// reply then reaches it through the link's filter on its own thread, without waking the link's
// reader thread, which naps beside a stream that its callers read (however busy the broker's
// sockets, the reply is never left to that nap). Packets the reader thread handed over before
// are taken first.
DeviceRead _readDeviceLinkWhilePending(aServer* server, BrokerState* broker, bool socketsQuiet) {
  if (!broker->pending) return DeviceRead::notRead;
  const int slice = socketsQuiet ? _brokerWaitMs(broker, aTime_GetMonotonicMSTicks(), kDeviceReadSliceMs) : 0;
  const aErr read = _readDeviceLinkHere(server, broker, static_cast<uint32_t>(slice));
  if (broker->handedHere.empty()) return read == aErrNone ? DeviceRead::read : DeviceRead::notRead;
  _takeRepliesHandedOver(server, broker);
  std::vector<aPacket> handed;
  handed.swap(broker->handedHere);
  for (const aPacket& packet : handed) _takeModulePacket(server, broker, &packet);
  return DeviceRead::took;
}

// Requests of other clients (or the server's own) wait behind the pending one.
bool _othersWait(const BrokerState* broker) {
  const PendingRequest& pending = *broker->pending;
  if (pending.purpose == Purpose::own) return broker->queuedRequests > 0 || !broker->ownRequests.empty();
  if (!broker->ownRequests.empty()) return true;
  const auto owner = broker->clients.find(pending.owner);
  const size_t owners = owner == broker->clients.end() ? 0 : owner->second.requests.size();
  return broker->queuedRequests > owners;
}

// Alone, a request has the whole wait; while others wait behind it, a shorter one, and a short
// one when its address left its last request unanswered or it is the server's own.
uint64_t _replyWaitOf(const BrokerState* broker) {
  const PendingRequest& pending = *broker->pending;
  if (pending.purpose == Purpose::stepBack) return kStepBackWaitMs;
  if (!_othersWait(broker)) return kReplyWaitMs;
  return pending.shortWait ? kShortReplyWaitMs : kSharedReplyWaitMs;
}

}  // namespace

void _refreshDeadline(BrokerState* broker) {
  if (!broker->pending || broker->pending->purpose == Purpose::stepBack) return;
  broker->pending->deadlineMs = broker->pending->heardMs + _replyWaitOf(broker);
}

void _serverWorker_broker_replies(aServer* server, BrokerState* broker) {
  // Every packet waiting is looked at before the next request goes: those after the answer
  // came before that request.
  _takeRepliesHandedOver(server, broker);
  _sendQueuedRequests(server, broker);
}

void _serverWorker_broker_overdue(aServer* server, BrokerState* broker, uint64_t nowMs) {
  if (!broker->pending || nowMs < broker->pending->deadlineMs) return;
  if (broker->pending->purpose == Purpose::stepBack) {
    if (!_stepBackOverdue(server, broker, nowMs)) return;
  } else {
    _finishPending(server, broker);
  }
  _sendQueuedRequests(server, broker);
}

int _brokerWaitMs(const BrokerState* broker, uint64_t nowMs, int maxMs) {
  if (!broker->pending) return maxMs;
  const uint64_t deadline = broker->pending->deadlineMs;
  if (deadline <= nowMs) return 0;
  // A millisecond late rather than early: woken before the deadline, it would sleep again.
  return static_cast<int>(std::min<uint64_t>(deadline - nowMs + 1, static_cast<uint64_t>(maxMs)));
}

void _serverWorker_broker_frontend(aServer* server, BrokerState* broker) {
  // A few messages in a row while they come: a client that floods the frontend costs the broker
  // one look at its other sockets per few messages, not per message.
  for (int taken = 0; taken < kFrontendBatch && _takeClientPacket(server, broker); ++taken) {
  }
  _sendQueuedRequests(server, broker);
}

namespace {

// A request of the server's own that still has a reason: a disable of a stream that nobody
// enabled again meanwhile, an enable of a stream that somebody still holds.
bool _sendOwnRequest(aServer* server, BrokerState* broker) {
  const aPacket request = broker->ownRequests.front();
  broker->ownRequests.pop_front();
  const bool held = broker->streamHolders.count(_streamKeyOf(&request)) != 0;
  const bool enables = request.data[1] == streamOPTION_ENABLE;
  return held == enables && _sendRequest(server, broker, &request, kOwnTurn, std::nullopt, Purpose::own);
}

// The parts of a pooled write go before its last packet, the one answered.
void _sendClientRequest(aServer* server, BrokerState* broker, const std::string& identity,
                        const QueuedRequest& request) {
  for (size_t i = 0; i + 1 < request.packets.size(); ++i) _sendToModule(server, &request.packets[i]);
  const aPacket& last = request.packets.back();
  if (_isResponseRequired(&last)) _sendRequest(server, broker, &last, identity, request.holds);
  else _sendToModule(server, &last);
}

bool _goesToSilentAddress(const BrokerState* broker, const aPacket& request) {
  return broker->silentAddresses.count(request.address) != 0;
}

// The request a turn would send now: a client's next, or the server's own; null when none.
const aPacket* _nextRequestOf(const BrokerState* broker, const std::string& identity) {
  if (identity == kOwnTurn) return broker->ownRequests.empty() ? nullptr : &broker->ownRequests.front();
  const auto client = broker->clients.find(identity);
  if (client == broker->clients.end() || client->second.requests.empty()) return nullptr;
  return &client->second.requests.front().packets.back();
}

// A client's next request, or the server's own, waits for an address that answers.
bool _answeringRequestWaits(const BrokerState* broker) {
  for (const std::string& identity : broker->turns) {
    const aPacket* next = _nextRequestOf(broker, identity);
    if (next && !_goesToSilentAddress(broker, *next)) return true;
  }
  return false;
}

// Requests to addresses that left their last request unanswered take turns with the others:
// after one of them, the next goes to an address that answers, while any waits. However many
// clients (or the server itself) send them, another client waits for one of them at most.
bool _mustLetAnswererFirst(const BrokerState* broker, const std::string& identity) {
  const aPacket* next = _nextRequestOf(broker, identity);
  return next && broker->lastWentToSilent && _goesToSilentAddress(broker, *next) && _answeringRequestWaits(broker);
}

// The turn at the front is taken: a client with more requests waits for its next turn behind
// every client now waiting.
std::string _takeTurn(BrokerState* broker) {
  std::string identity = std::move(broker->turns.front());
  broker->turns.pop_front();
  if (broker->newcomers > 0) --broker->newcomers;
  return identity;
}

// A client with nothing waiting before comes next after the other newcomers: a client that only
// ever has one request waiting is served after the request in flight, however many requests
// others keep waiting.
void _joinTurns(BrokerState* broker, const std::string& identity) {
  broker->turns.insert(broker->turns.begin() + static_cast<long>(broker->newcomers), identity);
  ++broker->newcomers;
}

}  // namespace

void _queueRequest(aServer* server, BrokerState* broker, const std::string& identity, QueuedRequest request) {
  ClientRecord& client = broker->clients[identity];
  if (request.packets.empty()) return;
  if (client.requests.size() >= kMaxQueuedRequests) {
    // Refused at once, so that the client's wait ends and it can tell a full queue from a module
    // that does not answer; its requests already waiting keep their turns.
    const aPacket& answered = request.packets.back();
    if (!_isResponseRequired(&answered)) return;
    const aPacket refusal = _errorReplyTo(&answered, aErrBusy);
    return _answerWithPacket(server, broker, identity, &refusal);
  }
  if (client.requests.empty()) _joinTurns(broker, identity);
  client.requests.push_back(std::move(request));
  ++broker->queuedRequests;
  _refreshDeadline(broker);
}

void _queueOwnRequest(BrokerState* broker, const aPacket& request) {
  if (broker->ownRequests.size() >= kMaxOwnRequests) return;  // the module keeps that stream on
  if (broker->ownRequests.empty()) _joinTurns(broker, kOwnTurn);
  broker->ownRequests.push_back(request);
  _refreshDeadline(broker);
}

void _sendQueuedRequests(aServer* server, BrokerState* broker) {
  if (broker->link.down) return _refuseQueuedRequests(server, broker);
  while (!_awaitsAnswer(broker)) {
    if (broker->turns.empty()) return;
    _takeHandedPacketsBeforeRequest(server, broker);
    if (broker->outOfStep) {
      _stepBackIntoLine(server, broker);
      continue;
    }
    const std::string identity = _takeTurn(broker);
    if (_mustLetAnswererFirst(broker, identity)) {
      broker->turns.push_back(identity);
      continue;
    }
    if (identity == kOwnTurn) {
      if (broker->ownRequests.empty()) continue;
      if (broker->ownRequests.size() > 1) broker->turns.push_back(kOwnTurn);
      _sendOwnRequest(server, broker);
      continue;
    }
    const auto client = broker->clients.find(identity);
    if (client == broker->clients.end() || client->second.requests.empty()) continue;
    const QueuedRequest request = std::move(client->second.requests.front());
    client->second.requests.pop_front();
    --broker->queuedRequests;
    if (!client->second.requests.empty()) broker->turns.push_back(identity);  // its next turn
    _sendClientRequest(server, broker, identity, request);
  }
}

bool _takeClientPacket(aServer* server, BrokerState* broker) {
  ClientMessage message;
  if (!_takeClientMessage(server->frontend, &message)) return false;
  // Connections opened or closed before this message came are known before it is taken.
  if (server->frontendMonitor) _serverWorker_broker_monitor(server, broker);
  if (message.hasContent && message.content.empty()) {  // a client's goodbye
    _releaseClient(server, broker, message.identity);
    return true;
  }
  if (!_noteClient(broker, message.identity, message.fd)) {  // its connection has closed
    broker->trimDue = true;
    return true;
  }
  aPacket packet;
  if (!_framePacket(message.content.data(), message.content.size(), &packet)) return true;
  const std::string& identity = message.identity;
  if (!_mayBeModuleAddress(&packet)) {
    const aPacket refusal = _refusalOf(&packet);
    _answerWithPacket(server, broker, identity, &refusal);
    return true;
  }
  std::optional<StreamKey> holds;
  if (_handleStreamRequest(server, broker, identity, &packet, &holds)) return true;
  if (_handleSetUEIBytes(server, identity, &packet, broker) || _isBlacklistedPacket(&packet)) return true;
  _queueRequest(server, broker, identity, QueuedRequest{{packet}, holds});
  return true;
}

void _answerWithPacket(aServer* server, BrokerState* broker, const std::string& identity, const aPacket* packet) {
  zframe_t* frame = _aPacket_To_zFrame(packet);
  if (frame && _sendToClient(server->frontend, identity, frame) == ClientSend::gone)
    _releaseClient(server, broker, identity);
  zframe_destroy(&frame);
}

bool _sendToModule(aServer* server, const aPacket* packet) {
  return aLink_OfferPacket(server->linkId, packet) == aErrNone;
}

bool _sendRequest(aServer* server, BrokerState* broker, const aPacket* packet, const std::string& identity,
                  std::optional<StreamKey> holds, Purpose purpose) {
  broker->pending.emplace();
  PendingRequest& pending = *broker->pending;
  pending.request = *packet;
  pending.owner = identity;
  pending.holds = holds;
  pending.purpose = purpose;
  pending.shortWait = purpose == Purpose::own || broker->silentAddresses.count(packet->address) != 0;
  pending.startedMs = pending.heardMs = aTime_GetMonotonicMSTicks();
  pending.deadlineMs = pending.startedMs + kStepBackWaitMs;
  pending.unclaimedSeen = server->unclaimedPackets.load(std::memory_order_relaxed);
  _refreshDeadline(broker);
  // Awaited before it goes, so that the filter hands its answer over however soon it comes.
  _publishAwaited(server, broker, nullptr);
  if (_sendToModule(server, packet)) return true;
  broker->pending.reset();  // its owner gets no answer
  _publishAwaited(server, broker, nullptr);
  return false;
}

bool _awaitsAnswer(const BrokerState* broker) { return broker->pending.has_value(); }

void _publishAwaited(aServer* server, const BrokerState* broker, const aPacket* answered) {
  const std::lock_guard<std::mutex> hold(server->awaitedLock);
  if (broker->pending) server->awaitedRequest = broker->pending->request;
  else server->awaitedRequest.reset();
  if (answered) server->answeredRequest = *answered;
}

bool _mayBeAwaited(aServer* server, const aPacket* packet) {
  const std::lock_guard<std::mutex> hold(server->awaitedLock);
  return (server->awaitedRequest && _isReplyTo(&*server->awaitedRequest, packet)) ||
         (server->answeredRequest && _isReplyTo(&*server->answeredRequest, packet));
}

void _handReplyToBroker(aServer* server, const aPacket* packet, std::vector<aPacket>* handedHere) {
  if (!_mayBeAwaited(server, packet)) {
    server->unclaimedPackets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (handedHere) {  // the broker reads the device link on this thread
    handedHere->push_back(*packet);
    return;
  }
  uint8_t bytes[aPACKET_MAX_FRAME];
  size_t length = 0;
  if (server->replyFilterSocket && aPacket_GetBytes(packet, bytes, sizeof bytes, &length) == aErrNone)
    aZmq_SendWithoutWaiting(server->replyFilterSocket, bytes, length, 0);
}

void _serverWorker_broker(zsock_t* pipe, void* ref) {
  aServer* server = static_cast<aServer*>(ref);
  zsock_signal(pipe, 0);
  aZmqWatch watch;
  if (!_watchBrokerSockets(pipe, server, &watch)) {
    zsock_signal(pipe, 1);
    return;
  }
  void* const pipeSocket = zsock_resolve(pipe);
  void* const replies = zsock_resolve(server->replyBrokerSocket);
  void* const monitor = zsock_resolve(server->frontendMonitor);
  void* const frontend = zsock_resolve(server->frontend);
  void* const streams = zsock_resolve(server->streamBrokerSocket);
  server->publishStart = 0;
  server->publishing = 0;
  BrokerState broker;
  zsock_signal(pipe, 0);
  bool socketsQuiet = true;  // the last look at the sockets found nothing ready
  while (true) {
    _sendQueuedRequests(server, &broker);  // the server's own, after a client went
    // While an answer is owed, the broker looks at its sockets without waiting in them, and at
    // the device link's stream; once the sockets are quiet it waits in the stream instead, where
    // it may. Packets it took there are dealt with already: the sockets are looked at on the next
    // turn.
    const bool owed = _awaitsAnswer(&broker);
    const DeviceRead device = owed ? _readDeviceLinkWhilePending(server, &broker, socketsQuiet) : DeviceRead::notRead;
    const bool took = device == DeviceRead::took;
    const bool lookOnly = owed && (!socketsQuiet || device == DeviceRead::read);
    // While the device link is down, its reconnection is looked after every few milliseconds.
    const int longest = broker.link.down ? kDownPollMs : kPollMs;
    void* ready =
        took ? nullptr : watch.wait(lookOnly ? 0 : _brokerWaitMs(&broker, aTime_GetMonotonicMSTicks(), longest));
    socketsQuiet = !took && !ready;
    if (ready == pipeSocket) {
      if (!_serverWorker_broker_pipe(pipe, &broker)) break;
    } else if (ready == replies) {
      _serverWorker_broker_replies(server, &broker);
    } else if (ready == monitor) {
      _serverWorker_broker_monitor(server, &broker);
    } else if (ready == frontend) {
      _serverWorker_broker_frontend(server, &broker);
    } else if (ready == streams) {
      _serverWorker_broker_streaming(server, &broker);
    } else if (ready && server->discovery && ready == zsock_resolve(server->discovery)) {
      _serverWorker_broker_beacon(server);
    } else if (!ready && !took && watch.ended()) {
      break;  // the messaging context ends
    }
    // A request that went just now is seldom answered yet: the broker waits in the device link
    // at once; whatever else came meanwhile waits in its sockets for the answer (or a slice).
    if (!owed && _awaitsAnswer(&broker)) socketsQuiet = true;
    _serverWorker_broker_overdue(server, &broker, aTime_GetMonotonicMSTicks());
    _watchDeviceLink(server, &broker, aTime_GetMonotonicMSTicks());
    _silenceBeaconWhenDue(server);
    _noteClientRecords(server, &broker);
    _returnFreedMemoryWhenDue(&broker);
  }
  zsock_signal(pipe, 0);
}

}  // namespace aServerInternal
