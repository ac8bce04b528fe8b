// The signature-pad agent: takes one signature for the engine and hands the result back in a file.
#include "agents/quillet/QuilletProgram.h"

int main(int argc, char** argv) {
    return QuilletProgram(argc, argv);
}
