// check: what is wrong with a list, each problem at its entry and line.
#ifndef KELVORA_ADMIN_CHECK_H
#define KELVORA_ADMIN_CHECK_H

#include <string>

#include "admin/files.h"
#include "admin/list_scan.h"

namespace admin {

/// The problem as one line of text, without the line end:
/// "<list>:<line>: entry <n>, <field>: <what>".
std::string describe(const std::string& list, const Problem& problem);
/// The problem as one JSON object on one line, without the line end.
std::string problem_json(const Problem& problem);

/// Reads the list once and writes each problem to out; gives exit_ok when
/// there is none, exit_problems when there are, exit_error when the list
/// cannot be read.
int check(const std::string& list, bool json, Output& out);

}  // namespace admin

#endif
