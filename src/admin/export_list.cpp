#include "admin/export_list.h"

#include <array>
#include <cstring>
#include <string_view>

#include "admin/block_reader.h"
#include "admin/csv.h"
#include "admin/progress.h"
#include "list/cp437.h"
#include "list/entry_layout.h"
#include "list/list_reader.h"

namespace admin {

namespace {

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

void add_html_value(std::string_view value, std::string& out, std::string& scratch) {
    scratch.clear();
    cp437::to_utf8(value, scratch);
    add_html_escaped(scratch, out);
}

void add_html_row(const Shown& shown, std::string& out, std::string& scratch) {
    out += "<tr>";
    for (const Column& column : html_columns) {
        out += "<td data-label=\"";
        out += column.label;
        out += "\">";
        add_html_value(shown[static_cast<int>(column.field)], out, scratch);
        out += "</td>";
    }
    out += "<td data-label=\"Comments\">";
    add_html_value(shown[static_cast<int>(Field::features1)], out, scratch);
    if (!shown[static_cast<int>(Field::features2)].empty()) {
        out += "<br>";
        add_html_value(shown[static_cast<int>(Field::features2)], out, scratch);
    }
    out += "</td></tr>\n";
}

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
    std::string names[field_count];
    JsonNames() {
        for (int i = 0; i < field_count; ++i)
            names[i] = std::string(i == 0 ? "{\"" : ",\"") + field_name(static_cast<Field>(i)) + "\":";
    }
};

void add_json_entry(const Shown& shown, std::string& out, std::string& scratch) {
    static const JsonNames json;
    for (int i = 0; i < field_count; ++i) {
        out += json.names[i];
        // CP437's UTF-8 holds no control character, and " and \\ are its own
        // ASCII: most values need no escape at all.
        std::string_view value = shown[i];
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

void add_json_string(std::string_view utf8, std::string& out) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the bytes that need no escape
    for (std::size_t i = 0; i < utf8.size(); ++i) {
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

void add_layout(const BBS& shown, std::string& out) {
    std::string layout;
    add_layout(shown, out, layout);
}

void add_layout(const BBS& shown, std::string& out, std::string& layout) {
    layout.clear();
    layout_bbs(shown, layout);
    // Values hold no LF: each one is a line end of the layout and stays one.
    std::string_view rest = layout;
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
        cp437::to_utf8(rest.substr(0, lf), out);
        out.push_back('\n');
    }
    cp437::to_utf8(rest, out);
}

int export_list(const ExportOptions& options, Output& out) {
    ListReader fp1;
    Status opened = fp1.open(options.list);
    if (!opened.ok()) {
        say(status_message(options.list, opened));
        return exit_error;
    }

    std::string scratch;
    std::uint64_t count = 0;
    switch (options.format) {
        case ExportFormat::json: out.add("["); break;
        case ExportFormat::csv:
            for (int i = 0; i < field_count; ++i) {
                if (i > 0) out.buffer().push_back(',');
                out.buffer() += field_name(static_cast<Field>(i));
            }
            out.add("\r\n");
            break;
        case ExportFormat::html: out.add(page_head); break;
        case ExportFormat::text: break;
    }

    BBS shown_bbs;
    Shown shown;
    // The values straight from the read buffer, no string built.
    static char values[field_count][ListReader::value_room];
    Progress progress("export", file_size(options.list));
    std::uint64_t read = 0;
    while (!out.failed() && fp1.next()) {
        progress.update(++read, fp1.entry_end());
        if (options.by_owner && !fp1.owned_by(options.owner)) continue;
        for (int i = 0; i < field_count; ++i) {
            char* end = fp1.put_value(static_cast<Field>(i), values[i]);
            shown[i] = shown_value(std::string_view(values[i], static_cast<std::size_t>(end - values[i])));
        }
        std::string& text = out.buffer();
        switch (options.format) {
            case ExportFormat::text:
                for (int i = 0; i < field_count; ++i) field_of(shown_bbs, static_cast<Field>(i)).assign(shown[i]);
                add_layout(shown_bbs, text, scratch);
                break;
            case ExportFormat::json:
                text += count == 0 ? "\n" : ",\n";
                add_json_entry(shown, text, scratch);
                break;
            case ExportFormat::csv: add_csv_row(shown, !options.raw, text, scratch); break;
            case ExportFormat::html: add_html_row(shown, text, scratch); break;
        }
        ++count;
        out.added();
    }

    progress.finish();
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
