/*
 * Builds the bytes a test expects around one list entry: the keys typed to add it, the dialogue
 * shown in return, its preview, and its lines in the list file. The question table drives both the
 * keys and the dialogue, so the two stay in step. The file has its own field order and also holds
 * the owner, which no question asks for. split_entries goes the other way and cuts list bytes back
 * into entries, checking each line ending strictly.
 */
#include "support/entries.h"

namespace e2e {

// Expects bare LF line ends; text that already has CR LF would get a second CR.
std::string crlf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The order is that of the dialogue, not of the file. The number is the answer length that typed
// and the ruler work with.
const Question questions[10] = {
    {"\nWhat is the name of the BBS? ", 19, &Entry::name},
    {"\nWhat is the phone number? ", 14, &Entry::phone},
    {"\nWhat is the SysOp's name? ", 29, &Entry::sysop},
    {"\nWhat is a voice phone number to call the sysop? ", 14, &Entry::voice},
    {"\nWhat BBS software is used? ", 19, &Entry::software},
    {"\nWhat Operating System is used? ", 19, &Entry::os},
    {"\nWhat is the max bps (baud)? ", 7, &Entry::baud},
    {"\nWhat are the hours of operation? ", 19, &Entry::hours},
    {"\nYou now have two lines to describe your BBS:\nEach line may be up to 64 characters long\n", 63,
     &Entry::features1},
    {"", 63, &Entry::features2},
};

std::string typed(const Entry& e) {
    std::string keys;
    for (const Question& q : questions) {
        keys += e.*q.field;
        // An answer that fills its length gets no Enter: a phone number of 14 characters is typed
        // alone, while 555-0110 is followed by CR.
        if ((e.*q.field).size() < q.length) keys += "\r";
    }
    return keys;
}

std::string list_bytes(const std::vector<Entry>& entries) {
    std::string out;
    for (const Entry& e : entries) {
        for (const std::string* value : {&e.name, &e.phone, &e.baud, &e.hours, &e.os, &e.software, &e.features1,
                                         &e.features2, &e.sysop, &e.owner, &e.voice}) {
            out += *value;
            out += "\r\n";
        }
    }
    return out;
}

// Padding never cuts, so a value wider than its column pushes the rest of the line right.
std::string preview(const Entry& e) {
    auto pad = [](const std::string& value, std::size_t width) {
        return value.size() < width ? value + std::string(width - value.size(), ' ') : value;
    };
    return "\n\nName:     " + pad(e.name, 20) + "          Phone:  " + pad(e.phone, 20) + "\n" +
           "Software: " + pad(e.software, 20) + "          OS:     " + pad(e.os, 20) + "\n" +
           "Hours:    " + pad(e.hours, 20) + "          Baud:   " + pad(e.baud, 7) + "\n" +
           "Sysop:    " + pad(e.sysop, 30) + "Voice:  " + pad(e.voice, 15) + "\n" +
           "Comments: " + pad(e.features1, 65) + "\n          " + pad(e.features2, 65) + "\n";
}

// The extra space disappears in the padding unless a value already fills its column. Among answers
// within their question's length only a 7-character baud does, becoming 8 wide in a column of 7.
std::string layout(const Entry& e) {
    Entry read_back = e;
    for (std::string* value :
         {&read_back.name, &read_back.phone, &read_back.baud, &read_back.hours, &read_back.os, &read_back.software,
          &read_back.features1, &read_back.features2, &read_back.sysop, &read_back.voice})
        *value += ' ';
    return preview(read_back);
}

// A given name_echo replaces the name only where it is typed; the preview and the closing message
// still use the stored name.
std::string add_dialogue(const Entry& e, const std::string& name_echo) {
    std::string out = "a\n";
    for (const Question& q : questions)
        out += q.prompt + ruler(q.length) + (q.field == &Entry::name && !name_echo.empty() ? name_echo : e.*q.field) +
               "\n";
    return out + preview_heading + preview(e) + confirm_question + entry_added(e.name) + menu;
}

// The same seed gives the same entry: 7 yields Night Owl 7, 555-0117, 2400, OS/2 and Opus. Phone
// numbers repeat after 90 seeds, but names stay distinct. The seed must not be negative, as it
// indexes the tables.
Entry sample_entry(int seed, const std::string& owner) {
    static const char* names[] = {"Rusty Anchor", "The Keep", "Night Owl", "Data Barn", "Moonbase"};
    static const char* softwares[] = {"Wildcat!", "Waffle", "Opus", "RemoteAccess", "PCBoard"};
    static const char* systems[] = {"MS-DOS 5.0", "Unix", "OS/2", "DR-DOS", "Xenix"};
    Entry e;
    e.name = std::string(names[seed % 5]) + " " + std::to_string(seed);
    e.phone = "555-01" + std::to_string(10 + seed % 90);
    e.baud = seed % 2 ? "2400" : "9600";
    e.hours = seed % 3 ? "24 hours" : "10pm-6am";
    e.os = systems[seed % 5];
    e.software = softwares[seed % 5];
    e.features1 = "Files and messages, board " + std::to_string(seed);
    e.features2 = "Echomail, doors";
    e.sysop = "Sysop Number " + std::to_string(seed);
    e.owner = owner;
    e.voice = "555-02" + std::to_string(10 + seed % 90);
    return e;
}

// Empty input is valid and gives no entries. On failure the entries before the bad one remain in
// the vector, and why may be null.
bool split_entries(const std::string& bytes, std::vector<StoredEntry>& entries, std::string* why) {
    entries.clear();
    std::size_t at = 0;
    while (at < bytes.size()) {
        StoredEntry entry;
        std::size_t start = at;
        for (int line = 0; line < 11; ++line) {
            std::size_t lf = bytes.find('\n', at);
            if (lf == std::string::npos) {
                if (why) *why = "a partial entry at byte " + std::to_string(start);
                return false;
            }
            // The first test keeps lf - 1 from reaching back before this line. The last one finds
            // a stray CR inside the line, since the first CR must be the one right before LF.
            if (lf == at || bytes[lf - 1] != '\r' || bytes.find('\r', at) != lf - 1) {
                if (why) *why = "a line not ended by CR LF at byte " + std::to_string(at);
                return false;
            }
            entry.lines.push_back(bytes.substr(at, lf - 1 - at));
            at = lf + 1;
        }
        entry.bytes = bytes.substr(start, at - start);
        entries.push_back(entry);
    }
    return true;
}

}  // namespace e2e
