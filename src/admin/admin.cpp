/*
 * Turns a command line into one run of one admin command. The first word picks a row of a static
 * table; the row's options, with help and version added, drive the parse, and its function moves
 * the parsed arguments into an options struct for the code that does the work. That function
 * answers with an Outcome, an exit status or a usage error, and run_command turns either into the
 * process's status. A function checks the whole command line before it makes its Output and starts
 * the work, so a refused line starts none.
 */
#include "admin/admin.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "admin/args.h"
#include "admin/check.h"
#include "admin/doctor.h"
#include "admin/export_list.h"
#include "admin/feed.h"
#include "admin/import_directory.h"
#include "admin/import_list.h"
#include "admin/output.h"
#include "admin/remove_entries.h"
#include "admin/repair.h"
#include "list/cp437.h"

namespace admin {

namespace {

// KELVORA_VERSION has to be a string literal, since the three pieces are joined at compile time.
constexpr const char* version_text = "kelvora-admin " KELVORA_VERSION "\n";

// Printed only when --help is the first word; after a command's name the row's own text is used. A
// command or option added to the table in commands() needs its lines here and in that text.
constexpr const char* general_help =
    "Usage: kelvora-admin COMMAND [options] LIST\n"
    "The sysop's tool for kelvora's list of BBS entries. It takes the list's lock\n"
    "for every write, so it is safe to run while callers are on.\n"
    "\n"
    "Commands:\n"
    "  check LIST [--json] [--look-alikes]\n"
    "                                   report what is wrong with the list\n"
    "  repair LIST [--dry-run] [--utf-8-to-cp437]\n"
    "                                   rewrite it into what every reader sees\n"
    "  export LIST [--format text|json|csv|html|syncterm] [--owner ACCOUNT] [--raw]\n"
    "                                   write the entries to standard output\n"
    "  export LIST --format feed --origin NAME\n"
    "                                   write the board's own entries as a feed\n"
    "  import LIST FILE [--format json|csv|syncterm|tbg] [--owner ACCOUNT] [--skip-bad] [--dry-run]\n"
    "                                   add the entries of FILE to the list\n"
    "  import LIST FEED --format feed (--allowed-signers FILE [--signature FILE] | --unsigned) [--force]\n"
    "                                   replace an origin's entries by its feed\n"
    "  doctor [--conf FILE | --list LIST --waffle FILE --users DIR] [--account NAME]\n"
    "                                   check the host's set-up as the door meets it\n"
    "  remove LIST (--owner ACCOUNT | --entry N | --match FIELD=TEXT | --all) [--yes] [--quiet]\n"
    "                                   remove entries, whoever owns them\n"
    "\n"
    "Each command takes --help and --version. Exit status: 0 success, 1 problems\n"
    "found or not all removed, 2 a usage or I/O error. See kelvora-admin(1).\n";

constexpr const char* check_help =
    "Usage: kelvora-admin check LIST [--json] [--look-alikes]\n"
    "Reads LIST once, as the door reads it, and reports each problem with its\n"
    "entry and line: where the entries go out of step (lines added or lost), a\n"
    "partial entry at the end, a line longer than its field, a line without CR\n"
    "or a stray CR, NUL and other control bytes and escape sequences, a value\n"
    "stored as UTF-8, data after a Ctrl-Z, an empty owner, and a new list left\n"
    "beside LIST by a rewrite; a malformed address, as information. Entries\n"
    "that look like duplicates (the same name, phone digits or address) are\n"
    "counted in one line.\n"
    "\n"
    "  --json          one JSON object per problem, one per line\n"
    "  --look-alikes   list each entry that looks like a duplicate\n"
    "\n"
    "Exit status: 0 nothing damaged (look-alikes are no damage), 1 damage that\n"
    "repair mends, 2 a usage or I/O error.\n";

constexpr const char* repair_help =
    "Usage: kelvora-admin repair LIST [--dry-run] [--utf-8-to-cp437]\n"
    "Rewrites LIST, under its lock and in one atomic rewrite, into what every\n"
    "reader sees: whole entries, CR LF line ends, no control bytes in values.\n"
    "Where lines were added or lost it finds where the entries go out of step\n"
    "and back, keeps every entry the damage did not touch, and moves the rest.\n"
    "Nothing is dropped silently: stray lines, an entry that lost lines, a\n"
    "partial entry at the end, the cut part of an over-long line, a line whose\n"
    "control bytes are taken out (as it was), an entry that nobody owns and the\n"
    "data after a Ctrl-Z are appended, byte for byte, to LIST.rejected, and\n"
    "each piece is listed with why.\n"
    "\n"
    "  --dry-run          only print what it would do\n"
    "  --utf-8-to-cp437   convert values stored as UTF-8 to CP437\n"
    "\n"
    "Exit status: 0 repaired or nothing to repair, 1 it cannot tell where the\n"
    "entries belong (nothing written), 2 a usage or I/O error.\n";

constexpr const char* export_help =
    "Usage: kelvora-admin export LIST [--format text|json|csv|html|syncterm] [--owner ACCOUNT] [--raw]\n"
    "       kelvora-admin export LIST --format feed --origin NAME\n"
    "Writes the whole entries of LIST to standard output in UTF-8 (the list's\n"
    "bytes are CP437), each value as the door shows it without its trailing blank.\n"
    "\n"
    "  --format text   the door's entry layout (the default)\n"
    "  --format json   an array of objects with the eleven field names\n"
    "  --format csv    RFC 4180, with a header row; a value starting with =, +, -,\n"
    "                  @ or ' gets a leading ' that import takes off again, so\n"
    "                  that a spreadsheet shows it as text\n"
    "  --format html   one standalone page with a table of the entries, each\n"
    "                  address a link\n"
    "  --format syncterm\n"
    "                  a dialing directory (syncterm.lst): a section for each entry\n"
    "                  with an address, names in CP437; the others are counted\n"
    "  --owner ACCOUNT only the entries that ACCOUNT owns\n"
    "  --raw           CSV values as they are, for other tools\n"
    "\n"
    "  --format feed --origin NAME\n"
    "                  the entries no feed gave, as a feed of origin NAME (a to z,\n"
    "                  0 to 9, '.', '-', '_'): a header line, then one JSON object\n"
    "                  a line; sign it with ssh-keygen -Y sign -n kelvora-feed\n"
    "\n"
    "Exit status: 0 success, 2 a usage or I/O error.\n";

constexpr const char* import_help =
    "Usage: kelvora-admin import LIST FILE [--format json|csv] [--owner ACCOUNT] [--skip-bad] [--dry-run]\n"
    "       kelvora-admin import LIST FILE --format syncterm|tbg [--owner ACCOUNT] [--shorten]\n"
    "                            [--keep-look-alikes] [--skip-bad] [--dry-run]\n"
    "       kelvora-admin import LIST FEED --format feed (--allowed-signers FILE [--signature FILE] | --unsigned)\n"
    "                            [--force]\n"
    "Adds the entries of FILE (\"-\" for standard input), in the shape export\n"
    "writes, to LIST in one all-or-nothing append. Each entry is checked with\n"
    "Add's limits, counted in CP437 characters; a bad entry is reported with its\n"
    "number and why, and then nothing is added.\n"
    "\n"
    "  --format json|csv  the format of FILE (default: from its name's ending)\n"
    "  --format syncterm  a dialing directory (syncterm.lst); each board becomes\n"
    "                     an entry with its address as a URL in features1\n"
    "  --format tbg       the published text list, the same way\n"
    "  --owner ACCOUNT    every entry is ACCOUNT's (otherwise each entry's owner;\n"
    "                     for a directory, the account running the import)\n"
    "  --shorten          cut a board's name longer than 19 characters at a word\n"
    "  --keep-look-alikes add a board whose address an entry has already\n"
    "  --skip-bad         add the good entries even when some are bad\n"
    "  --dry-run          check only; write nothing\n"
    "\n"
    "With --format feed, FILE is a feed that export wrote: its signature (FILE.sig\n"
    "or --signature FILE) is checked by ssh-keygen -Y verify against the\n"
    "--allowed-signers file, with the feed's origin as the identity; then its\n"
    "entries replace, in one rewrite, those owned feed:ORIGIN. A feed not newer\n"
    "than the last one applied, one whose count or lines are wrong, and (without\n"
    "--force) one that would remove more than half of its origin's entries are\n"
    "refused (status 1).\n"
    "\n"
    "  --allowed-signers FILE  OpenSSH's allowed signers file\n"
    "  --signature FILE        the signature, if not FILE.sig\n"
    "  --unsigned              import without checking a signature\n"
    "  --force                 import even when most of the origin's entries go\n"
    "\n"
    "Exit status: 0 success, 1 bad entries or a refused feed (nothing added), 2 a\n"
    "usage or I/O error.\n";

constexpr const char* remove_help =
    "Usage: kelvora-admin remove LIST (--owner ACCOUNT | --entry N | --match FIELD=TEXT | --all) [--yes] [--quiet]\n"
    "Removes entries whoever owns them. Shows each entry it would remove, in the\n"
    "door's layout, and asks once on the terminal. An entry that changed\n"
    "meanwhile is not removed.\n"
    "\n"
    "  --owner ACCOUNT     the entries that ACCOUNT owns\n"
    "  --entry N           the Nth whole entry of the list\n"
    "  --match FIELD=TEXT  the entries whose FIELD holds TEXT, as the door's Search\n"
    "                      finds it (case of A to Z ignored); FIELD is one of name,\n"
    "                      phone, baud, hours, os, software, features1, features2,\n"
    "                      sysop, owner, voice; a TEXT empty or one blank needs --all\n"
    "  --all               every entry\n"
    "  --yes               remove without asking (needed without a terminal)\n"
    "  --quiet             do not show the entries, only the summary\n"
    "\n"
    "Exit status: 0 all removed, 1 nothing matched, the answer was no, or an entry\n"
    "changed meanwhile, 2 a usage or I/O error.\n";

constexpr const char* doctor_help =
    "Usage: kelvora-admin doctor [--conf FILE] [--list LIST] [--waffle FILE] [--users DIR] [--account NAME]\n"
    "Checks the set-up as the door will meet it: the door wrapper's configuration\n"
    "(trusted as the wrapper trusts it, its keys; of one it refuses, nothing it\n"
    "names is opened), the static file and the users directory the door finds\n"
    "through it, the list (or, before the first Add, its directory), whether its\n"
    "file system keeps the lock file's record, its lock file and a new list left\n"
    "from a rewrite, the program the wrapper runs and, with make_home = no, the\n"
    "homes of the callers who own entries. Each problem is one line with the path\n"
    "and what to do.\n"
    "\n"
    "  --conf FILE     the wrapper's configuration (default: $KELVORA_CONF, else\n"
    "                  /etc/kelvora.conf, unless --list, --waffle or --users is given)\n"
    "  --list LIST     the list file, in place of the configuration's\n"
    "  --waffle FILE   the static file\n"
    "  --users DIR     the users directory\n"
    "  --account NAME  the user the door runs as: what it may read and write, its\n"
    "                  home, and whether a system logger takes the sysop's log\n"
    "\n"
    "Exit status: 0 all sound, 1 problems found, 2 a usage error or no\n"
    "configuration to read.\n";

// How a command ends: it ran and gives its exit status, or it cannot run
// the command line given.
struct Outcome {
    int status = exit_ok;
    // When this is set it decides: run_command reports it and returns the status of usage, without
    // looking at status.
    std::optional<UsageError> usage_error;
};

Outcome ran(int status) { return Outcome{status, std::nullopt}; }
Outcome refused(UsageError error) { return Outcome{exit_error, std::move(error)}; }
// Lets a check refuse with plain text; the form above passes on an error that operand_count or
// not_for has already made.
Outcome refused(std::string why) { return refused(UsageError{std::move(why)}); }

struct Command {
    const char* name;
    const char* help;
    // Just the command's own options; run_command adds help and version to a copy. The flag of
    // each tells whether it takes a value.
    std::vector<Option> options;
    Outcome (*run)(const Args& args);
};

void put(const char* text) {
    Output out;
    out.add(text);
    out.flush();
}

// An empty command means that none was recognised: the hint then names 'kelvora-admin --help', and
// for check it names 'kelvora-admin check --help'. The hint goes to descriptor 2, so output meant
// for a pipe does not carry it.
int usage(const std::string& command, const UsageError& error) {
    say(wrong_usage(command, error.why));
    std::string hint = "Try 'kelvora-admin " + (command.empty() ? "" : command + " ") + "--help'.\n";
    write_all(2, hint.data(), hint.size());
    return exit_error;
}

Outcome run_check(const Args& args) {
    // The count is checked before operands is indexed; the other commands keep the same order.
    if (std::optional<UsageError> wrong = operand_count(args, 1)) return refused(*wrong);
    CheckOptions options;
    options.list = args.operands[0];
    options.json = args.has("json");
    options.look_alikes = args.has("look-alikes");
    Output out;
    return ran(check(options, out));
}

Outcome run_repair(const Args& args) {
    if (std::optional<UsageError> wrong = operand_count(args, 1)) return refused(*wrong);
    RepairOptions options;
    options.list = args.operands[0];
    options.dry_run = args.has("dry-run");
    options.utf_8_to_cp437 = args.has("utf-8-to-cp437");
    Output out;
    return ran(repair(options, out));
}

// Options that belong to one kind of export or import alone.
std::optional<UsageError> not_for(const Args& args, std::initializer_list<const char*> names, const char* kind) {
    // parse_args knows a command's options but not which format each belongs to, so that is
    // settled here. The first name in the list that was given makes the message: with --owner and
    // --raw on a feed export it is "--owner is not for --format feed".
    for (const char* name : names)
        if (args.has(name)) return UsageError{std::string("--") + name + " is not for " + kind};
    return std::nullopt;
}

// Reached from run_export once the format is known to be feed. It shares the option table of
// export, so what only the other formats use is refused by name rather than passed over.
Outcome run_export_feed(const Args& args) {
    if (std::optional<UsageError> wrong = operand_count(args, 1)) return refused(*wrong);
    if (std::optional<UsageError> wrong = not_for(args, {"owner", "raw"}, "--format feed")) return refused(*wrong);
    if (!args.has("origin")) {
        return refused("--format feed needs --origin NAME");
    }
    FeedExportOptions options;
    options.list = args.operands[0];
    options.origin = args.value("origin");
    Output out;
    return ran(export_feed(options, out));
}

Outcome run_import_feed(const Args& args) {
    if (std::optional<UsageError> wrong = operand_count(args, 2)) return refused(*wrong);
    // Refusing these matters most for --dry-run: if it were passed over, someone who asked for a
    // trial would get a real import.
    if (std::optional<UsageError> wrong =
            not_for(args, {"owner", "skip-bad", "dry-run", "shorten", "keep-look-alikes"}, "--format feed"))
        return refused(*wrong);
    FeedImportOptions options;
    options.list = args.operands[0];
    options.feed = args.operands[1];
    if (args.has("allowed-signers")) options.allowed_signers = args.value("allowed-signers");
    if (args.has("signature")) options.signature = args.value("signature");
    options.unsigned_ok = args.has("unsigned");
    options.force = args.has("force");
    // True when both were given or when neither was, so exactly one of the two ways gets past
    // here. unsigned_ok then tells the two cases apart for the message.
    if (options.unsigned_ok == args.has("allowed-signers")) {
        return refused(options.unsigned_ok ? "--unsigned and --allowed-signers do not go together"
                                           : "give --allowed-signers FILE, or --unsigned to import a feed unchecked");
    }
    // After the test above, no --unsigned means that --allowed-signers is there, so a signature
    // that passes has a signers file to be checked against.
    if (args.has("signature") && options.unsigned_ok) {
        return refused("--signature is for --allowed-signers");
    }
    // has is true for an empty value too, so an unset shell variable would have counted as a
    // choice above; it is stopped here before import_feed gets an empty path.
    for (const char* name : {"allowed-signers", "signature"}) {
        if (args.has(name) && args.value(name).empty()) {
            return refused(std::string("--") + name + " needs a path");
        }
    }
    Output out;
    return ran(import_feed(options, out));
}

Outcome run_export(const Args& args) {
    // The feed goes its own way first because the rules turn round: --origin is needed there and
    // refused for the other formats.
    if (args.has("format") && args.value("format") == "feed") return run_export_feed(args);
    if (std::optional<UsageError> wrong = not_for(args, {"origin"}, "this format")) return refused(*wrong);
    if (std::optional<UsageError> wrong = operand_count(args, 1)) return refused(*wrong);
    ExportOptions options;
    options.list = args.operands[0];
    if (args.has("format")) {
        const std::string& format = args.value("format");
        if (format == "text") {
            options.format = ExportFormat::text;
        } else if (format == "json") {
            options.format = ExportFormat::json;
        } else if (format == "csv") {
            options.format = ExportFormat::csv;
        } else if (format == "html") {
            options.format = ExportFormat::html;
        } else if (format == "syncterm") {
            options.format = ExportFormat::syncterm;
        } else {
            return refused("unknown format " + format + " (text, json, csv, html, syncterm or feed)");
        }
    }
    if (args.has("owner")) {
        // The flag keeps --owner with an empty account apart from no --owner at all, which an
        // empty string alone could not.
        options.by_owner = true;
        options.owner = args.value("owner");
    }
    // Compares the settled format, so it has to follow the choice above; without --format the
    // default counts, which by the help is text, and --raw is refused.
    if (args.has("raw") && options.format != ExportFormat::csv) {
        return refused("--raw is for --format csv");
    }
    options.raw = args.has("raw");
    Output out;
    return ran(export_list(options, out));
}

// The length test comes first because the subtraction is unsigned and would wrap for a shorter
// text. For "boards.csv" and ".csv" the comparison starts at 10 - 4 = 6. Case counts, so .CSV is
// no match.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Leads to one of three functions by format: import_feed, import_directory or import_list. Each
// path first refuses the options that belong only to the others, rather than passing over them.
Outcome run_import(const Args& args) {
    if (args.has("format") && args.value("format") == "feed") return run_import_feed(args);
    if (std::optional<UsageError> wrong =
            not_for(args, {"allowed-signers", "signature", "unsigned", "force"}, "this format"))
        return refused(*wrong);
    if (std::optional<UsageError> wrong = operand_count(args, 2)) return refused(*wrong);
    ImportOptions options;
    options.list = args.operands[0];
    options.file = args.operands[1];
    std::string format = args.has("format") ? args.value("format") : "";
    // An empty --format value is treated like a missing one. Only json and csv are guessed from
    // the name; standard input, given as "-", has no ending and so needs --format.
    if (format.empty()) {
        if (ends_with(options.file, ".json")) {
            format = "json";
        } else if (ends_with(options.file, ".csv")) {
            format = "csv";
        } else {
            return refused("give --format json or --format csv for " + options.file);
        }
    }
    if (format == "syncterm" || format == "tbg") {
        DirectoryImportOptions directory;
        directory.list = options.list;
        directory.file = options.file;
        // Just two names get into this branch, so one test is enough; a third format would need a
        // case of its own, or it would be read as syncterm.
        directory.format = format == "tbg" ? DirectoryFormat::text_list : DirectoryFormat::syncterm;
        if (args.has("owner")) {
            directory.owner = args.value("owner");
            // For json and csv by_owner marks that an owner was given; no such mark is set here,
            // so an empty account would look like a missing option.
            if (directory.owner.empty()) {
                return refused("--owner needs an account");
            }
        }
        directory.shorten = args.has("shorten");
        directory.keep_look_alikes = args.has("keep-look-alikes");
        directory.skip_bad = args.has("skip-bad");
        directory.dry_run = args.has("dry-run");
        Output out;
        return ran(import_directory(directory, out));
    }
    // Directory formats have returned by now. This runs before the format's name is judged, so an
    // unknown format together with --shorten draws the complaint about --shorten.
    for (const char* option : {"shorten", "keep-look-alikes"}) {
        if (args.has(option)) {
            return refused(std::string("--") + option + " is for --format syncterm or tbg");
        }
    }
    if (format == "json") {
        options.format = ImportFormat::json;
    } else if (format == "csv") {
        options.format = ImportFormat::csv;
    } else {
        return refused("unknown format " + format + " (json, csv, syncterm, tbg or feed)");
    }
    if (args.has("owner")) {
        options.by_owner = true;
        options.owner = args.value("owner");
    }
    options.skip_bad = args.has("skip-bad");
    options.dry_run = args.has("dry-run");
    Output out;
    return ran(import_list(options, out));
}

Outcome run_remove(const Args& args) {
    if (std::optional<UsageError> wrong = operand_count(args, 1)) return refused(*wrong);
    RemoveOptions options;
    options.list = args.operands[0];
    // Each has gives 0 or 1, so the sum counts the selectors given. --all is kept out of it
    // because it also has a second use, beside --match.
    int selectors = args.has("owner") + args.has("entry") + args.has("match");
    // --all with --match does not mean every entry: it only permits a text that matches
    // everything, and the selection stays a match. --all --match name=Owl therefore goes to the
    // other branch with selectors at 1.
    if (args.has("all") && !args.has("match")) {
        if (selectors > 0) {
            return refused("--all goes alone or with --match");
        }
        options.by = RemoveOptions::By::all;
    } else if (selectors != 1) {
        return refused(selectors == 0 ? "give --owner, --entry, --match or --all"
                                      : "give only one of --owner, --entry and --match");
    }
    if (options.by == RemoveOptions::By::all) {
    } else if (args.has("owner")) {
        options.by = RemoveOptions::By::owner;
        options.owner = args.value("owner");
    } else if (args.has("entry")) {
        options.by = RemoveOptions::By::entry;
        const std::string& n = args.value("entry");
        char* end = nullptr;
        // strtoull reports overflow only through errno and does not clear it on success, so an old
        // value would make a good number look too large.
        errno = 0;
        // The first character has to be a digit because strtoull also takes blanks and signs, and
        // would turn -1 into the largest number. A bad start gives 0 here, which is refused below
        // like a typed 0.
        unsigned long long value = n.empty() || n[0] < '0' || n[0] > '9' ? 0 : std::strtoull(n.c_str(), &end, 10);
        // end points past the digits read, so "12x" gives 12 but stops at x and is refused.
        if (value == 0 || errno != 0 || !end || *end != '\0') {
            return refused("--entry needs an entry number from 1 on, not " + n);
        }
        options.entry = value;
    } else {
        options.by = RemoveOptions::By::match;
        const std::string& match = args.value("match");
        // The first = divides, so the text may hold others: name=a=b looks for "a=b" in name.
        std::size_t equals = match.find('=');
        if (equals == std::string::npos || !field_named(match.substr(0, equals), options.field)) {
            return refused(
                "--match needs FIELD=TEXT, FIELD one of name, phone, baud, hours, os, software, features1, "
                "features2, sysop, owner, voice");
        }
        std::string reason;
        // The list holds CP437, so the text from the command line has to be converted before it
        // can be compared with stored bytes; a character that does not convert is refused with
        // reason.
        if (!cp437::from_utf8(match.substr(equals + 1), options.text, reason)) {
            return refused("--match: " + reason);
        }
        // An empty text matches every entry, and so does one blank (each value
        // reads back with one): an unset shell variable must not empty the list.
        if ((options.text.empty() || options.text == " ") && !args.has("all")) {
            return refused("--match " + match + " matches every entry: give --all with it to remove them all");
        }
        // Matching ignores the case of A to Z, so the text is folded here, before remove_entries
        // gets it. The message above still shows it as it was typed.
        fold_case(options.text);
    }
    options.yes = args.has("yes");
    options.quiet = args.has("quiet");
    Output out;
    return ran(remove_entries(options, out));
}

Outcome run_doctor(const Args& args) {
    if (std::optional<UsageError> wrong = operand_count(args, 0)) return refused(*wrong);
    DoctorOptions options;
    if (args.has("list")) options.list = args.value("list");
    if (args.has("waffle")) options.waffle = args.value("waffle");
    if (args.has("users")) options.users = args.value("users");
    if (args.has("account")) options.account = args.value("account");
    if (args.has("account") && options.account.empty()) {
        return refused("--account needs a user's name");
    }
    // This has to come before the default is chosen below: an empty --list would there pass for a
    // missing one, and the host's own configuration would be checked instead of the list meant.
    for (const char* name : {"conf", "list", "waffle", "users"}) {
        if (args.has(name) && args.value(name).empty()) {
            return refused(std::string("--") + name + " needs a path");
        }
    }
    // Three cases: --conf names the file; with no path given at all a default is taken; with
    // --list, --waffle or --users alone, conf is left as it is, so that those paths are checked
    // without a configuration.
    if (args.has("conf")) {
        options.conf = args.value("conf");
    } else if (options.list.empty() && options.waffle.empty() && options.users.empty()) {
        const char* conf = std::getenv("KELVORA_CONF");
        // A KELVORA_CONF that is set but empty counts as not set.
        options.conf = conf && *conf ? conf : "/etc/kelvora.conf";
    }
    Output out;
    return ran(doctor(options, out));
}

// Built once, on the first call, and shared by reference from then on. A row must list each option
// that its function asks for, in any of its formats, since parse_args is given no others but help
// and version; which of them fit together is left to the function.
const std::vector<Command>& commands() {
    static const std::vector<Command> list = {
        {"check", check_help, {{"json", false}, {"look-alikes", false}}, run_check},
        {"repair", repair_help, {{"dry-run", false}, {"utf-8-to-cp437", false}}, run_repair},
        {"export", export_help, {{"format", true}, {"owner", true}, {"raw", false}, {"origin", true}}, run_export},
        {"import",
         import_help,
         {{"format", true},
          {"owner", true},
          {"skip-bad", false},
          {"dry-run", false},
          {"shorten", false},
          {"keep-look-alikes", false},
          {"allowed-signers", true},
          {"signature", true},
          {"unsigned", false},
          {"force", false}},
         run_import},
        {"doctor",
         doctor_help,
         {{"conf", true}, {"list", true}, {"waffle", true}, {"users", true}, {"account", true}},
         run_doctor},
        {"remove",
         remove_help,
         {{"owner", true}, {"entry", true}, {"match", true}, {"all", false}, {"yes", false}, {"quiet", false}},
         run_remove},
    };
    return list;
}

}  // namespace

}  // namespace admin

