/*
 * Entry point; OndrelProgram runs without a Prepare hook, and its result becomes the exit code.
 */
#include "agents/ondrel/OndrelProgram.h"

int main(int argc, char** argv) {
    return OndrelProgram(argc, argv);
}
