/*
 * Reads a list one entry at a time and writes it in one of five formats through the output's own
 * buffer. export_list writes the format's opening, copies each entry's values into static buffers,
 * hands views of them to that format's writer, and ends with the closing. The writers append to
 * the buffer, mostly by way of a scratch string that lives as long as the loop, so its storage is
 * reused. The dialing directory goes another way: it needs a sound address and a section name not
 * given before, and leaves out entries that have no such address. The JSON string writer serves
 * the feed export as well.
 */
#include "admin/export_list.h"

#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "admin/block_reader.h"
#include "admin/csv.h"
#include "admin/progress.h"
#include "list/address.h"
#include "list/cp437.h"
#include "list/entry_layout.h"
#include "list/list_reader.h"

namespace admin {

namespace {

// Below 48rem the heading row is hidden and each cell prints its data-label before its value, so
// each cell add_html_row writes has to carry that attribute. The headings stand in the order of
// html_columns, with Comments last; a new column has to be added in both places.
constexpr const char* page_head =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>The BBS list</title>\n"
    "<style>\n"
    "body { font-family: sans-serif; margin: 1rem; line-height: 1.4; color: #111; background: #fff; }\n"
    "h1 { font-size: 1.5rem; margin: 0 0 1rem; }\n"
    "table { border-collapse: collapse; width: 100%; }\n"
    "th, td { border: 1px solid #bbb; padding: 0.3rem 0.5rem; text-align: left; vertical-align: top;"
    " overflow-wrap: anywhere; }\n"
    "th { background: #eee; }\n"
    "@media (max-width: 48rem) {\n"
    "  table, tbody, tr, td { display: block; width: auto; }\n"
    "  thead { display: none; }\n"
    "  tr { border: 1px solid #bbb; margin: 0 0 1rem; padding: 0.3rem 0.5rem; }\n"
    "  td { border: none; padding: 0.1rem 0; }\n"
    "  td::before { content: attr(data-label) \": \"; font-weight: bold; }\n"
    "}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>The BBS list</h1>\n"
    "<table>\n"
    "<thead><tr><th>Name</th><th>Phone</th><th>Software</th><th>OS</th><th>Hours</th><th>Baud</th>"
    "<th>Sysop</th><th>Voice</th><th>Comments</th></tr></thead>\n"
    "<tbody>\n";

// The label goes into an attribute unescaped, so it may hold no quote or ampersand.
struct Column {
    const char* label;
    Field field;
};
// As the entry layout shows them; the owner is never shown.
constexpr Column html_columns[] = {{"Name", Field::name},   {"Phone", Field::phone}, {"Software", Field::software},
                                   {"OS", Field::os},       {"Hours", Field::hours}, {"Baud", Field::baud},
                                   {"Sysop", Field::sysop}, {"Voice", Field::voice}};

// The values of an entry as the door shows them, by field.
using Shown = std::array<std::string_view, field_count>;

// Converts first and escapes after: in UTF-8 the bytes of a character beyond ASCII are all 0x80 or
// more, so none can be taken for one to escape. scratch is overwritten, so value must not point
// into it.
void add_html_value(std::string_view value, std::string& out, std::string& scratch) {
    scratch.clear();
    cp437::to_utf8(value, scratch);
    add_html_escaped(scratch, out);
}

// A value with its address, when it holds a sound one, as a link to it.
void add_html_field(Field which, std::string_view value, std::string& out, std::string& scratch) {
    FoundAddress found = field_address(which, value);
    // Without a sound address the whole value goes out as plain text, a malformed address
    // included.
    if (found.kind != AddressKind::sound) {
        add_html_value(value, out, scratch);
        return;
    }
    // The value is written in three pieces so that its visible text stays whole. With start 4 and
    // length 10 they are bytes 0 to 3, bytes 4 to 13 inside the link, and the rest from 14; the
    // outer two may be empty.
    add_html_value(value.substr(0, found.start), out, scratch);
    out += "<a href=\"";
    // The link's target is built from the parsed address, not from the value's own text, and is
    // escaped because it stands inside a quoted attribute.
    add_html_escaped(address_url(found.address), out);
    out += "\">";
    add_html_value(value.substr(found.start, found.length), out, scratch);
    out += "</a>";
    add_html_value(value.substr(found.start + found.length), out, scratch);
}

void add_html_row(const Shown& shown, std::string& out, std::string& scratch) {
    out += "<tr>";
    for (const Column& column : html_columns) {
        out += "<td data-label=\"";
        out += column.label;
        out += "\">";
        add_html_field(column.field, shown[static_cast<int>(column.field)], out, scratch);
        out += "</td>";
    }
    // The two features fields share one cell under a single label, and the line break between them
    // is written only when the second holds something.
    out += "<td data-label=\"Comments\">";
    add_html_field(Field::features1, shown[static_cast<int>(Field::features1)], out, scratch);
    if (!shown[static_cast<int>(Field::features2)].empty()) {
        out += "<br>";
        add_html_field(Field::features2, shown[static_cast<int>(Field::features2)], out, scratch);
    }
    out += "</td></tr>\n";
}

// Gives both the ConnectionType value of a section and the suffix SectionNames adds to a name.
// Telnet leaves the switch for the last return, so each path returns a string.
const char* connection_type(Protocol protocol) {
    switch (protocol) {
        case Protocol::ssh: return "SSH";
        case Protocol::rlogin: return "RLogin";
        case Protocol::telnet: break;
    }
    return "Telnet";
}

// A 64-bit FNV-1a hash with ASCII capitals folded, so "Foo" and "FOO" give the same number; CP437
// letters beyond ASCII are not folded. The cast to unsigned char keeps a byte of 0x80 or more from
// spreading its sign over the upper bits.
std::uint64_t folded_hash(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return hash;
}

// The section names given so far, as hashes of their case-folded text: two
// names that differ may share one, which costs a needless " (2)", never a
// repeated name. Only a repeated name keeps a count.
class SectionNames {
public:
    /// The name for the next section: name, or name with " (SSH)" (its
    /// connection type) or " (2)", " (3)"... when that is taken.
    std::string unique(std::string name, Protocol protocol) {
        // take records a name as well as testing it, so the order of tries decides the result.
        // Telnet entries all named Foo become "Foo", "Foo (2)" and "Foo (3)"; an SSH entry after
        // them becomes "Foo (SSH)", and a second SSH one "Foo (4)".
        if (take(name)) return name;
        if (protocol != Protocol::telnet) {
            std::string typed = name + " (" + connection_type(protocol) + ")";
            if (take(typed)) return typed;
        }
        // emplace leaves a count that is already there alone, so the search goes on from the last
        // number given instead of from 2. That number is tried once more, fails because it is
        // recorded, and the next one follows.
        unsigned& next = repeats_.emplace(folded_hash(name), 2).first->second;
        for (;; ++next) {
            std::string numbered = name + " (" + std::to_string(next) + ")";
            if (take(numbered)) return numbered;
        }
    }

private:
    // True only the first time a hash is seen; a refused name changes nothing.
    bool take(const std::string& name) { return used_.insert(folded_hash(name)).second; }
    std::unordered_set<std::uint64_t> used_;
    // By the hash of the name without its suffix: the number to try first at its next repeat.
    std::unordered_map<std::uint64_t, unsigned> repeats_;
};

// A name as a section's header takes it: without the blanks around it, and
// with '_' for a control byte or ']', which would end the header early.
std::string section_name(std::string_view name, const Address& address) {
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // A name that is empty or all blanks gives way to the host, so the section still has something
    // to be called by.
    if (name.empty()) return address.host;
    std::string section(name);
    for (char& c : section) {
        unsigned char b = static_cast<unsigned char>(c);
        // The comparison needs the unsigned copy: where char is signed, a CP437 letter of 0x80 or
        // more would be negative, count as below 0x20 and turn into '_'.
        if (b < 0x20 || b == 0x7F || c == ']') c = '_';
    }
    return section;
}

// Writes name as it is given, so it must have been through section_name and SectionNames::unique
// before.
void add_syncterm_section(const std::string& name, const Address& address, std::string& out) {
    out += "[" + name + "]\r\n";
    out += "        Address        =" + address.host + "\r\n";
    out += "        Port           =" + std::to_string(address.port) + "\r\n";
    out += "        ConnectionType =";
    out += connection_type(address.protocol);
    out += "\r\n";
}

// Why an entry without a sound address has none: its first malformed one, or empty.
std::string malformed_address(const Shown& shown) {
    // The order of address_fields decides which malformed address is reported when an entry has
    // several.
    for (Field which : address_fields) {
        std::string_view value = shown[static_cast<int>(which)];
        FoundAddress found = field_address(which, value);
        if (found.kind != AddressKind::malformed) continue;
        // Only the part found is quoted, not the whole value, and it is converted because the text
        // goes into a message.
        return std::string(field_name(which)) + " holds " + cp437::to_utf8(value.substr(found.start, found.length)) +
               ": " + found.problem;
    }
    return "";
}

// Each field goes out, owner included, in the numeric order of Field. The heading line in
// export_list follows the same order, and the two must stay in step.
void add_csv_row(const Shown& shown, bool guard, std::string& out, std::string& scratch) {
    for (int i = 0; i < field_count; ++i) {
        if (i > 0) out.push_back(',');
        scratch.clear();
        cp437::to_utf8(shown[i], scratch);
        csv::add_field(scratch, out, guard);
    }
    out += "\r\n";
}

// One object per entry, its members in field order, each value a JSON string.
// The members' names as they stand before each value.
struct JsonNames {
    // Each holds its separator too: the first opens the object and the others start with a comma,
    // so they have to be written in order from 0.
    std::string names[field_count];
    JsonNames() {
        for (int i = 0; i < field_count; ++i)
            names[i] = std::string(i == 0 ? "{\"" : ",\"") + field_name(static_cast<Field>(i)) + "\":";
    }
};

void add_json_entry(const Shown& shown, std::string& out, std::string& scratch) {
    // Built on the first call and kept for all later entries.
    static const JsonNames json;
    for (int i = 0; i < field_count; ++i) {
        out += json.names[i];
        // CP437's UTF-8 holds no control character, and " and \\ are its own
        // ASCII: most values need no escape at all.
        std::string_view value = shown[i];
        // Only a value with a quote or a backslash takes the way through scratch; the others are
        // converted straight into out, which saves a copy.
        if (std::memchr(value.data(), '"', value.size()) || std::memchr(value.data(), '\\', value.size())) {
            scratch.clear();
            cp437::to_utf8(value, scratch);
            add_json_string(scratch, out);
            continue;
        }
        out.push_back('"');
        cp437::to_utf8(value, out);
        out.push_back('"');
    }
    out += '}';
}

}  // namespace

// run marks the first byte not yet written: each escape first appends the stretch before it in one
// piece, and the last stretch follows the loop. For a"b, the quote at 1 appends a, moves run to 2
// and writes the escape; the end then appends b.
void add_json_string(std::string_view utf8, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes that need no escape
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Unsigned, so that UTF-8 bytes of 0x80 or more count as plain text and not as below 0x20.
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(utf8.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '\b': out.push_back('b'); break;
            case '\f': out.push_back('f'); break;
            case '\n': out.push_back('n'); break;
            case '\r': out.push_back('r'); break;
            case '\t': out.push_back('t'); break;
            default:
                out += "u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(utf8.data() + run, utf8.size() - run);
    out.push_back('"');
}

// Looks at each byte of the input once, so the ampersand of a reference just written is not
// escaped again. Both kinds of quote are replaced, which lets the result stand in an attribute as
// well as in text.
void add_html_escaped(std::string_view text, std::string& out) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out.push_back(c);
        }
    }
}

