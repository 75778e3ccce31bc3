// KSSService: the station manager as a service or in the console, and its
// own install and control command line.
#include "manager/KMSSMain.h"
#include "platform/Console.h"
#include "platform/Host.h"
#include "service/CommandLine.h"
#include "service/ServiceRuntime.h"

#include <memory>

int main(int argc, char** argv)
{
    // Output into a closed pipe (`KSSService /console | head`) fails and
    // stops the echo; it must not end the service before it stops in order.
    platform::ignoreBrokenPipes();
    // Every station holds descriptors of its own; the usual soft limit runs out long before the stations do.
    platform::raiseOpenFileLimit();
    kss::ServiceRuntime runtime([](const kss::ManagerOptions* options) -> std::unique_ptr<kss::IKMSSMain> {
        return std::make_unique<kss::KMSSMain>(options);
    });
    return kss::exitStatus(kss::runCommandLine(kss::joinArguments(argc, argv), runtime.actions()));
}
