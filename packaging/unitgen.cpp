// Writes the service's unit file as the package ships it, from the same
// text KSSService /install writes, so both carry the same settings.
//   kss-unitgen <program path> <output file>
#include "platform/ServiceManager.h"
#include "service/ServiceControl.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kss-unitgen <program path> <output file>\n");
        return 2;
    }
    const std::string text = platform::serviceUnitText(
        {"KSSController", "KSSController", kss::serviceDescription(), argv[1]},
        true);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "kss-unitgen: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
