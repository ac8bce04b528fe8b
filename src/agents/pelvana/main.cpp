/*
 * Hands the arguments to PelvanaProgram and returns its result as the exit code.
 */
#include "agents/pelvana/PelvanaProgram.h"

int main(int argc, char** argv) {
    return PelvanaProgram(argc, argv);
}
