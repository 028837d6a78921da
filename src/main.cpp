/*
 * Hands the arguments to kelvora_main and returns its result as the exit status.
 */
#include "commands.h"

int main(int argc, char** argv) { return kelvora_main(argc, argv); }
