// Direct device links: their creation over USB, TCP/IP, a serial port or a caller's stream,
// their use counts, reset and destruction, and the two raw module queries.
#include <atomic>

#include "common/aDefs.h"
#include "common/aLink.h"
#include "common/aLinkServing.h"
#include "common/aLinkStep.h"
#include "common/aMutex.h"
#include "common/aStream.h"
#include "common/aStreamsocket.h"
#include "common/aTime.h"
#include "common/aTransports.h"
#include "common/aUEI.h"
#include "common/discover.h"
#include "common/internal/aLinkRegistry.h"
#include "common/internal/aLink_internal.h"

namespace {

// Identifiers of a link over a caller's stream: such links are never looked up again.
constexpr uint32_t kStreamLinkSerial = 0xFFFFFFFF;

// A reset tries this many times to make the new stream, pausing after every failed try.
constexpr int kResetTries = 20;
constexpr uint32_t kResetPauseMs = 100;

// The size of the model's answer: [cmdSYSTEM][UEI_GET | sysOPTION_MODEL][index][model].
constexpr uint8_t kModelAnswerSize = 4;

// ---- creation ---------------------------------------------------------------------------------

// Made on the first creation; never destroyed, as the registry's lock.
aMutex* sCreationLock() {
  static aMutex* const lock = aMutex_Create("aLink_Creation");
  return lock;
}

// Holds the creation lock so that finding a module's link and making it when there is none is
// one step: a second creator for the same module waits and then finds the first one's link (or
// nothing, when that failed), never a link half made or about to be torn down.
class sCreationHold {
 public:
  sCreationHold() : _lock(sCreationLock()) { _held = _lock && aMutex_Lock(_lock) == aErrNone; }
  ~sCreationHold() {
    if (_held) aMutex_Unlock(_lock);
  }
  sCreationHold(const sCreationHold&) = delete;
  sCreationHold& operator=(const sCreationHold&) = delete;
  bool held() const { return _held; }

