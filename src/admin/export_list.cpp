#include "admin/export_list.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "admin/csv.h"
#include "admin/progress.h"
#include "list/cp437.h"
#include "list/entry_layout.h"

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

// One object per entry, its members in field order. Each value is
// serialized by the library's own serializer, straight onto the end of out;
// the members' names, as the library writes them, are made once. The
// value and the serializer are kept from entry to entry, so that no entry
// allocates.
class JsonEntry {
public:
    using json = nlohmann::ordered_json;

    explicit JsonEntry(std::string& out)
        : out_(out),
          value_(""),
          text_(value_.get_ref<std::string&>()),
          serializer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace) {
        for (int i = 0; i < field_count; ++i)
            names_[i] = (i == 0 ? "{" : ",") + json(field_name(static_cast<Field>(i))).dump() + ":";
    }
    void add(const Shown& shown) {
        for (int i = 0; i < field_count; ++i) {
            out_ += names_[i];
            text_.clear();
            cp437::to_utf8(shown[i], text_);
            serializer_.dump(value_, false, false, 0);
        }
        out_ += '}';
    }

private:
    std::string& out_;
    std::string names_[field_count];
    json value_;
    std::string& text_;
    nlohmann::detail::serializer<json> serializer_;
};

}  // namespace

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
    std::string why;
    if (!open_list(options.list, fp1, why)) {
        message(why);
        return exit_error;
    }

    JsonEntry json(out.buffer());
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

    BBS bbs;
    BBS shown_bbs;
    Shown shown;
    Progress progress("export", file_size(options.list));
    std::uint64_t read = 0;
    while (!out.failed() && fp1.read_bbs(bbs)) {
        progress.update(++read, fp1.entry_end());
        if (options.by_owner && !owned_by(bbs.owner, options.owner)) continue;
        for (int i = 0; i < field_count; ++i) shown[i] = shown_value(field_of(bbs, static_cast<Field>(i)));
        std::string& text = out.buffer();
        switch (options.format) {
            case ExportFormat::text:
                for (int i = 0; i < field_count; ++i) field_of(shown_bbs, static_cast<Field>(i)).assign(shown[i]);
                add_layout(shown_bbs, text, scratch);
                break;
            case ExportFormat::json:
                text += count == 0 ? "\n" : ",\n";
                json.add(shown);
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
        message(options.list + ": " + error_text(fp1.read_error()) + "; the export is cut short");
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
