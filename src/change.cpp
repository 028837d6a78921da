#include "commands.h"

int changelist() { return 0; }