 private:
  aMutex* _lock;
  bool _held = false;
};

// Looks for the module's link of that type. True when that settles the creation: *id is then
// the link, counted once more, or 0 for a served link.
bool sReuseExisting(uint32_t serialNumber, linkType type, aLinkID* id) {
  const aErr found = sAddUseByIdentifier(serialNumber, type, true, id);
  if (found == aErrBusy) *id = 0;
  return found == aErrNone || found == aErrBusy;
}

// Brings a newly registered entry up over the stream (null when it could not be made): the
// link takes the stream, is counted once, started and, when asked, synchronised. Any failure
// destroys the entry with whatever was built, stream included, and gives 0.
aLinkID sBringUp(aLinkID id, aStream* stream, bool synchronise) {
  if (!stream) {
    aLink_Destroy(&id);
    return 0;
  }
  if (aLink_Init(id, stream) != id) {  // the stream is still ours
    aStream_Destroy(&stream);
    aLink_Destroy(&id);
    return 0;
  }
  sAddUse(id);
  aErr result = aLink_Start(id);
  if (result == aErrNone && synchronise) result = aLink_Sync(id);
  if (result != aErrNone) {
    aLink_Destroy(&id);  // the only use: the link goes, stream included
    return 0;
  }
  return id;
}

// ---- destruction ------------------------------------------------------------------------------

// Tears down an entry whose last use is gone and that is out of the registry already. The
// engine's own stop delivers force-route off without looking the id up again; the server and
// the chained link go once the engine no longer carries their traffic.
aErr sTearDown(aLinkEntry* entry) {
  aLink* link = entry->link;
  aErr result = aErrNone;
  if (!link) {
    result = aErrUnknown;
  } else if (aVALIDLINK(link)) {
    aLink_SetUserPacketFilter(link, nullptr, nullptr);
    aLink_Stop(link);
    if (aServer* server = entry->server.load()) {
      if (auto destroyServer = aLink_ServedProcs().destroyServer) {
        destroyServer(&server);
        entry->server = server;
      }
    }
    if (aLinkID chained = entry->chainedID.exchange(0)) aLink_Destroy(&chained);
    result = aLink_Finish(link);
  }
  sFreeEntry(&entry);
  return result;
}

// ---- reset ------------------------------------------------------------------------------------

bool sCanRemakeStream(const aLinkEntry& entry) {
  switch (entry.type) {
    case USB:
    case TCPIP:
      return true;
    case SERIAL:
      return !entry.serialPort.empty();
    case ORVANE:
      return aLink_ServedProcs().createClientStream != nullptr;
    default:  // a caller's stream: nothing to make it from again
      return false;
  }
}

// A reset's try is given up once its abort (when given) is abandoned or the link is being torn
// down.
struct sResetTry {
  const aLinkEntry* entry;
  aLinkResetAbort* abort;
};

bool sResetGivenUp(void* ref) {
  const auto* resetTry = static_cast<const sResetTry*>(ref);
  return !aVALIDLINK(resetTry->entry->link) || (resetTry->abort && resetTry->abort->abandoned());
}

// A connect that takes long (a module host that does not answer) is given up with the try.
aErr sMakeStream(const aLinkEntry& entry, aStream** stream, sResetTry* resetTry) {
  switch (entry.type) {
    case USB:
      return aStream_CreateUSB(entry.identifiers[0], stream);
    case TCPIP:
      return aStream_CreateSocketUnless(entry.identifiers[1], static_cast<uint16_t>(entry.identifiers[2]),
                                        sResetGivenUp, resetTry, stream);
    case SERIAL:  // a port that came back under its path (a serial adapter plugged in again)
      return aStream_CreateSerial_Packetized(entry.serialPort.c_str(), entry.baudIndex, 0, 0, 0, stream);
    case ORVANE:
      if (auto createClientStream = aLink_ServedProcs().createClientStream)
        return createClientStream(entry.identifiers[0], static_cast<uint16_t>(entry.identifiers[1]), stream);
      return aErrParam;
    default:
      return aErrParam;
  }
}

// Given up (aErrCancel) once the abort, when given, is abandoned or the link is being torn down.
aErr sMakeStreamWithRetries(const aLinkEntry& entry, aStream** stream, aLinkResetAbort* abort) {
  aErr result = aErrParam;
  sResetTry resetTry{&entry, abort};
  for (int attempt = 0; attempt < kResetTries && !sResetGivenUp(&resetTry); ++attempt) {
    *stream = nullptr;
    result = sMakeStream(entry, stream, &resetTry);
    if (result == aErrNone && *stream) return aErrNone;
    if (*stream) aStream_Destroy(stream);
    if (!abort) aTime_MSSleep(kResetPauseMs);
    else if (!abort->pause(kResetPauseMs)) break;
  }
  if (sResetGivenUp(&resetTry)) return aErrCancel;
  return result == aErrNone ? aErrResource : result;
}

// Set on a thread while a reset replaces a link's transport. Not a cache: it decides what the
// stream procedures the reset reaches do (a client stream deleted then hands its held streams
// to the one made next, see aLink_ReplacingTransportOnThisThread). It stays a record of the
// thread because the reset reaches them only through calls whose signatures are fixed and carry
// no such flag: the stream's delete procedure (the transport's record alone, by aStream_Destroy)
// and the client stream's creator (address, port, stream).
thread_local bool tReplacingTransport = false;

// Marks the reset's replacement of a transport on this thread, for the stream procedures.
class sReplacingTransport {
 public:
  sReplacingTransport() { tReplacingTransport = true; }
  ~sReplacingTransport() { tReplacingTransport = false; }
  sReplacingTransport(const sReplacingTransport&) = delete;
  sReplacingTransport& operator=(const sReplacingTransport&) = delete;
};

// ---- queries ----------------------------------------------------------------------------------

// What a packet a question took is to it: its answer, a refusal (with the code it carries, given
// as the value), or a packet of its shape that answers something else.
enum class sVerdict { answer, refusal, refusalWithCode, notItsAnswer };

// A question to the module whose answer is told apart from every other packet the link carries.
// It takes only what `takes` accepts (its answer, or what could be mistaken for it: a late or
// unasked reply of the same shape); everything else stays queued for whoever waits for it.
// `judge` says what a packet taken is, and gives the answer's value. `module` is the module the
// link steps into line with; 0 when the question is what learns it (its answer comes from it).
struct sQuestion {
  uint8_t to;
  uint8_t dataSize;
  const uint8_t* data;
  uint8_t module;
  aPacketFilterProc takes;
  const void* ref;
  sVerdict (*judge)(const aPacket& packet, const void* ref, uint8_t* value);
};

// The step back into line leaves alone what the question would not take: other requests wait
// for it.
uint8_t sNotTakenBy(const aPacket* packet, const void* ref) {
  const auto& question = *static_cast<const sQuestion*>(ref);
  return !question.takes(packet, question.ref);
}

// Drops what the module sent of the question's kind before an echo's answer, or until it is
// quiet.
aErr sStepIntoLine(aLinkID id, const sQuestion& question, uint8_t module) {
  const aLinkStep step{module, sNotTakenBy, &question, nullptr, nullptr};
  bool answered = false;
  return aLink_StepIntoLine(id, &step, &answered);
}

// The answer a question took: its value and where it came from; and whether packets it would
// take that were not its answer came first (dropped on the way).
struct sAnswer {
  uint8_t value = 0;
  uint8_t from = 0;
  bool afterStrays = false;
};

// Asks once and waits for the answer to exactly that question. aErrTimeout without an answer
// (aErrIO when only strays came); for a refusal the code it carries, else aErrIO.
aErr sAskOnce(aLinkID id, const sQuestion& question, sAnswer* answer) {
  aPacket request;
  if (aPacket_Fill(&request, question.to, question.dataSize, question.data) != aErrNone) return aErrResource;
  const aErr queued = aLink_PutPacket(id, &request);
  if (queued != aErrNone) return queued;
  const uint64_t deadline = aTime_GetMonotonicMSTicks() + aMODULE_REPLY_WAIT_MS;
  for (uint64_t now = aTime_GetMonotonicMSTicks(); now < deadline; now = aTime_GetMonotonicMSTicks()) {
    aPacket packet;
    if (!aLink_AwaitFirstInto(id, question.takes, question.ref, deadline - now, &packet)) break;
    switch (question.judge(packet, question.ref, &answer->value)) {
      case sVerdict::answer:
        answer->from = packet.address;
        return aErrNone;
      case sVerdict::refusal:
        return aErrIO;
      case sVerdict::refusalWithCode:
        return aError_FromRefusalCode(answer->value);
      case sVerdict::notItsAnswer:
        answer->afterStrays = true;
        break;
    }
  }
  return answer->afterStrays ? aErrIO : aErrTimeout;
}

// Asks until the answer is one the link can trust. What the question would take that came
// before its answer (queued before it went, or come first) was late or unasked: the link is out
// of step, so it steps back into line with the module and asks once more. A question that
// learns the module's address steps with the module the first answer came from. aErrIO when
// the link is out of step again after its step. *value is written only with a trusted answer.
aErr sAskTrusted(aLinkID id, const sQuestion& question, uint8_t* value) {
  aLink_ReadDelivering(id, 0);  // an answer that came right behind the last one taken is seen too
  bool outOfStep = aLink_DrainPackets(id, question.takes, question.ref) > 0;
  uint8_t module = question.module;
  bool stepped = false;
  // At most: the answer that names the module, the one that shows the link out of step again,
  // and the one after the step.
  for (int asks = 0; asks < 3; ++asks) {
    if (outOfStep && module) {
      if (stepped) return aErrIO;
      const aErr inLine = sStepIntoLine(id, question, module);
      if (inLine != aErrNone) return inLine;
      stepped = true;
      outOfStep = false;
    }
    sAnswer answer;
    const aErr asked = sAskOnce(id, question, &answer);
    if (asked != aErrNone) return asked;
    if (answer.afterStrays) {
      outOfStep = true;  // the answer came after a packet of its shape nobody asked for: it may be another's
    } else if (!outOfStep) {
      *value = answer.value;
      return aErrNone;
    }
    if (!module) module = answer.from;
  }
  return aErrIO;
}

// The address question: an empty packet to cmdMAGIC, answered by an empty packet from the
// module's address. A link sharing server that cannot pass the question on refuses it with
// [cmdMAGIC][code] (its clients' streams carry that; on any other link a packet from an odd
// address or 0 never arrives: the link takes it for a loss of step and synchronises again).
constexpr uint8_t kNoData = 0;

bool sIsAddressRefusal(const aPacket* packet) { return packet->address == cmdMAGIC && packet->dataSize == 1; }

uint8_t sMayAnswerAddress(const aPacket* packet, const void*) {
  return packet->dataSize == 0 || sIsAddressRefusal(packet);
}

sVerdict sJudgeAddress(const aPacket& packet, const void*, uint8_t* address) {
  if (sIsAddressRefusal(&packet)) {
    *address = packet.data[0];
    return sVerdict::refusalWithCode;
  }
  *address = packet.address;
  return sVerdict::answer;
}

// The model question and its answer: [cmdSYSTEM][UEI_GET | sysOPTION_MODEL][index 0] to the
// module, answered [cmdSYSTEM][sysOPTION_MODEL][index 0][model] from its address (the index with
// its error bit when the module refuses).
constexpr uint8_t kModelQuestion[3] = {cmdSYSTEM, UEI_GET | sysOPTION_MODEL, UEI_INDEX_REQUEST | 0};

bool sIsModelAnswer(const aPacket& packet, uint8_t address) {
  return packet.address == address && packet.dataSize >= 3 && packet.data[0] == cmdSYSTEM &&
         packet.data[1] == sysOPTION_MODEL && (packet.data[2] & ~UEI_INDEX_ERROR) == 0;
}

// A reply of the system entity from the module (what the question's answer is, or what looks
// like it: a late or unasked reply of another option or index). Stream samples are no replies.
uint8_t sIsSystemReply(const aPacket* packet, const void* ref) {
  const uint8_t address = *static_cast<const uint8_t*>(ref);
  if (packet->address != address || packet->dataSize == 0 || packet->data[0] != cmdSYSTEM) return 0;
  return packet->dataSize < 3 || !(packet->data[2] & UEI_INDEX_STREAM);
}

sVerdict sJudgeModel(const aPacket& packet, const void* ref, uint8_t* model) {
  if (!sIsModelAnswer(packet, *static_cast<const uint8_t*>(ref))) return sVerdict::notItsAnswer;
  if (packet.dataSize != kModelAnswerSize || (packet.data[2] & UEI_INDEX_ERROR)) return sVerdict::refusal;
  *model = packet.data[3];
  return sVerdict::answer;
}

}  // namespace

