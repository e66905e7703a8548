/*
 * Carries out entity requests for one entity class and index on a module. Each operation that
 * talks to the module gets the link through the impl, fails with aErrResource when there is none,
 * and otherwise hands the module address and the request to the link. Scalar gets read the link's
 * stream cache first and send a get only on a cache miss. Sets send, then wait for an
 * acknowledgement whose option carries UEI_ACK. Byte values come back as numbered chunks, taken
 * one sequence number at a time by sUEIBytesFilter and copied on by _takeChunk until a chunk says
 * none follow.
 */
#include "api/Entity.h"

#include <cstring>
#include <optional>
#include <utility>

#include "api/Link.h"
#include "api/Module.h"
#include "api/internal/Entity_impl.h"

namespace Tarnwick::Quillfern {

namespace {

// The store entity's class and the three options its set takes. The value each set carries is this
// entity's own class and index (see _storeRequest).
constexpr uint8_t kStoreEntityClass = 0x5C;
constexpr uint8_t kStoreSave = 0;
constexpr uint8_t kStoreFactoryDefaults = 1;
constexpr uint8_t kStoreLoad = 2;

// The scalar a reply carried, by its type; false when it carried none.
bool _replyValue(const uei& reply, uint32_t* value) {
  // Byte and short values widen to 32 bits. VOID, BYTES and any other type report no value, which
  // both callers turn into aErrSize.
  switch (reply.type) {
    case UEI_TYPE_BYTE:
      *value = reply.value.byteVal;
      return true;
    case UEI_TYPE_SHORT:
      *value = reply.value.shortVal;
      return true;
    case UEI_TYPE_INT:
      *value = reply.value.intVal;
      return true;
    default:
      return false;
  }
}

// Shared body of the scalar gets. The request's type (VOID, or BYTE with the subindex in byteVal)
// is what getUEI reads as the subindex choice. aErrStreamStale still counts as a value, so a stale
// cached sample is stored and its code returned. The cast narrows the value: a cached 0x12345 read
// through getUEI8 stores 0x45.
template <class T>
aErr _getScalar(EntityClass& entity, uint8_t option, uei& request, T* out) {
  if (!out) return aErrParam;
  const aErr result = entity.getUEI(option, &request);
  if (result != aErrNone && result != aErrStreamStale) return result;
  uint32_t value = 0;
  if (!_replyValue(request, &value)) return aErrSize;
  *out = static_cast<T>(value);
  return result;
}

// A zeroed record of the given type. Every other field, the subindex and sequence included, starts
// at 0.
uei _request(uint32_t type) {
  uei request{};
  request.type = type;
  return request;
}

}  // namespace

// No module means no link. Every caller turns the null into aErrResource.
Link* EntityClass::impl::link() const { return module ? module->getLink() : nullptr; }

EntityClass::EntityClass() : _impl(std::make_unique<impl>()) { _impl->owner = this; }

EntityClass::~EntityClass() = default;

// Only records the binding; nothing is sent and the module is not checked. A null module shows up
// later as aErrResource.
void EntityClass::init(Module* module, uint8_t entityClass, uint8_t index) {
  _impl->module = module;
  _impl->entityClass = entityClass;
  _impl->index = index;
}

uint8_t EntityClass::getIndex() const { return _impl->index; }

// The raw packet methods below only add the module's address; the checks and the waits are the
// link's.
aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->sendPacket(_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->receivePacket(_impl->module->getModuleAddress(), match, length, buffer);
}

aErr EntityClass::requestPacket(const uint8_t* request, uint8_t size, const Link::RawReply& reply, uint8_t* length,
                                uint8_t* buffer) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->requestPacket(_impl->module->getModuleAddress(), request, size, reply, length, buffer);
}

aErr EntityClass::awaitPacket(const Link::RawReply& reply, uint8_t* length, uint8_t* buffer) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->awaitPacket(_impl->module->getModuleAddress(), reply, length, buffer);
}

