// The ID-scanner agent: scans one document for the engine and hands the result back in files.
#include "agents/tessaro/TessaroProgram.h"

int main(int argc, char** argv) {
    return TessaroProgram(argc, argv);
}
