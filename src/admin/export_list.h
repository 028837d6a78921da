// export: the entries of a list as text, JSON, CSV or an HTML page, in UTF-8,
// or as a caller's dialing directory.
#ifndef KELVORA_ADMIN_EXPORT_LIST_H
#define KELVORA_ADMIN_EXPORT_LIST_H

#include <string>

#include "admin/output.h"
#include "list/list_format.h"

namespace admin {

enum class ExportFormat { text, json, csv, html, syncterm };

struct ExportOptions {
    std::string list;
    ExportFormat format = ExportFormat::text;
    bool by_owner = false;
    std::string owner;  ///< an account, as bytes: the door's owned_by rule
    bool raw = false;   ///< CSV values as they are, none guarded against a spreadsheet's formulas
};

/// Writes the whole entries of the list (those of the owner, when by_owner)
/// to out. Values are as the door shows them, less the trailing blank,
/// turned into UTF-8 by the CP437 table; a dialing directory keeps the
/// names' CP437 bytes and leaves out the entries without an address.
int export_list(const ExportOptions& options, Output& out);

/// One entry, as as_shown gives it, in the door's entry layout ("\n" line
/// ends), in UTF-8.
void add_layout(const BBS& shown, std::string& out);
/// The same, with scratch space kept by the caller.
void add_layout(const BBS& shown, std::string& out, std::string& scratch);

/// UTF-8 text as a JSON string, quotes included: ", \\ and control
/// characters escaped, nothing else.
void add_json_string(std::string_view utf8, std::string& out);

/// Text with &, <, >, " and ' as HTML character references.
void add_html_escaped(std::string_view text, std::string& out);

}  // namespace admin

#endif
