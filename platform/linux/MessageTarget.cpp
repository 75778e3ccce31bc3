// A message target's queue signal on Linux: an eventfd whose count is
// non-zero while messages wait. Ids carry the process id as it is.
#include "platform/detail/QueueSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::detail {

uint32_t targetIdProcessPart(uint32_t pid) { return pid; }   // a pid never exceeds 2^22 on Linux

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

int makeQueueSignal() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void closeQueueSignal(int signal) { ::close(signal); }

void raiseQueueSignal(int signal)
{
    const uint64_t one = 1;
    (void)!::write(signal, &one, sizeof one);
}

void lowerQueueSignal(int signal)
{
    uint64_t count;
    (void)!::read(signal, &count, sizeof count);   // takes the whole count
}

} // namespace platform::detail
