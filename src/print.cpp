/*
 * Supplies printlist with an empty body, so calling it has no effect.
 */
#include "commands.h"

void printlist() {}
