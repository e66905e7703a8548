// The order of requests and replies on a device link: a reply is taken only after its request
// went out. A reply that came after its wait had ended (a module answering late, or twice)
// stays queued and looks just like the reply to the next request of the same kind, so every
// request first discards what is already queued that its reply predicate accepts. Requests of
// one kind that several threads make at once are not to lose their replies to each other: while
// one waits for its reply, another of the same kind sends without discarding.
//
// The discard sees only what was read before the request went out: a reply still on its way
// answers the next request, and the one after takes that request's reply, and so on. So a link
// on which a wait ended without its reply, or on which a reply came that nobody asked for, is out
// of step with that module: before the next request to it trusts a reply, the link steps back
// into line with an echo request carrying bytes of its own choosing. The module answers in
// order, so whatever it sent before the echo's answer is stale and dropped. An exchange that
// dropped such replies leaves the link wary: the next request steps into line again, until one
// exchange finds nothing stale (a module that doubles its replies keeps the link wary for good).
// A reply that another request waits for (one of a kind whose wait is under way) is left to it:
// the step back into line of one thread never takes another thread's reply. A module that does
// not answer the echo is waited on until it has been quiet for a moment. An
// entity reply that was missed and has not come by then may come out of order, after the echo's
// answer: the next request of its kind waits for it a while first. While every request is
// answered in time none of this runs: a request looks at one counter.
//
// Packets that nobody takes (a module that chatters, or streams to nobody) stay queued until the
// queue overflows. A request does not look at them again and again: its discard looks only at
// what came since the last discard of its kind (the inbound queue's marks), and its wait only at
// what came after the mark taken before it was sent, which its reply must follow.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/internal/Link_impl.h"
#include "common/aDefs.h"
#include "common/aLinkServing.h"
#include "common/aLinkStep.h"
#include "common/aTime.h"

