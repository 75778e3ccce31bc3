// The transport factory: the HTTPS transport unless a test replaces it.
#include "server/HTTPSClient.h"

#include <atomic>

#include "server/CurlTransport.h"

namespace kss {

namespace {

std::unique_ptr<ServerTransport> makeDefaultTransport()
{
    return makeHttpsTransport();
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
