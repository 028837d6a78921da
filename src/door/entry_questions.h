// The ten questions that describe an entry, in the order the caller is asked
// them; each answer takes as many characters as its field keeps.
#ifndef KELVORA_DOOR_ENTRY_QUESTIONS_H
#define KELVORA_DOOR_ENTRY_QUESTIONS_H

#include <cstddef>

#include "list/list_format.h"

struct EntryQuestion {
    const char* prompt;
    std::size_t length;
    Field field;
};

inline constexpr EntryQuestion entry_questions[10] = {
    {"\nWhat is the name of the BBS? ", field_limit::name, Field::name},
    {"\nWhat is the phone number? ", field_limit::phone, Field::phone},
    {"\nWhat is the SysOp's name? ", field_limit::sysop, Field::sysop},
    {"\nWhat is a voice phone number to call the sysop? ", field_limit::voice, Field::voice},
    {"\nWhat BBS software is used? ", field_limit::software, Field::software},
    {"\nWhat Operating System is used? ", field_limit::os, Field::os},
    {"\nWhat is the max bps (baud)? ", field_limit::baud, Field::baud},
    {"\nWhat are the hours of operation? ", field_limit::hours, Field::hours},
    // The text says 64 characters; a line takes 63.
    {"\nYou now have two lines to describe your BBS:\nEach line may be up to 64 characters long\n",
     field_limit::features, Field::features1},
    // The second description line follows the first without a prompt.
    {"", field_limit::features, Field::features2},
};

#endif
