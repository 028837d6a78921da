// The walk that Change and Delete share: the caller's own entries, one by
// one, each replaced in the list file on the caller's word.
#ifndef KELVORA_DOOR_OWNED_WALK_H
#define KELVORA_DOOR_OWNED_WALK_H

#include <string>

#include "door/command_line.h"
#include "list/list_format.h"

struct OwnedWalkTexts {
    const char* question;  ///< asked after each entry shown; one key answers it
    const char* done;      ///< after the entry has been replaced
    const char* failed;    ///< the report's message when nothing was written
    const char* done_how;  ///< what was done, for a warning: "deleted"
};

/// Given an entry the caller said yes to: true with its new stored bytes in
/// replacement (empty removes it), false to leave it as it is.
using OwnedEntryAction = bool (*)(const BBS& bbs, std::string& replacement);

/// Shows each whole entry of the list that args.u_account owns and asks
/// texts.question: Y/y calls act and then replaces the entry under the lock,
/// Q/q ends the walk, any other key goes on. No lock is held while a key is
/// awaited. When an entry cannot be replaced (the list changed there since
/// it was read, the lock or the write failed) nothing is written, the
/// caller is told and the walk ends, since what it read is no longer sure.
void walk_owned(const CommandLine& args, const OwnedWalkTexts& texts, OwnedEntryAction act);

#endif
