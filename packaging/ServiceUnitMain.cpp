// Build tool of the install rules: prints the service's unit for the program named by the argument,
// under the kiosk root KIOVAHUB_ROOT names, so that the installed unit is the one "/INSTALL" writes.
#include "service/control/ServiceInstall.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kiovaunit PROGRAM\n");
        return 2;
    }
    try {
        const std::string text = ServiceUnitText(argv[1]);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kiovaunit: %s\n", e.what());
        return 1;
    }
}
