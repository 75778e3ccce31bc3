// What a message target needs of the platform beside the shared id table
// and queue: the process part of its ids, and a wait object signalled while
// its queue is not empty. Implemented once per platform; used by
// platform/MessageTarget.cpp only.
#pragma once

#include <cstdint>

namespace platform::detail {

// The part of a target id that names process `pid` (the bits above the
// per-process count), and this process's id.
uint32_t targetIdProcessPart(uint32_t pid);
uint32_t currentProcessId();

// A wait object for a queue, unsignalled; -1 when none could be made.
int makeQueueSignal();
void closeQueueSignal(int signal);
// Signalled while messages wait: raised with each post, lowered when the
// queue runs empty.
void raiseQueueSignal(int signal);
void lowerQueueSignal(int signal);

} // namespace platform::detail
