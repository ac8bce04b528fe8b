/*
 * Runs KiovaAppProgram with the command line; its result is the exit status.
 */
#include "engine/KiovaAppProgram.h"

int main(int argc, char** argv) {
    return KiovaAppProgram(argc, argv);
}
