/*
 * Module owns one Link, created in the constructors, and passes each connect, log, status and
 * config call on to it. After a connect succeeds, _autoNetwork may ask the module for its address
 * and adopt it. Info and echo queries each build a request starting with a command byte and go
 * through _infoRequest. That passes the link the request together with the leading bytes and size
 * a reply must have. _quantity then checks that the reply repeats the request and adds exactly one
 * byte.
 */
#include "api/Module.h"

#include <cstring>

#include "common/aDefs.h"
#include "common/aTime.h"

namespace Tarnwick::Quillfern {

namespace {

// Second bytes of cmdINFO requests, naming what is asked.
constexpr uint8_t kInfoBuild = 0xFF;
constexpr uint8_t kInfoHasUEI = 0x01;
constexpr uint8_t kInfoClassQuantity = 0x04;
constexpr uint8_t kInfoSubClassQuantity = 0x05;
constexpr uint8_t kInfoEntityGroup = 0x06;
// _autoNetwork asks for the address at most this many times, pausing this long after each failed
// try.
constexpr int kAddressTries = 4;
constexpr uint32_t kAddressRetryPauseMs = 5;
// The cmdECHO byte takes the first data byte, leaving one less for the echoed bytes.
constexpr uint8_t kMaxEchoBytes = aPACKET_MAX_DATA - 1;

}  // namespace

// Delegates with autoNetworking on, so a successful connect asks the module for its address.
Module::Module(uint8_t address_, uint8_t model_) : Module(address_, true, model_) {}

Module::Module(uint8_t address_, bool autoNetworking_, uint8_t model_)
    : link(std::make_unique<Link>("Link")), address(address_), autoNetworking(autoNetworking_), model(model_) {}

Module::~Module() = default;

aErr Module::connect(linkType type, uint32_t serialNumber) {
  // A zero serial number is refused here; discoverAndConnect called directly passes it on to the
  // link.
  if (serialNumber == 0) return aErrParam;
  return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
  if (!link) return aErrInitialization;
  const aErr connected = link->discoverAndConnect(type, serialNumber, model);
  // The connect only counts as done once _autoNetwork also succeeds, so a failed address query is
  // returned even though the link is up.
  return connected == aErrNone ? _autoNetwork() : connected;
}

aErr Module::connectFromSpec(linkSpec spec) {
  if (!link) return aErrInitialization;
  // Refuses a connected link; reconnect has no such check.
  if (link->isConnected()) return aErrBusy;
  aErr result = link->setLinkSpecifier(spec);
  if (result == aErrNone) result = link->connect();
  return result == aErrNone ? _autoNetwork() : result;
}

aErr Module::reconnect() {
  if (!link) return aErrInitialization;
  const aErr connected = link->connect();
  return connected == aErrNone ? _autoNetwork() : connected;
}

aErr Module::connectThroughLinkModule(Module* other) {
  if (!link) return aErrInitialization;
  // An already connected link returns success without reading the other module's link.
  if (link->isConnected()) return aErrNone;
  if (!other || !other->link) return aErrInitialization;
  linkSpec spec;
  aErr result = other->link->getLinkSpecifier(&spec);
  if (result != aErrNone) return result;
  OrvaneConfig config;
  other->link->getConfig(&config);
  result = link->setConfig(config);
  if (result != aErrNone) return result;
  // When the other link shares through a server, this link is pointed at the same interface and
  // port as an ORVANE client.
  if (config.enabled) {
    // The other link is a client of its link sharing server: so becomes this one.
    spec.type = ORVANE;
    spec.ipAddress = config.networkInterface;
    spec.port = config.port;
  }
  result = link->setLinkSpecifier(spec);
  if (result == aErrNone) result = link->connectThroughLinkModule(*other->link);
  // A link connected through another module keeps its given address: later reconnects skip the
  // address query.
  if (result == aErrNone) autoNetworking = false;
  return result;
}

aErr Module::disconnect() {
  if (!link) return aErrInitialization;
  return link->disconnect();
}

aErr Module::enablePacketLog(const char* path) { return link ? link->enablePacketLog(path) : aErrConfiguration; }

aErr Module::disablePacketLog() { return link ? link->disablePacketLog() : aErrConfiguration; }

bool Module::isConnected() const { return link && link->isConnected(); }

linkStatus Module::getStatus() const { return link ? link->getStatus() : UNKNOWN_ERROR; }

aErr Module::getLinkSpecifier(linkSpec* spec) const {
  if (!link) return aErrNotReady;
  return link->getLinkSpecifier(spec);
}

aErr Module::getConfig(OrvaneConfig* config) const {
  if (!link) return aErrNotReady;
  return link->getConfig(config);
}

aErr Module::setConfig(OrvaneConfig config) {
  if (!link) return aErrNotReady;
  return link->setConfig(config);
}

aErr Module::_autoNetwork() {
  if (!autoNetworking || !link) return aErrNone;
  aErr result = aErrNotReady;
  uint8_t answered = 0;
  // Only aErrNotReady repeats the query; success or any other error ends the loop. Four
  // aErrNotReady answers give four pauses and return aErrNotReady.
  for (int tries = 0; tries < kAddressTries && result == aErrNotReady; ++tries) {
    result = link->getModuleAddress(&answered);
    if (result != aErrNone) aTime_MSSleep(kAddressRetryPauseMs);
  }
  // An answer of 0 keeps the address given at construction.
  if (result == aErrNone && answered != 0) address = answered;
  return result;
}

bool Module::_connectedLink() const { return link && link->isConnected(); }

// Sends the request (command byte first) and takes its own reply: the first from the module
// after it that begins with the request's first matchLength bytes (the bytes that name what was
// asked) and, unless exactSize is 0, holds exactly that many bytes.
aErr Module::_infoRequest(const uint8_t* request, uint8_t size, uint8_t matchLength, uint8_t exactSize, uint8_t* reply,
                          uint8_t* replySize) {
  // Uses link unchecked: every caller first checks that it exists and is connected.
  return link->requestPacket(address, request, size, {request, matchLength, exactSize}, replySize, reply);
}

// A quantity request whose reply echoes the request and adds one byte: the answer.
aErr Module::_quantity(const uint8_t* request, uint8_t size, uint8_t* out) {
  if (!out) return aErrParam;
  *out = 0;
  if (!_connectedLink()) return aErrConnection;
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  const aErr received = _infoRequest(request, size, size, 0, reply, &length);
  if (received != aErrNone) return received;
  // For classQuantity the request is 3 bytes, so the reply must be 4 bytes starting with those 3,
  // and reply[3] is the count.
  if (length != size + 1 || std::memcmp(reply, request, size) != 0) return aErrUnknown;
  *out = reply[size];
  return aErrNone;
}

aErr Module::getBuild(uint32_t* build) {
  if (!build) return aErrParam;
  if (!link) return aErrInitialization;
  if (!link->isConnected()) return aErrConnection;
  const uint8_t request[] = {cmdINFO, kInfoBuild};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  const aErr received = _infoRequest(request, sizeof request, sizeof request, 0, reply, &length);
  if (received != aErrNone) return received;
  // Two echoed request bytes plus a 4-byte int read from reply + 2.
  if (length != 6) return aErrSize;
  *build = aUEI_RetrieveInt(reply + 2);
  return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
  // The flags may hold neither option bits nor the complete UEI_ACK bits.
  if ((flags & UEI_OPTION_MASK) || (flags & UEI_ACK) == UEI_ACK) return aErrParam;
  if (!_connectedLink()) return aErrConnection;
  const uint8_t request[] = {cmdINFO, kInfoHasUEI, command, option, index, flags};
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  // The answer takes the place of the flags: get and set questions look alike.
  const aErr received = _infoRequest(request, sizeof request, sizeof request - 1, 0, reply, &length);
  if (received != aErrNone) return received;
  if (length != 6 || std::memcmp(reply, request, 5) != 0) return aErrUnknown;
  // The module's answer byte itself is returned as the aErr value.
  return reply[5];
}

aErr Module::classQuantity(uint8_t a, uint8_t* count) {
  const uint8_t request[] = {cmdINFO, kInfoClassQuantity, a};
  return _quantity(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t a, uint8_t b, uint8_t* count) {
  const uint8_t request[] = {cmdINFO, kInfoSubClassQuantity, a, b};
  return _quantity(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t a, uint8_t b, uint8_t* value) {
  const uint8_t request[] = {cmdINFO, kInfoEntityGroup, a, b};
  return _quantity(request, sizeof request, value);
}

aErr Module::debug(const uint8_t* bytes, uint8_t size) {
  if (!_connectedLink()) return aErrConnection;
  if (size > kMaxEchoBytes || (size && !bytes)) return aErrParam;
  uint8_t request[aPACKET_MAX_DATA] = {cmdECHO};
  if (size) std::memcpy(request + 1, bytes, size);
  uint8_t reply[aPACKET_MAX_DATA];
  uint8_t length = 0;
  // Only the echo of these very bytes answers it (an echo that steps the link into line never does).
  const auto echoSize = static_cast<uint8_t>(size + 1);
  const aErr received = _infoRequest(request, echoSize, echoSize, echoSize, reply, &length);
  if (received != aErrNone) return received;
  return length == size + 1 && std::memcmp(reply, request, length) == 0 ? aErrNone : aErrIO;
}

}  // namespace Tarnwick::Quillfern
