// Test helper: a look at a descriptor with poll(), which never takes a signal.
#include "tests/platform/Pending.h"

#include <poll.h>

namespace kss::test {

bool pending(const platform::Waitable& object, int limitMs)
{
    pollfd p{object.waitDescriptor(), POLLIN, 0};
    return ::poll(&p, 1, limitMs) == 1 && (p.revents & POLLIN);
}

} // namespace kss::test