namespace Tarnwick::Quillfern {

namespace {

// A wait ends at the latest this long after its deadline was noted (the sends before it may be
// held up by a full outbound queue).
constexpr uint64_t kWaitSlackMs = 3000;

// Kinds whose last wait has ended keep their entry, the next request of the kind reusing it
// (a firmware transfer makes the same few over and over), until the map holds more than this
// many entries: then every idle one goes (also those of links long gone).
constexpr size_t kKeptKinds = 32;

std::mutex sWaitingLock;
// The deadlines of the requests that wait for a reply, by device link and kind.
std::map<std::pair<aLinkID, uint64_t>, std::vector<uint64_t>> sWaiting;
// By device link and kind, the mark of the last discard: every reply of the kind queued before it
// was looked at then, so the next discard looks only past it. A kind without one looks at
// everything. Guarded by sWaitingLock; forgotten with the kind's entry of sWaiting.
std::map<std::pair<aLinkID, uint64_t>, aLinkMark> sDiscarded;
// The same for the other discards before requests (replyDrainSince), by device link and what
// they discard.
std::map<std::pair<aLinkID, uint64_t>, aLinkMark> sDrained;
// The mark taken before this thread's last request, by device link and kind: its reply can only
// come after it.
thread_local std::pair<std::pair<aLinkID, uint64_t>, aLinkMark> tLastRequest{};

// Forgets waits whose end passed without being noted (a caller that never waited).
void _forgetExpired(std::vector<uint64_t>& deadlines, uint64_t now) {
  std::erase_if(deadlines, [now](uint64_t deadline) { return deadline < now; });
}

// ---- the step of replies with requests ----

// A module may answer one kind of request late and out of order, after an echo sent later: the
// next request of a kind whose reply was missed first waits for that reply (and drops it) until
// this long after the wait that missed it ended. Owed replies older than the second bound are
// forgotten.
constexpr uint64_t kOwedWaitMs = 1000;
constexpr uint64_t kOwedKeptMs = 10000;
// Step records of links that are gone are swept once there are more than this many.
constexpr size_t kKeptStepRecords = 32;

// What one device link knows of its step with the modules it reaches.
struct StepRecord {
  std::mutex stepping;                // one step back into line at a time; taken before sStepLock
  std::bitset<256> outOfStep;         // by module address; guarded by sStepLock
  std::map<uint64_t, uint64_t> owed;  // entity reply kind -> when the wait that missed it ended; sStepLock
  std::atomic<uint64_t> unasked{0};   // replies no request waited for
  std::atomic<uint64_t> lapses{0};    // times the link fell out of step
};

bool _needsSteps(const StepRecord& record) { return record.outOfStep.any() || !record.owed.empty(); }

// Links out of step with some module, and lapses of every link: a request on a link in step
// reads the first and nothing else.
std::atomic<uint32_t> sLinksOutOfStep{0};
std::atomic<uint64_t> sAllLapses{0};
std::mutex sStepLock;
std::map<aLinkID, std::shared_ptr<StepRecord>> sSteps;

std::atomic<uint64_t> sLastSweepMs{0};

// Forgets the records of links that are gone (ids are never reused), under sStepLock: a link
// destroyed out of step no longer keeps every request of the process off its fast path.
void _sweepGoneLinksLocked() {
  std::erase_if(sSteps, [](const auto& entry) {
    if (aLink_GetStatus(entry.first) != INVALID_LINK_STREAM) return false;
    if (_needsSteps(*entry.second)) --sLinksOutOfStep;
    return true;
  });
}

// At most once a second.
void _sweepGoneLinks() {
  const uint64_t now = aTime_GetMonotonicMSTicks();
  uint64_t last = sLastSweepMs.load();
  if (now - last < 1000 || !sLastSweepMs.compare_exchange_strong(last, now)) return;
  std::lock_guard lock(sStepLock);
  _sweepGoneLinksLocked();
}

std::shared_ptr<StepRecord> _stepRecord(aLinkID link, bool make) {
  std::lock_guard lock(sStepLock);
  const auto found = sSteps.find(link);
  if (found != sSteps.end()) return found->second;
  if (!make) return nullptr;
  if (sSteps.size() >= kKeptStepRecords) _sweepGoneLinksLocked();
  return sSteps.emplace(link, std::make_shared<StepRecord>()).first->second;
}

// Changes the record under sStepLock, keeping the count of links that need steps.
template <class Change>
void _change(StepRecord& record, Change change) {
  std::lock_guard lock(sStepLock);
  const bool before = _needsSteps(record);
  change();
  const bool after = _needsSteps(record);
  if (after && !before) ++sLinksOutOfStep;
  if (before && !after) --sLinksOutOfStep;
}

void _markInStep(StepRecord& record, uint8_t module) {
  _change(record, [&] { record.outOfStep.reset(module); });
}

void _settle(StepRecord& record, uint64_t kind) {
  _change(record, [&] { record.owed.erase(kind); });
}

// Whether the module is out of step, and whether a reply of the kind is owed (forgetting owed
// replies that are long past).
void _lookUp(StepRecord& record, uint8_t module, uint64_t kind, bool* outOfStep, bool* owes) {
  const uint64_t now = aTime_GetMonotonicMSTicks();
  _change(record, [&] {
    std::erase_if(record.owed, [now](const auto& owed) { return now - owed.second > kOwedKeptMs; });
    *outOfStep = record.outOfStep.test(module);
    *owes = kind != 0 && record.owed.count(kind) != 0;
  });
}

// The module is out of step; with a kind, a reply of that kind is owed.
void _lapse(StepRecord& record, uint8_t module, uint64_t kind) {
  ++record.lapses;
  ++sAllLapses;
  const uint64_t now = aTime_GetMonotonicMSTicks();
  _change(record, [&] {
    record.outOfStep.set(module);
    if (kind != 0) record.owed[kind] = now;
  });
}

// The kind of an entity reply; 0 for any other packet.
uint64_t _entityKind(const aPacket& packet) {
  if (packet.dataSize <= 2 || (packet.data[2] & UEI_INDEX_STREAM)) return 0;
  return replyKindOfEntity(packet.address, packet.data[0], packet.data[1], packet.data[2]);
}

uint8_t _ofKind(const aPacket* packet, const void* kind) {
  return _entityKind(*packet) == *static_cast<const uint64_t*>(kind);
}

// A packet that answers something the link asked: an echo's answer, or an entity reply of a kind
// requested on the link lately. Whatever else a module sends unasked (stream samples, packets of
// its own) is dropped too while the link steps into line, but is no sign of replies out of step.
bool _looksLikeReply(aLinkID link, const aPacket& packet) {
  if (packet.dataSize > 0 && packet.data[0] == cmdECHO) return true;
  const uint64_t kind = _entityKind(packet);
  if (kind == 0) return false;
  std::lock_guard lock(sWaitingLock);
  return sWaiting.count({link, kind}) != 0;
}

// The request that steps into line: its link and the kind of its reply (0: none).
struct StepClaims {
  aLinkID link;
  uint64_t ownKind;
};

// Whether a request other than the one stepping into line waits for a reply like this packet:
// an entity reply of a kind with a wait under way that is not the stepping request's own. Such a
// reply is that request's to take (or to judge), not the step's to drop. Replies of the stepping
// request's own kind that another request of the kind waits for too cannot be told apart: they
// are left as well.
uint8_t _claimedByAnother(const aPacket* packet, const void* ref) {
  const auto& claims = *static_cast<const StepClaims*>(ref);
  const uint64_t kind = _entityKind(*packet);
  if (kind == 0) return 0;
  std::lock_guard lock(sWaitingLock);
  const auto found = sWaiting.find({claims.link, kind});
  if (found == sWaiting.end()) return 0;
  const uint64_t now = aTime_GetMonotonicMSTicks();
  const auto waits =
      std::count_if(found->second.begin(), found->second.end(), [now](uint64_t deadline) { return deadline >= now; });
  return waits > (kind == claims.ownKind ? 1 : 0);
}

// What the step back into line took: stale replies counted, owed ones settled.
struct StaleCount {
  aLinkID link;
  StepRecord* record;
  uint64_t stale;
};

// A packet taken while stepping into line: counted when it is a reply that came too late, and
// an owed reply of its kind has come.
void _countStale(const aPacket* packet, void* ref) {
  auto& count = *static_cast<StaleCount*>(ref);
  if (_looksLikeReply(count.link, *packet)) ++count.stale;
  if (const uint64_t kind = _entityKind(*packet)) _settle(*count.record, kind);
}

// Steps into line with the module: whatever it sent before an echo's answer is dropped, but the
// replies other requests wait for.
aErr _stepWithEcho(aLinkID link, StepRecord& record, uint8_t module, uint64_t ownKind) {
  const StepClaims claims{link, ownKind};
  StaleCount count{link, &record, 0};
  const aLinkStep step{module, _claimedByAnother, &claims, _countStale, &count};
  bool answered = false;
  const aErr stepped = aLink_StepIntoLine(link, &step, &answered);
  record.unasked += count.stale;
  // Stale replies came before the echo's answer: the link stays wary, and the next request
  // steps into line too.
  if (stepped == aErrNone && !(answered && count.stale > 0)) _markInStep(record, module);
  return stepped;
}

// A reply of this kind was missed and has not come since: it is waited for (and dropped) until
// kOwedWaitMs after the wait that missed it, in case the module answers it out of order.
void _awaitOwed(aLinkID link, StepRecord& record, uint64_t kind) {
  uint64_t missedAt = 0;
  {
    std::lock_guard lock(sStepLock);
    const auto owed = record.owed.find(kind);
    if (owed == record.owed.end()) return;
    missedAt = owed->second;
  }
  const uint64_t now = aTime_GetMonotonicMSTicks();
  aPacket packet;
  if (now < missedAt + kOwedWaitMs && aLink_AwaitFirstInto(link, _ofKind, &kind, missedAt + kOwedWaitMs - now, &packet))
    ++record.unasked;
  _settle(record, kind);
}

}  // namespace

void replyStepLost(aLinkID link, uint8_t module, uint64_t kind) { _lapse(*_stepRecord(link, true), module, kind); }

void replyStepUnasked(aLinkID link, uint8_t module, uint64_t count, uint64_t kind) {
  if (count == 0) return;
  const std::shared_ptr<StepRecord> record = _stepRecord(link, true);
  record->unasked += count;
  _lapse(*record, module, 0);
  if (kind != 0) _settle(*record, kind);  // an owed reply of the kind came
}

aErr replyStepIntoLine(aLinkID link, uint8_t module, uint64_t kind) {
  if (sLinksOutOfStep.load(std::memory_order_relaxed) == 0) return aErrNone;
  const std::shared_ptr<StepRecord> record = _stepRecord(link, false);
  bool outOfStep = false, owes = false;
  if (record) _lookUp(*record, module, kind, &outOfStep, &owes);
  if (!outOfStep && !owes) {
    _sweepGoneLinks();  // some other link is out of step: it may be gone
    return aErrNone;
  }
  std::lock_guard stepping(record->stepping);
  _lookUp(*record, module, kind, &outOfStep, &owes);  // another request may have stepped meanwhile
  const aErr stepped = outOfStep ? _stepWithEcho(link, *record, module, kind) : aErrNone;
  if (stepped == aErrNone && kind != 0) _awaitOwed(link, *record, kind);
  return stepped;
}

uint64_t replyStepMark(aLinkID link) {
  const std::shared_ptr<StepRecord> record = _stepRecord(link, false);
  return record ? record->lapses.load() : 0;
}

bool replyStepKept(aLinkID link, uint64_t mark) {
  if (sAllLapses.load(std::memory_order_relaxed) == 0) return true;
  return replyStepMark(link) == mark;
}

aErr replyExchangeEnd(aLinkID link, uint8_t module, uint64_t mark, aPacketFilterProc filter, const void* match) {
  aLink_ReadDelivering(link, 0);
  replyStepUnasked(link, module, aLink_DrainPackets(link, filter, match), 0);
  return replyStepKept(link, mark) ? aErrNone : aErrDuplicate;
}

uint64_t replyStepUnaskedCount(aLinkID link) {
  const std::shared_ptr<StepRecord> record = _stepRecord(link, false);
  return record ? record->unasked.load() : 0;
}

// What the stream holds now is delivered first (one read that finds nothing, as a rule), so
// that the discard also sees a reply that came right behind the last one taken.
// The discard looks only at what came since the last discard of the kind (packets that nobody
// takes cost it nothing), and the request's wait only at what comes after the mark taken here.
aErr replyOrderBeforeRequest(aLinkID link, uint8_t module, uint64_t kind, aPacketFilterProc filter, const void* match,
                             uint64_t waitMs) {
  aLink_ReadDelivering(link, 0);
  const aLinkMark mark = aLink_GetInboundMark(link);
  const uint64_t now = aTime_GetMonotonicMSTicks();
  bool othersWait;
  aLinkMark since{};
  {
    std::lock_guard lock(sWaitingLock);
    std::vector<uint64_t>& deadlines = sWaiting[{link, kind}];
    _forgetExpired(deadlines, now);
    othersWait = !deadlines.empty();
    deadlines.push_back(now + waitMs + kWaitSlackMs);
    if (!othersWait) since = std::exchange(sDiscarded[{link, kind}], mark);
  }
  // A thread that sends several requests of a kind before it waits keeps the first one's mark:
  // each of its waits may be for any of them.
  if (!othersWait || tLastRequest.first != std::make_pair(link, kind)) tLastRequest = {{link, kind}, mark};
  if (!othersWait) replyStepUnasked(link, module, aLink_DrainPacketsSince(link, since, filter, match), kind);
  const aErr stepped = replyStepIntoLine(link, module, kind);
  if (stepped != aErrNone) replyOrderAfterWait(link, kind);  // the request is not sent
  return stepped;
}

bool replyOrderAfterWait(aLinkID link, uint64_t kind) {
  std::lock_guard lock(sWaitingLock);
  const auto found = sWaiting.find({link, kind});
  if (found == sWaiting.end()) return false;
  std::vector<uint64_t>& deadlines = found->second;
  const bool asked = !deadlines.empty();
  if (asked) deadlines.erase(std::min_element(deadlines.begin(), deadlines.end()));
  _forgetExpired(deadlines, aTime_GetMonotonicMSTicks());
  if (deadlines.empty() && sWaiting.size() > kKeptKinds) {
    std::erase_if(sWaiting, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(sDiscarded, [](const auto& entry) { return sWaiting.count(entry.first) == 0; });
  }
  return asked;
}

aLinkMark replyOrderMark(aLinkID link, uint64_t kind) {
  return tLastRequest.first == std::make_pair(link, kind) ? tLastRequest.second : aLinkMark{};
}

uint32_t replyDrainSince(aLinkID link, uint64_t key, aPacketFilterProc filter, const void* match) {
  const aLinkMark mark = aLink_GetInboundMark(link);
  aLinkMark since{};
  {
    std::lock_guard lock(sWaitingLock);
    if (sDrained.size() > kKeptKinds) sDrained.clear();  // links long gone: at worst a full look once
    since = std::exchange(sDrained[{link, key}], mark);
  }
  return aLink_DrainPacketsSince(link, since, filter, match);
}

}  // namespace Tarnwick::Quillfern
