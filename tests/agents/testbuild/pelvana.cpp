// The E-Seek agent built for tests: KIOVAHUB_PELVANA_TEST_LIMIT_MS, when set to 1..30000, shortens the
// read limit.
#include "agents/pelvana/PelvanaProgram.h"
#include "agents/pelvana/eseekmain.h"

#include <chrono>
#include <cstdlib>

int main(int argc, char** argv) {
    const char* limit = std::getenv("KIOVAHUB_PELVANA_TEST_LIMIT_MS");
    return PelvanaProgram(argc, argv, [limit](TForm4& form) {
        const long ms = limit ? std::strtol(limit, nullptr, 10) : 0;
        if (ms >= 1 && ms <= TForm4::ReadLimit.count())
            form.SetReadLimit(std::chrono::milliseconds(ms));
    });
}
