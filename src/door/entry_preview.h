// The preview Add and Change show before an entry is written.
#ifndef KELVORA_DOOR_ENTRY_PREVIEW_H
#define KELVORA_DOOR_ENTRY_PREVIEW_H

#include "list/list_format.h"

/// Shows bbs as it will be stored and asks the caller to confirm it. False,
/// with "Entry Aborted" shown, on any key but Y.
bool preview_confirmed(const BBS& bbs);

#endif
