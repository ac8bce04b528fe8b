/*
 * Hands the command line to KiovaHubProgram and returns its result as the exit status.
 */
#include "service/KiovaHubProgram.h"

int main(int argc, char** argv) {
    return KiovaHubProgram(argc, argv);
}
