// Stepping a device link back into line with a module. The protocol carries no request number:
// a reply that came after its request gave up, or came twice, looks just like the reply to the
// next request of its kind. A link on which that may have happened is out of step with the
// module until an exchange whose answer cannot be mistaken (an echo of bytes of the link's own
// choosing) has gone through: the module answers in order, so whatever it sent before the echo's
// answer is stale. A module that does not answer the echo is in line once it has been quiet for
// a moment.
#pragma once

#include <cstdint>

#include "common/aLink.h"
#include "common/aPacket.h"

// Told of every packet the step takes before the echo's answer (the caller counts stale replies).
typedef void (*aLinkStaleProc)(const aPacket* packet, void* ref);

// What one step back into line takes. It takes every packet of the module in order, except
// those `spare` accepts (another request waits for them: they are not the step's to drop); a
// null spare spares nothing. `stale` (may be null) is told of each packet taken.
struct aLinkStep {
  uint8_t module;
  aPacketFilterProc spare;
  const void* spareRef;
  aLinkStaleProc stale;
  void* staleRef;
};

// Sends the echo request [0x17][8 bytes of its own] to the module and takes what the module sent
// until its answer, within aMODULE_REPLY_WAIT_MS; without an answer (the module may not know the
// echo), takes what the module sends until it has been quiet for 100 ms. aErrNone once what came
// before is gone; *answered tells whether the echo was answered (else what was taken may have
// been the module's answer to a request it does not know). aErrNotReady when the module kept
// sending for a second or the link left its step with the stream; the send's failure when the
// echo could not go.
aErr aLink_StepIntoLine(aLinkID id, const aLinkStep* step, bool* answered);
