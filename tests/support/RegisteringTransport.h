// A server link transport that registers every station at once, without a
// network (tests and benchmarks).
#pragma once

#include "server/HTTPSClient.h"

#include <cstring>
#include <memory>

namespace kss::test {

class RegisteringTransport final : public ServerTransport {
public:
    bool post(HTTPSClient& link, const char16_t*, uint32_t& errorCode) override
    {
        link.scrubPassKey();
        static const char reply[] = "{\"reg_state\":\"ok\"}";
        std::memcpy(link.receiveBuffer(), reply, sizeof reply - 1);
        link.setReceivedLength(sizeof reply - 1);
        errorCode = 0;
        return true;
    }
    void closeHandles() override {}
};

inline std::unique_ptr<ServerTransport> makeRegistering() { return std::make_unique<RegisteringTransport>(); }

} // namespace kss::test