aLinkID aLink_CreateUSB(uint32_t serialNumber) {
  sCreationHold hold;
  aLinkID id = 0;
  if (!hold.held() || sReuseExisting(serialNumber, USB, &id)) return id;
  id = sCreate(serialNumber, 0, USB);
  if (!id) return 0;
  aStream* stream = nullptr;
  aStream_CreateUSB(serialNumber, &stream);
  return sBringUp(id, stream, true);
}

aLinkID aLink_CreateTCPIP(uint32_t serialNumber, uint32_t ipv4, uint16_t port) {
  sCreationHold hold;
  aLinkID id = 0;
  if (!hold.held() || sReuseExisting(serialNumber, TCPIP, &id)) return id;
  id = sCreate2(serialNumber, ipv4, port, TCPIP);
  if (!id) return 0;
  aStream* stream = nullptr;
  aStream_CreateSocket(ipv4, port, &stream);
  return sBringUp(id, stream, false);
}

aLinkID aLink_CreateSerial(uint32_t serialNumber, const char* portPath, uint32_t baudRate) {
  sCreationHold hold;
  aLinkID id = 0;
  if (!hold.held() || sReuseExisting(serialNumber, SERIAL, &id)) return id;
  const int32_t baudIndex = aSerial_BaudIndex(baudRate);
  if (baudIndex < 0) return 0;
  id = sCreate(serialNumber, 0, SERIAL);
  if (!id) return 0;
  if (portPath) {
    aLinkEntry* entry = sLookupEntryByID(id);
    entry->serialPort = portPath;
    entry->baudIndex = baudIndex;
  }
  aStream* stream = nullptr;
  aStream_CreateSerial_Packetized(portPath, baudIndex, 0, 0, 0, &stream);
  return sBringUp(id, stream, false);
}

