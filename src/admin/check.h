// check: what is wrong with a list, each problem at its entry and line.
#ifndef KELVORA_ADMIN_CHECK_H
#define KELVORA_ADMIN_CHECK_H

#include <string>

#include "admin/list_scan.h"
#include "admin/output.h"

namespace admin {

/// The problem as one line of text, without the line end:
/// "<list>:<line>: entry <n>, <field>: <what>".
std::string describe(const std::string& list, const Problem& problem);
/// What is wrong with a value damaged in place (is_in_place), as check says
/// it but without what repair does about it.
std::string in_place_damage(const Problem& problem);
/// The problem as one JSON object on one line, without the line end.
std::string problem_json(const Problem& problem);

struct CheckOptions {
    std::string list;
    bool json = false;
    bool look_alikes = false;  ///< list them, not only count them
};

/// Reads the list once and writes each problem to out; look-alikes one by
/// one only when asked, otherwise counted in one line. Gives exit_ok when
/// nothing is damaged (look-alikes are not damage), exit_problems when
/// something is (what repair mends), exit_error when the list cannot be
/// read.
int check(const CheckOptions& options, Output& out);

}  // namespace admin

#endif
