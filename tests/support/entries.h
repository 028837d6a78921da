// Entries as the tests build and check them: the eleven values, their
// stored bytes, the one parser of a list's bytes, the screen texts of an
// entry (the rest are in screens.h), and the keys that answer Add's questions.
#ifndef KELVORA_TESTS_SUPPORT_ENTRIES_H
#define KELVORA_TESTS_SUPPORT_ENTRIES_H

#include <cstddef>
#include <string>
#include <vector>

#include "support/screens.h"

namespace e2e {

/// "\n" to CR LF, as the program writes its text.
std::string crlf(const std::string& text);

/// One entry's eleven values as stored, in file order.
struct Entry {
    std::string name, phone, baud, hours, os, software, features1, features2, sysop, owner, voice;
};
/// The stored bytes of entries: eleven CR LF lines each.
std::string list_bytes(const std::vector<Entry>& entries);
/// The entry layout of values as entered (no trailing space), in "\n" form.
std::string preview(const Entry& entry);
/// The entry layout for an entry read back (each value with its trailing
/// space), in "\n" form.
std::string layout(const Entry& entry);
/// Add's ten questions as the caller meets them: prompt, answer length, and
/// the field the answer goes to.
struct Question {
    const char* prompt;
    std::size_t length;
    std::string Entry::*field;
};
extern const Question questions[10];
/// The keys that answer the ten questions with an entry's values: each
/// value, then Enter unless it fills its field.
std::string typed(const Entry& entry);

/// What the caller sees of a whole Add that ends in Y, from the echo of the
/// menu key to the menu shown again, each answer typed and ended by Enter;
/// the name echoed as name_echo, when given.
std::string add_dialogue(const Entry& entry, const std::string& name_echo = "");

/// A small realistic entry, distinct per seed and owned by owner.
Entry sample_entry(int seed, const std::string& owner = "sam");

/// One entry of a list file as stored: its bytes, and its eleven lines
/// without their CR LF.
struct StoredEntry {
    std::string bytes;
    std::vector<std::string> lines;
    const std::string& owner() const { return lines[9]; }
};
/// Splits a list's bytes into whole entries of eleven lines, each ended by
/// CR LF with no other CR in it. False when bytes are left over or a line
/// breaks that rule; why then says where, and entries holds those before.
bool split_entries(const std::string& bytes, std::vector<StoredEntry>& entries, std::string* why = nullptr);

}  // namespace e2e

#endif