aLinkID aLink_CreateClient(uint32_t ipv4, uint16_t port, aLinkID reference) {
  if (reference) return sAddUse(reference) == aErrNone ? reference : 0;
  sCreationHold hold;
  if (!hold.held()) return 0;
  // The counter makes every client link its own entry, also for the same server.
  static uint32_t clientCount = 0;
  const aLinkID id = sCreate2(ipv4, port, clientCount, ORVANE);
  if (!id) return 0;
  ++clientCount;
  aStream* stream = nullptr;
  if (auto createClientStream = aLink_ServedProcs().createClientStream) createClientStream(ipv4, port, &stream);
  return sBringUp(id, stream, false);
}

aLinkID aLink_Create(aStream* stream) {
  const aLinkID id = stream ? sCreate(kStreamLinkSerial, 0, UNSPECIFIED) : 0;
  if (!id) {
    aStream_Destroy(&stream);
    return 0;
  }
  return sBringUp(id, stream, false);
}

aErr aLink_Destroy(aLinkID* id) {
  if (!id) return aErrParam;
  aLinkEntry* last = nullptr;
  const aErr released = sReleaseUse(*id, &last);
  *id = 0;
  if (released != aErrNone) return aErrParam;
  return last ? sTearDown(last) : aErrNone;
}

