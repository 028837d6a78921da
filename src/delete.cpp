#include "commands.h"

namespace del {
int delete_entry() { return 0; }
}  // namespace del