aErr EntityClass::getUEI(uint8_t option, uei* value) {
  // The option check comes before the link lookup, so a bad option fails with aErrParam even on an
  // unbound entity.
  if (!value || option > UEI_OPTION_MASK) return aErrParam;
  Link* link = _impl->link();
  if (!link) return aErrResource;
  const uint8_t address = _impl->module->getModuleAddress();
  const uint8_t entityClass = _impl->entityClass;
  const uint8_t index = _impl->index;

  // This must be read before the record is reused for the request and the reply below. A BYTE
  // record names a subindex in byteVal; any other type asks for subindex 0.
  const uint8_t subindex = value->type == UEI_TYPE_BYTE ? value->value.byteVal : 0;
  uint32_t cached = 0;
  const aErr fromCache = link->getStreamValue(address, entityClass, option, index, subindex, &cached);
  // aErrNotFound is the only cache answer that goes on to ask the module. Any other result, errors
  // included, is returned as is. Only a fresh or stale hit fills the record, always as an INT.
  if (fromCache != aErrNotFound) {
    if (fromCache == aErrNone || fromCache == aErrStreamStale) {
      value->value.intVal = cached;
      value->type = UEI_TYPE_INT;
    }
    return fromCache;
  }

  // The request is built in the caller's record, with the GET flag on the option and the request
  // flag on the index.
  value->module = address;
  value->command = entityClass;
  value->option = static_cast<uint8_t>(option | UEI_GET);
  value->index = static_cast<uint8_t>(index | UEI_INDEX_REQUEST);
  const aErr sent = link->sendUEI(*value);
  if (sent != aErrNone) return sent;

  // The flags come off so the record describes the reply being waited for, not the request.
  value->option = option;
  value->index = index;
  value->type = UEI_TYPE_VOID;  // until a reply brings a value
  const aErr received = link->receiveUEI(address, entityClass, option, index, value);
  if (received != aErrNone) return received;
  // An error reply has UEI_INDEX_ERROR on its index and the module's code in byteVal, which
  // ueiModuleError maps to a result.
  if (value->index & UEI_INDEX_ERROR) return ueiModuleError(value->value.byteVal);
  return aErrNone;
}

