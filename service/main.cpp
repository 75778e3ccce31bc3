// KSSService entry.
#include "config/HostFacts.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    char16_t version[20] = {};
    kss::productVersion(version);
    std::string v;
    for (char16_t* p = version; *p; ++p)
        v.push_back(static_cast<char>(*p));
    std::printf("KSSService %s\n", v.c_str());
    std::printf("Usage: KSSService [/help] [/console] [/log[:file]] [/diag[:level]] [/persist] [/exit]\n");
    return 0;
}
