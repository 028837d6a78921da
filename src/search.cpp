#include "commands.h"

int search() { return 0; }