namespace {

// The set, subindexed or not, and the wait for its acknowledgement.
aErr _setAndAcknowledge(Module* module, Link* link, uint8_t entityClass, uint8_t index, uint8_t option,
                        std::optional<uint8_t> subindex, uei* value) {
  const uint8_t address = module->getModuleAddress();
  value->module = address;
  value->command = entityClass;
  value->option = static_cast<uint8_t>(option | UEI_SET);
  value->index = static_cast<uint8_t>(index | UEI_INDEX_REQUEST);
  // A subindexed set passes the subindex separately, because the record's value holds the value
  // being set.
  const aErr sent = subindex ? link->sendUEI(*value, *subindex) : link->sendUEI(*value);
  if (sent != aErrNone) return sent;
  // The acknowledgement is matched on option|UEI_ACK and the bare index. The reply overwrites the
  // caller's record, so afterwards it holds the acknowledgement, not what was sent.
  value->option = static_cast<uint8_t>(option | UEI_ACK);
  value->index = index;
  const aErr received = link->receiveUEI(address, entityClass, value->option, index, value);
  if (received != aErrNone) return received;
  if (value->index & UEI_INDEX_ERROR) return ueiModuleError(value->value.byteVal);
  return aErrNone;
}

// Writes what a packet taken by the byte-value reply predicate carries into the record: the
// module's error, a failure of its own (aErrPacket for a packet with no room for a sequence
// byte, aErrMemory for a chunk that does not fit, dropped whole), or the chunk, copied on and
// counted.
void _takeChunk(const aPacket* packet, uei* reply) {
  auto failWith = [reply](uint8_t code) {
    reply->index = static_cast<uint8_t>(reply->index | UEI_INDEX_ERROR);
    reply->value.byteVal = code;
  };
  // An error reply wins even when it is short. Clearing continues means neither a next chunk nor a
  // discard follows it.
  if (packet->data[2] & UEI_INDEX_ERROR) {
    reply->index = packet->data[2];
    reply->value.byteVal = packet->dataSize > 3 ? packet->data[3] : 0;  // no code: see ueiModuleError
    reply->value.bytes.continues = 0;
    return;
  }
  // A short packet also ends the value: continues goes to 0, so getUEIBytes does not try to
  // discard more.
  if (packet->dataSize < 4) {
    reply->value.bytes.continues = 0;
    failWith(aErrPacket);
    return;
  }
  const uint8_t sequence = EntityClass::getUEIBytesSequence(packet);
  // Four bytes of each packet are not value: data[0..2] and one more. A packet of dataSize 12
  // gives 8 bytes, copied from data[3].
  const size_t chunk = packet->dataSize - 4u;
  reply->value.bytes.sequence = sequence;
  // Whether more follow tells the reader what is still to come, also after a chunk that did not fit.
  reply->value.bytes.continues = EntityClass::getUEIBytesContinue(packet);
  // The space check counts what earlier chunks added. With length 20 and 16 received, an 8-byte
  // chunk fails whole, nothing of it is copied, and the count stays at 16.
  if (*reply->value.bytes.received + chunk > reply->value.bytes.length) {
    failWith(aErrMemory);
    return;
  }
  std::memcpy(reply->value.bytes.data, packet->data + 3, chunk);
  // data moves past each chunk so the next one lands right after it. received is the caller's
  // counter, so *count follows every chunk.
  reply->value.bytes.data += chunk;
  *reply->value.bytes.received += chunk;
}

// One byte-value reply packet, taken and decoded into the record.
aErr _receiveChunk(Link* link, uei* reply) {
  aPacket packet;
  // The record itself is the filter's reference, so its sequence must name the wanted chunk before
  // each call.
  const aErr received = link->awaitUEIPacket(reply->module, *reply, EntityClass::sUEIBytesFilter, &packet);
  if (received != aErrNone) return received;
  _takeChunk(&packet, reply);
  return aErrNone;
}

// Takes the remaining chunks of a byte value whose reading broke off at a chunk that did not
// fit, so that none of them is left queued for a later read of the same option. Ends at the
// value's last chunk, at an error reply, or when no chunk came within a reply's wait.
void _discardRestOfValue(Link* link, const uei& broken) {
  // The scratch buffer holds one packet's data, and received is reset for every chunk, so no
  // dropped chunk can fail for lack of room.
  uint8_t scratch[aPACKET_MAX_DATA];
  size_t received = 0;
  uei rest = broken;
  // failWith set the error bit on the index. It is cleared so the record matches the bare index
  // again and the check below sees only errors of new replies.
  rest.index = static_cast<uint8_t>(broken.index & UEI_INDEX_MASK);
  while (rest.value.bytes.continues) {
    // Sequence numbers wrap within UEI_BYTES_SEQUENCE_MASK, as in getUEIBytes.
    rest.value.bytes.sequence = static_cast<uint8_t>((rest.value.bytes.sequence + 1) & UEI_BYTES_SEQUENCE_MASK);
    rest.value.bytes.data = scratch;
    rest.value.bytes.length = sizeof scratch;
    received = 0;
    rest.value.bytes.received = &received;
    if (_receiveChunk(link, &rest) != aErrNone || (rest.index & UEI_INDEX_ERROR)) return;
  }
}

}  // namespace

// Same checks as getUEI, then the set and its acknowledgement. The caller's record ends up holding
// the reply.
aErr EntityClass::setUEI(uint8_t option, uei* value) {
  if (!value || option > UEI_OPTION_MASK) return aErrParam;
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return _setAndAcknowledge(_impl->module, link, _impl->entityClass, _impl->index, option, std::nullopt, value);
}

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
  if (!value || option > UEI_OPTION_MASK) return aErrParam;
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return _setAndAcknowledge(_impl->module, link, _impl->entityClass, _impl->index, option, subindex, value);
}

// A call is a set of a VOID record: it sends no value and waits only for the acknowledgement.
aErr EntityClass::callUEI(uint8_t option) {
  uei request = _request(UEI_TYPE_VOID);
  return setUEI(option, &request);
}

// Each typed setter builds a record of its width on the stack. The acknowledgement lands there and
// is dropped, so only the result code reaches the caller.
aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
  uei request = _request(UEI_TYPE_BYTE);
  request.value.byteVal = value;
  return setUEI(option, &request);
}

aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
  uei request = _request(UEI_TYPE_SHORT);
  request.value.shortVal = value;
  return setUEI(option, &request);
}

aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
  uei request = _request(UEI_TYPE_INT);
  request.value.intVal = value;
  return setUEI(option, &request);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
  uei request = _request(UEI_TYPE_BYTE);
  request.value.byteVal = value;
  return setUEI(option, subindex, &request);
}

aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
  uei request = _request(UEI_TYPE_SHORT);
  request.value.shortVal = value;
  return setUEI(option, subindex, &request);
}

aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
  uei request = _request(UEI_TYPE_INT);
  request.value.intVal = value;
  return setUEI(option, subindex, &request);
}

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
  // A null pointer is accepted only with length 0, which passes on an empty value.
  if (length && !data) return aErrParam;
  uei request = _request(UEI_TYPE_BYTES);
  // Sending only reads through the pointer.
  request.value.bytes.data = const_cast<uint8_t*>(data);
  request.value.bytes.length = length;
  return setUEI(option, &request);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
  // Unindexed gets start from a VOID record, so getUEI asks for subindex 0.
  uei request = _request(UEI_TYPE_VOID);
  return _getScalar(*this, option, request, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
  uei request = _request(UEI_TYPE_VOID);
  return _getScalar(*this, option, request, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
  uei request = _request(UEI_TYPE_VOID);
  return _getScalar(*this, option, request, value);
}

aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
  // The subindex goes in the byteVal of a BYTE record, which is where getUEI reads it from.
  uei request = _request(UEI_TYPE_BYTE);
  request.value.byteVal = subindex;
  return _getScalar(*this, option, request, value);
}

aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
  uei request = _request(UEI_TYPE_BYTE);
  request.value.byteVal = subindex;
  return _getScalar(*this, option, request, value);
}

aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
  uei request = _request(UEI_TYPE_BYTE);
  request.value.byteVal = subindex;
  return _getScalar(*this, option, request, value);
}

// Runs under the inbound FIFO's lock for every queued packet: it only compares.
uint8_t EntityClass::sUEIBytesFilter(const aPacket* packet, const void* ref) {
  const auto* reply = static_cast<const uei*>(ref);
  if (!Link::sUEIFilter(packet, reply)) return 0;
  // Error and short packets pass whatever their sequence, so the reader takes them instead of
  // waiting out the reply time for a chunk that will not come.
  if ((packet->data[2] & UEI_INDEX_ERROR) || packet->dataSize < 4) return 1;  // taken as error replies
  // Any other packet of this option passes only with the sequence the record waits for.
  return getUEIBytesSequence(packet) == reply->value.bytes.sequence;
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t length, size_t* count) {
  // length 0 is refused because no chunk could ever fit.
  if (!buffer || !count || length == 0 || option > UEI_OPTION_MASK) return aErrParam;
  *count = 0;
  Link* link = _impl->link();
  if (!link) return aErrResource;
  const uint8_t address = _impl->module->getModuleAddress();
  const uint8_t entityClass = _impl->entityClass;
  const uint8_t index = _impl->index;
  // Chunks an earlier read left behind would be taken for this value's.
  link->dropMatchingUEIPackets(address, entityClass, option, index);

  uei request = _request(UEI_TYPE_VOID);
  request.module = address;
  request.command = entityClass;
  request.option = static_cast<uint8_t>(option | UEI_GET);
  request.index = static_cast<uint8_t>(index | UEI_INDEX_REQUEST);
  const aErr sent = link->sendUEI(request);
  if (sent != aErrNone) return sent;
  // The mark is taken once the request is out and handed to endExchange when the last chunk has
  // come.
  const uint64_t mark = link->exchangeMark();

  // The reply record starts at sequence 0 (from _request) and points at the caller's buffer.
  // _takeChunk moves data on and adds to *count.
  uei reply = _request(UEI_TYPE_BYTES);
  reply.module = address;
  reply.command = entityClass;
  reply.option = option;
  reply.index = index;
  reply.value.bytes.data = buffer;
  reply.value.bytes.length = length;
  reply.value.bytes.received = count;
  for (;;) {
    const aErr received = _receiveChunk(link, &reply);
    if (received != aErrNone) return received;
    if (reply.index & UEI_INDEX_ERROR) {
      const aErr failure = ueiModuleError(reply.value.byteVal);
      // Only a chunk that did not fit leaves continues set on an error (error replies and short
      // packets clear it), so only then are the remaining chunks taken and dropped.
      if (reply.value.bytes.continues) _discardRestOfValue(link, reply);
      return failure;
    }
    // A chunk sent twice may have been taken in place of a later one of the same number.
    if (!reply.value.bytes.continues) return link->endExchange(address, entityClass, option, index, mark);
    // The next chunk must carry the following number, wrapping within the mask.
    reply.value.bytes.sequence = static_cast<uint8_t>((reply.value.bytes.sequence + 1) & UEI_BYTES_SEQUENCE_MASK);
  }
}

