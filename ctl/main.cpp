// kss-ctl: a thin entry over the command runner.
#include "ctl/KssCtl.h"
#include "platform/Console.h"
#include "platform/Host.h"

#include <iostream>

int main(int argc, char** argv)
{
    platform::ignoreBrokenPipes();   // a reader that went away is a failed write, not the end
    platform::raiseOpenFileLimit();   // as every program of the system does at start
    std::vector<std::string> args(argv + 1, argv + argc);
    return kss::runKssCtl(args, std::cout, std::cerr);
}
