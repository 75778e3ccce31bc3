// The transport factory. Until the HTTPS transport is built in, the default
// transport answers every post with a failure, so a link without one is
// harmless: it reports REG_SERVER_ERROR and keeps running.
#include "server/HTTPSClient.h"

#include <atomic>

#include "config/Err.h"

namespace kss {

namespace {

class NoTransport final : public ServerTransport {
public:
    bool post(HTTPSClient& link, const char16_t*, uint32_t& errorCode) override
    {
        link.scrubPassKey();
        Log::write(link.stationId(), "HTTPSClient::post: no HTTPS transport available");
        errorCode = 0;
        return false;
    }
    void closeHandles() override {}
};

std::unique_ptr<ServerTransport> makeDefaultTransport()
{
    return std::make_unique<NoTransport>();
}

std::atomic<ServerTransportFactory> g_factory{nullptr};   // null: the default

} // namespace

void setServerTransportFactory(ServerTransportFactory factory)
{
    g_factory.store(factory);
}

std::unique_ptr<ServerTransport> makeServerTransport()
{
    ServerTransportFactory factory = g_factory.load();
    std::unique_ptr<ServerTransport> transport = factory ? factory() : nullptr;
    return transport ? std::move(transport) : makeDefaultTransport();
}

} // namespace kss
