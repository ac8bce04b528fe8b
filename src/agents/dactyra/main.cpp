/*
 * Entry point; DactyraProgram's result becomes the exit code.
 */
#include "agents/dactyra/DactyraProgram.h"

int main(int argc, char** argv) {
    return DactyraProgram(argc, argv);
}
