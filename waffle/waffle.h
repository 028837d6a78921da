// Routines for programs that run as doors under a Waffle host. Include it
// as <waffle/waffle.h>, in this tree and installed alike; link libwaffle.a.
#ifndef WAFFLE_WAFFLE_H
#define WAFFLE_WAFFLE_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

/// Where the routines' console text goes. The default writes to standard
/// output at once; a program that owns its console passes its own writer.
using waffle_writer = void (*)(std::string_view text);
void set_waffle_writer(waffle_writer writer);

/// The name do_error reports under; the program sets it once, at start.
/// Until then it is the name the program was started by.
void set_program_name(std::string_view name);

/// Prints "\n\n<program name>: <message>" and then ": <misc>\n\n", or
/// "\n\n" when misc is null. Returns to the caller.
void do_error(const std::string& message, const std::string* misc = nullptr);

/// Looks key up in the static file named by the environment variable WAFFLE
/// and gives its value, or the empty text when there is none.
///
/// A line is "key : value" (at least one blank before the colon); lines that
/// begin with '#', a space or a line end are skipped; keys match exactly and
/// the first match wins; a value ends at its first blank. The file is read
/// as text (CR dropped, Ctrl-Z ends the data) in pieces of at most 127
/// characters for the first read and 128 after it, the rest of a longer line
/// being read as a line of its own; a last line without a line end is never
/// looked at. A line whose key matches but has no colon or no value after
/// it does not count as a match. A read error ends the lookup like the end
/// of the file. Reports through do_error "couldn't find static file in
/// environment" (WAFFLE unset, or the file cannot be opened or is no
/// regular file; the open never blocks) and then "couldn't find in static file: <key>" when the key
/// was not found.
std::string getwaffle(const std::string& key);

/// One caller's record in the host's user file. Numbers are signed 16-bit;
/// each text field keeps at most its width less one characters (the widths
/// are given beside the fields), the rest of a longer line or word is dropped.
struct user {
    std::string login;  // 8, first word
    std::int16_t protocol = 0;
    std::int16_t group = 0;
    std::string account;   // 8, first word
    std::string password;  // 8, first word
    std::string name;      // 25, whole line
    std::string phone;     // 15, whole line
    std::string shell;     // 15, whole line
    std::string editor;    // 8, first word
    std::string reserved;  // 8, first word
    std::string monitor;   // 15, first word
    std::int16_t priv = 0;
    std::int16_t access = 0;
    std::int16_t calls = 0;
    std::string last_call;  // 20, whole line
    std::string comment;    // 25, whole line
    std::int16_t posts = 0;
    std::int16_t messages = 0;
    std::int16_t vote = 0;
    std::int16_t uploaded = 0;
    std::int16_t downloaded = 0;
    std::int16_t mail = 0;
    std::string alias;     // 15, whole line
    std::string rank;      // 10, whole line
    std::string terminal;  // 8, first word
    std::string newscan;   // 15, whole line
};

/// Finds the record of login uname in the user file fp: records of 256
/// bytes, record n at byte n*256 as stored, from record 1 (record 0 is never
/// looked at). A record is its login line (its first word is compared, case
/// included) and the 25 lines of the fields in the order above: numbers are
/// the line's leading number, kept in its low 16 bits (no digits: 0);
/// first-word fields stay empty on a blank line; whole-line fields take the
/// line without its line end. CR bytes are dropped, a Ctrl-Z ends the data.
///
/// fp is opened for reading by the caller, and must be seekable; it is
/// neither closed nor rewound here. Gives nullopt when no record matches, or
/// when fp is no regular file.
/// When the file ends inside the matching record, the record is given with
/// the fields whose lines are missing left empty (0 for numbers). A read
/// error or a failed seek counts as the end of the file.
std::optional<user> getuser(const std::string& uname, std::FILE* fp);

/// Makes the drive and directory of dir current and gives the directory
/// change's result: 0, or -1 on failure. After leading spaces dir must begin
/// with a drive letter c to o (either case); POSIX has no drives, so
/// accepting the letter changes nothing. Any other start (the end of the
/// text included) prints "\nonly drives c through f are supported\n" and a
/// line end through the writer and ends the process with exit status 255.
/// The directory change is to the whole text as given, spaces and drive
/// letter included.
int go_disk(const std::string& dir);

#endif
