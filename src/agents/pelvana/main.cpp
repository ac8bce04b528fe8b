#include "PelvanaProgram.h"

int main(int argc, char** argv) {
    return PelvanaProgram(argc, argv);
}