// *count is divided in place only when it divides evenly. 12 bytes with a unit of 4 give 3; 10
// bytes give aErrMemory and leave *count at 10.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
  if (!count || unit == 0) return aErrParam;
  if (*count % unit != 0) return aErrMemory;
  *count /= unit;
  return aErrNone;
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) { return aUEI_getBytesSequence(packet); }

// Normalised to 0 or 1, the form that continues is kept in.
uint8_t EntityClass::getUEIBytesContinue(const aPacket* packet) { return aUEI_getBytesContinue(packet) ? 1 : 0; }

aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t) {
  // The option is checked as a full byte, so unlike getUEI, values above UEI_OPTION_MASK are
  // accepted and matched with their flag bits.
  if (!value || option > 0xFF) return aErrParam;
  Link* link = _impl->link();
  if (!link) return aErrResource;
  const uint8_t address = _impl->module->getModuleAddress();
  uei reply = _request(UEI_TYPE_VOID);
  reply.module = address;
  reply.command = _impl->entityClass;
  reply.option = static_cast<uint8_t>(option);
  reply.index = _impl->index;
  // Nothing is sent. Only a queued or arriving packet that matches the record is taken.
  const aErr received = link->receiveUEI(address, reply.command, reply.option, reply.index, &reply);
  if (received != aErrNone) return received;
  if (reply.index & UEI_INDEX_ERROR) return ueiModuleError(reply.value.byteVal);
  return _replyValue(reply, value) ? aErrNone : aErrSize;
}

aErr EntityClass::drainUEI(uint8_t option) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  // Only drops queued replies; nothing is sent.
  return link->dropMatchingUEIPackets(_impl->module->getModuleAddress(), _impl->entityClass, option, _impl->index);
}

aErr EntityClass::setStreamEnabled(uint8_t enable) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->enableStream(_impl->module->getModuleAddress(), _impl->entityClass, 0xFF, _impl->index, enable != 0);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::StreamCallback callback, void* ref) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->registerStreamCallback(_impl->module->getModuleAddress(), _impl->entityClass, option, _impl->index,
                                      enable, std::move(callback), ref);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = _impl->link();
  if (!link) return aErrResource;
  return link->getStreamStatus(_impl->module->getModuleAddress(), _impl->entityClass, 0xFF, _impl->index, 0xFF, entries,
                               capacity, count);
}

aErr EntityClass::_storeRequest(uint8_t option) {
  // A temporary entity of the store class, index 0, on the same module, living for this one
  // request.
  EntityClass store;
  store.init(_impl->module, kStoreEntityClass, 0);
  // Class and index are packed into one value, class in bits 8..15 and index in bits 0..7. Class 8
  // with index 2 sends 0x0802.
  return store.setUEI32(option, static_cast<uint32_t>(_impl->entityClass) << 8 | _impl->index);
}

aErr EntityClass::saveEntityToStore() { return _storeRequest(kStoreSave); }

aErr EntityClass::resetEntityToFactoryDefaults() { return _storeRequest(kStoreFactoryDefaults); }

aErr EntityClass::loadEntityFromStore() { return _storeRequest(kStoreLoad); }

}  // namespace Tarnwick::Quillfern
