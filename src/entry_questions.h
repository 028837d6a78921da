// The ten questions that describe an entry, in the order the caller is asked
// them, with the most characters each answer takes.
#ifndef KELVORA_ENTRY_QUESTIONS_H
#define KELVORA_ENTRY_QUESTIONS_H

#include <cstddef>

#include "bbs_list.h"

struct EntryQuestion {
    const char* prompt;
    std::size_t length;
    Field field;
};

inline constexpr EntryQuestion entry_questions[10] = {
    {"\nWhat is the name of the BBS? ", 19, Field::name},
    {"\nWhat is the phone number? ", 14, Field::phone},
    {"\nWhat is the SysOp's name? ", 29, Field::sysop},
    {"\nWhat is a voice phone number to call the sysop? ", 14, Field::voice},
    {"\nWhat BBS software is used? ", 19, Field::software},
    {"\nWhat Operating System is used? ", 19, Field::os},
    {"\nWhat is the max bps (baud)? ", 7, Field::baud},
    {"\nWhat are the hours of operation? ", 19, Field::hours},
    {"\nYou now have two lines to describe your BBS:\nEach line may be up to 64 characters long\n", 63,
     Field::features1},
    // The second description line follows the first without a prompt.
    {"", 63, Field::features2},
};

#endif