// Builds a new layout string at each call; a loop does better with the other form, which keeps the
// string's storage.
void add_layout(const BBS& shown, std::string& out) {
    std::string layout;
    add_layout(shown, out, layout);
}

void add_layout(const BBS& shown, std::string& out, std::string& layout) {
    layout.clear();
    layout_bbs(shown, layout);
    // Values hold no LF: each one is a line end of the layout and stays one.
    std::string_view rest = layout;
    // The line ends are kept away from to_utf8, whose output holds no control character, and are
    // put back by hand.
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
        cp437::to_utf8(rest.substr(0, lf), out);
        out.push_back('\n');
    }
    // What follows the last line end; empty when the layout ends with one.
    cp437::to_utf8(rest, out);
}

int export_list(const ExportOptions& options, Output& out) {
    ListReader fp1;
    Status opened = fp1.open(options.list);
    // Nothing has been added to out yet, so a list that does not open leaves no half-written page.
    if (!opened.ok()) {
        say(status_message(options.list, opened));
        return exit_error;
    }

    std::string scratch;
    std::uint64_t count = 0;
    std::uint64_t without_address = 0;
    SectionNames sections;
    switch (options.format) {
        // No line end follows the bracket: the first entry brings its own, and an empty list
        // closes as [] on one line.
        case ExportFormat::json: out.add("["); break;
        case ExportFormat::csv:
            for (int i = 0; i < field_count; ++i) {
                if (i > 0) out.buffer().push_back(',');
                out.buffer() += field_name(static_cast<Field>(i));
            }
            out.add("\r\n");
            break;
        case ExportFormat::html: out.add(page_head); break;
        case ExportFormat::text:
        case ExportFormat::syncterm: break;
    }

    BBS shown_bbs;
    Shown shown;
    // The values straight from the read buffer, no string built.
    static char values[field_count][ListReader::value_room];
    Progress progress("export", file_size(options.list));
    // Counts the entries read, while count takes only those written. Messages name an entry by
    // this number, so it has to grow before any entry is passed over.
    std::uint64_t read = 0;
    while (!out.failed() && fp1.next()) {
        progress.update(++read, fp1.entry_end());
        if (options.by_owner && !fp1.owned_by(options.owner)) continue;
        for (int i = 0; i < field_count; ++i) {
            // put_value returns the end of what it wrote, which gives the length. The views in
            // shown point into values, which the next pass overwrites, so nothing may keep one
            // beyond its own pass.
            char* end = fp1.put_value(static_cast<Field>(i), values[i]);
            shown[i] = shown_value(std::string_view(values[i], static_cast<std::size_t>(end - values[i])));
        }
        // The writers append to the output's buffer directly, and out.added tells it so at the end
        // of the pass. An entry that is left out must therefore append nothing before its
        // continue.
        std::string& text = out.buffer();
        switch (options.format) {
            case ExportFormat::text:
                for (int i = 0; i < field_count; ++i) field_of(shown_bbs, static_cast<Field>(i)).assign(shown[i]);
                add_layout(shown_bbs, text, scratch);
                break;
            case ExportFormat::json:
                // Goes by the entries written, not those read, so an entry of another owner leaves
                // no stray comma.
                text += count == 0 ? "\n" : ",\n";
                add_json_entry(shown, text, scratch);
                break;
            case ExportFormat::csv: add_csv_row(shown, !options.raw, text, scratch); break;
            case ExportFormat::html: add_html_row(shown, text, scratch); break;
            case ExportFormat::syncterm: {
                for (int i = 0; i < field_count; ++i) field_of(shown_bbs, static_cast<Field>(i)).assign(shown[i]);
                FoundAddress found = entry_address(shown_bbs);
                // Each entry left out is counted, but only one with a malformed address gets a
                // message of its own. The continue belongs to the while loop, so it also passes
                // over the count of entries written.
                if (found.kind != AddressKind::sound) {
                    ++without_address;
                    std::string why = malformed_address(shown);
                    if (!why.empty()) say(Message{{options.list}, "entry " + std::to_string(read), why, "left out"});
                    continue;
                }
                // Entries left out before the first section cause no blank line, and since they
                // never reach unique they use up no name.
                if (count > 0) text += "\r\n";
                add_syncterm_section(sections.unique(section_name(shown[0], found.address), found.address.protocol),
                                     found.address, text);
                break;
            }
        }
        ++count;
        out.added();
    }

    progress.finish();
    if (without_address > 0)
        say(Message{{},
                    options.list,
                    std::to_string(without_address) + (without_address == 1 ? " entry" : " entries") +
                        " without an address left out",
                    ""});
    // next returns false at the end of the list and on a failed read alike; only this test tells
    // them apart.
    if (fp1.read_error() != 0) {
        // What was written stands cut short: say so rather than end it well.
        out.flush();
        say(status_message(options.list, status_from_errno(fp1.read_error()), "the export is cut short"));
        return exit_error;
    }
    switch (options.format) {
        case ExportFormat::json: out.add(count == 0 ? "]\n" : "\n]\n"); break;
        case ExportFormat::html:
            out.add("</tbody>\n</table>\n<p>" + std::to_string(count) + (count == 1 ? " entry" : " entries") +
                    "</p>\n</body>\n</html>\n");
            break;
        default: break;
    }
    return finish_output(out, exit_ok);
}

}  // namespace admin