namespace admin {
namespace {

// admin_main stands outside the namespace and above the definition, so it needs this declaration;
// both unnamed namespaces are one and the same within a source file.
int run_command(int argc, char** argv);

}  // namespace
}  // namespace admin

// The outermost call: whatever run_command throws as a std::exception ends as one message and the
// error status, instead of ending the process through terminate.
int admin_main(int argc, char** argv) {
    // A closed output is reported as an error of its own, not a signal; a
    // file-size limit as a failed write, which leaves nothing behind.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
    try {
        return admin::run_command(argc, argv);
    } catch (const std::bad_alloc&) {
        // bad_alloc is caught ahead of std::exception, its base, or the handler below would take
        // it and print the library's wording.
        admin::say(admin::Message{{}, "", "out of memory", ""});
    } catch (const std::exception& e) {
        admin::say(admin::Message{{}, "", e.what(), ""});
    }
    return admin::exit_error;
}

namespace admin {
namespace {

int run_command(int argc, char** argv) {
    if (argc < 2) return usage("", UsageError{"no command given"});
    std::string first = argv[1];
    if (first == "--help") {
        put(general_help);
        return exit_ok;
    }
    if (first == "--version") {
        put(version_text);
        return exit_ok;
    }
    for (const Command& command : commands()) {
        if (first != command.name) continue;
        std::vector<Option> known = command.options;
        known.push_back({"help", false});
        known.push_back({"version", false});
        Args args;
        // Starts at 2, past the program's name and the command.
        if (std::optional<UsageError> wrong = parse_args(argc, argv, 2, known, args))
            return usage(command.name, *wrong);
        // Asked after the parse but before the command runs, so check --help works without a LIST,
        // while an option that parse_args refuses is a usage error even beside --help. With both
        // --help and --version, help wins.
        if (args.has("help")) {
            put(command.help);
            return exit_ok;
        }
        if (args.has("version")) {
            put(version_text);
            return exit_ok;
        }
        Outcome outcome = command.run(args);
        return outcome.usage_error ? usage(command.name, *outcome.usage_error) : outcome.status;
    }
    // No row had exactly this name. The name is not passed to usage as a command, so that the hint
    // leads to the general help and not to a command that does not exist.
    return usage("", UsageError{"unknown command " + first});
}

}  // namespace
}  // namespace admin
