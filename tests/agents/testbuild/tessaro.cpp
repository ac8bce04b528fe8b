// The ID-scanner agent built for tests: KIOVAHUB_TESSARO_TEST_PAPER_LIMIT and
// KIOVAHUB_TESSARO_TEST_HANG_LIMIT (milliseconds) replace the paper limit and the hang limit.
#include "agents/tessaro/TessaroProgram.h"
#include "agents/tessaro/scanshellmain.h"

#include <chrono>
#include <cstdlib>

namespace {

// The test's limit, or Default when it is not set or not a positive number.
std::chrono::milliseconds Limit(const char* Name, std::chrono::milliseconds Default) {
    const char* text = std::getenv(Name);
    if (!text || !*text)
        return Default;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*end != '\0' || ms <= 0)
        return Default;
    return std::chrono::milliseconds(ms);
}

} // namespace

int main(int argc, char** argv) {
    return TessaroProgram(argc, argv, [](TForm4& form) {
        form.SetPaperLimit(Limit("KIOVAHUB_TESSARO_TEST_PAPER_LIMIT", TForm4::PaperLimit));
        form.StartHangGuard(Limit("KIOVAHUB_TESSARO_TEST_HANG_LIMIT", TForm4::HangLimit));
    });
}