bool aLink_ReplacingTransportOnThisThread() { return tReplacingTransport; }

aErr aLink_Reset(aLinkID id) { return aLink_ResetUnlessAbandoned(id, nullptr); }

aErr aLink_ResetUnlessAbandoned(aLinkID id, aLinkResetAbort* abort) {
  const aLinkEntryRef entry = sHoldEntry(id);  // held: a destroy may race the reset
  return aLink_ResetLink(entry.get(), abort);
}

aErr aLink_ResetLink(aLinkEntry* entry, aLinkResetAbort* abort) {
  if (!entry || !aVALIDLINK(entry->link)) return aErrParam;
  // Checked before anything stops: a link whose stream cannot be made again keeps the one it has.
  if (!sCanRemakeStream(*entry)) return aErrParam;
  aLink* link = entry->link;
  aStream* stream = nullptr;
  aErr result = aErrNone;
  {
    const sReplacingTransport replacing;
    result = aLink_DropTransport(link);
    if (result != aErrNone) return result;
    result = sMakeStreamWithRetries(*entry, &stream, abort);
  }
  if (result != aErrNone) return result;
  result = aLink_AttachTransport(link, stream);
  if (result != aErrNone) {
    aStream_Destroy(&stream);
    return result;
  }
  return aLink_Start(entry->id);
}

aErr aLinkInternal::_aLink_GetModuleAddress(aLinkID id, uint8_t* address) {
  if (!address) return aErrParam;
  const sQuestion question{cmdMAGIC, 0, &kNoData, 0, sMayAnswerAddress, nullptr, sJudgeAddress};
  return sAskTrusted(id, question, address);
}

aErr aLink_AskModuleAddress(aLinkID id, uint8_t* address) {
  return aLinkInternal::_aLink_GetModuleAddress(id, address);
}

aErr aLinkInternal::_aLink_GetModel(aLinkID id, uint8_t address, uint8_t* model) {
  if (!model) return aErrParam;
  const sQuestion question{address,    sizeof kModelQuestion, kModelQuestion, address, sIsSystemReply, &address,
                           sJudgeModel};
  return sAskTrusted(id, question, model);
}
