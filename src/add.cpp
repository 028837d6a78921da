#include "commands.h"

int getentry() { return 0; }
