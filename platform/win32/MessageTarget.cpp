// A message target's queue signal on Windows: a manual-reset event set
// while messages wait. Windows' process ids are multiples of four, so ids
// carry the process id divided by four.
#include "platform/detail/QueueSignal.h"

#include "platform/win32/Win32.h"

namespace platform::detail {

uint32_t targetIdProcessPart(uint32_t pid) { return pid / 4; }

uint32_t currentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

int makeQueueSignal() { return win32::handleToInt(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

void closeQueueSignal(int signal) { CloseHandle(win32::intToHandle(signal)); }

void raiseQueueSignal(int signal) { SetEvent(win32::intToHandle(signal)); }

void lowerQueueSignal(int signal) { ResetEvent(win32::intToHandle(signal)); }

} // namespace platform::detail
