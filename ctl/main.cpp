// kss-ctl: a thin entry over the command runner.
#include "ctl/KssCtl.h"

#include <iostream>

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    return kss::runKssCtl(args, std::cout, std::cerr);
}
