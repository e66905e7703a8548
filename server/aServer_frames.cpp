// Packet frames between clients, broker and device link reader, and which packets get an answer.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/aDefs.h"
#include "common/aUEI.h"
#include "server/internal/aServer_internal.h"

namespace aServerInternal {

namespace {

bool _isFullContinuedUEI(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

}  // namespace

bool _framePacket(const uint8_t* bytes, size_t size, aPacket* packet) {
  if (!bytes || !packet || size < 2 || size > aPACKET_MAX_FRAME) return false;
  const uint8_t length = bytes[1];
  // Address 0 is line noise on every transport: forwarded, it would break the module's framing.
  if (bytes[0] == 0 || length > aPACKET_MAX_DATA || length > size - 2) return false;
  *packet = aPacket{};
  packet->check = aPACKET_CHECK;
  packet->address = bytes[0];
  packet->dataSize = length;
  packet->fillCount = static_cast<uint8_t>(length + 2);
  std::memcpy(packet->data, bytes + 2, length);
  return true;
}

bool _zFrame_To_aPacket(zframe_t* frame, aPacket* packet) {
  return frame && _framePacket(zframe_data(frame), zframe_size(frame), packet);
}

zframe_t* _aPacket_To_zFrame(const aPacket* packet) {
  uint8_t bytes[aPACKET_MAX_FRAME];
  size_t length = 0;
  if (aPacket_GetBytes(packet, bytes, sizeof bytes, &length) != aErrNone) return nullptr;
  return zframe_new(bytes, length);
}

bool _isResponseRequired(const aPacket* packet) {
  return packet->address != cmdFORCEROUTE && !_isFullContinuedUEI(packet);
}

bool _doesPacketContinue(const aPacket* packet) { return _isFullContinuedUEI(packet); }

namespace {

constexpr uint8_t kEcho = 0x17;
constexpr uint8_t kSlot = 0x04;
constexpr uint8_t kFactory = 0x5E;
constexpr uint8_t kReplyErrorBit = 0x80;
constexpr uint8_t kSlotLastOpen = 4;  // slot operations up to here name a store and slot, later ones a handle
constexpr uint8_t kFactoryClose = 0x20;
constexpr uint8_t kFactoryTypeMask = 0x0F;
// An information reply repeats the request's bytes after the command up to here (the rest is its
// answer).
constexpr uint8_t kInformationEchoEnd = 5;

bool _sameBytes(const aPacket* request, const aPacket* reply, uint8_t from, uint8_t to) {
  return request->dataSize >= to && reply->dataSize >= to &&
         std::memcmp(request->data + from, reply->data + from, to - from) == 0;
}

// An entity reply carries the request's command, option (a get's reply the bare option, a set's
// acknowledgement the option with the ack bits, an error reply the request's) and index (an error
// reply with its error bit).
bool _answersEntityRequest(const aPacket* request, const aPacket* reply) {
  if (request->dataSize >= 2 &&
      (reply->dataSize < 2 || (reply->data[1] & UEI_OPTION_MASK) != (request->data[1] & UEI_OPTION_MASK)))
    return false;
  return request->dataSize < 3 ||
         (reply->dataSize >= 3 && (reply->data[2] & UEI_INDEX_MASK) == (request->data[2] & UEI_INDEX_MASK));
}

// A link-level reply carries what its request asked: an echo the same bytes, an information
// reply the question, a slot reply the operation (the error bit aside) and its store and slot or
// handle, a factory reply the request's type. Other commands' replies may carry a status: their
// command byte is all they share.
bool _answersLinkRequest(const aPacket* request, const aPacket* reply) {
  switch (request->data[0]) {
    case kEcho:
      return reply->dataSize == request->dataSize && _sameBytes(request, reply, 1, request->dataSize);
    case cmdINFO:
      return _sameBytes(request, reply, 1, std::min<uint8_t>(request->dataSize, kInformationEchoEnd));
    case kSlot: {
      if (request->dataSize < 3 || reply->dataSize < 3 || (reply->data[1] & ~kReplyErrorBit) != request->data[1])
        return false;
      return _sameBytes(request, reply, 2, request->data[1] <= kSlotLastOpen ? 4 : 3);
    }
    case kFactory: {
      if (request->dataSize < 2) return true;
      const uint8_t type = request->data[1] == kFactoryClose ? 0 : request->data[1] & kFactoryTypeMask;
      return reply->dataSize >= 2 && (reply->data[1] & ~kReplyErrorBit) == type;
    }
    default:
      return true;
  }
}

}  // namespace

bool _isReplyTo(const aPacket* request, const aPacket* reply) {
  if (request->dataSize == 0) return reply->dataSize == 0;
  if (reply->address != request->address || reply->dataSize == 0 || reply->data[0] != request->data[0]) return false;
  return aUEI_isNotUEIPayload(request) ? _answersLinkRequest(request, reply) : _answersEntityRequest(request, reply);
}

bool _isBlacklistedPacket(const aPacket* packet) { return packet->address == cmdFORCEROUTE && packet->dataSize == 1; }

bool _mayBeModuleAddress(const aPacket* packet) {
  const uint8_t address = packet->address;
  if (address == cmdFORCEROUTE) return true;
  if (address == cmdMAGIC) return packet->dataSize == 0;
  return address != 0 && (address & 1) == 0;
}

aPacket _refusalOf(const aPacket* packet) {
  aPacket refusal = *packet;
  refusal.dataSize = 0;
  if (packet->dataSize > 0) refusal.data[refusal.dataSize++] = packet->data[0];
  refusal.data[refusal.dataSize++] = static_cast<uint8_t>(aErrPacket);
  refusal.fillCount = static_cast<uint8_t>(refusal.dataSize + 2);
  return refusal;
}

ClientSend _sendToClient(zsock_t* frontend, const std::string& identity, zframe_t* frame) {
  // The ROUTER never waits. It refuses the identity of a client that has gone (it is set to
  // report that), and a message for a full client is discarded.
  if (zmq_send(zsock_resolve(frontend), identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
    return errno == EHOSTUNREACH ? ClientSend::gone : ClientSend::refused;
  // Once the identity is taken, the rest of the message is taken too.
  return zframe_send(&frame, frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0 ? ClientSend::sent : ClientSend::refused;
}

std::string _identityOf(zframe_t* frame) {
  return std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

}  // namespace aServerInternal
