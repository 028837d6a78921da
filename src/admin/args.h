// The command line of one admin command: --name, --name=value or --name
// value options, in any order among the operands; "--" ends the options.
#ifndef KELVORA_ADMIN_ARGS_H
#define KELVORA_ADMIN_ARGS_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

/// An option a command takes.
struct Option {
    std::string_view name;  ///< without the leading "--"
    bool takes_value;
};

struct Args {
    std::map<std::string, std::string, std::less<>> options;  ///< by name; "" for a flag
    std::vector<std::string> operands;

    bool has(std::string_view name) const { return options.find(name) != options.end(); }
    const std::string& value(std::string_view name) const { return options.find(name)->second; }
};

/// A command line a command cannot run, and why ("too many arguments").
struct UsageError {
    std::string why;
};

/// Parses argv[first] to argv[argc - 1] into args. The error on an unknown
/// option, a missing value, a value given to a flag, or an option given twice.
std::optional<UsageError> parse_args(int argc, char** argv, int first, const std::vector<Option>& known, Args& args);

/// The error when args has not count operands.
std::optional<UsageError> operand_count(const Args& args, std::size_t count);

}  // namespace admin

#endif
