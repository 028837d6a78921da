/*
 * Sorts the arguments of a command into options and operands by the command's own table, then lets
 * the command check its operand count. Errors come back as values: nullopt means success, and args
 * may be partly filled when an error is returned.
 */
#include "admin/args.h"

namespace admin {

std::optional<UsageError> parse_args(int argc, char** argv, int first, const std::vector<Option>& known, Args& args) {
    bool options_ended = false;
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_ended || arg.size() < 2 || arg.substr(0, 2) != "--") {
            // A lone "-" counts as an operand while "-x" is refused; after "--" even "-x" is an
            // operand.
            if (!options_ended && arg.size() > 1 && arg[0] == '-')
                return UsageError{"unknown option " + std::string(arg)};
            args.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        std::string_view name = arg.substr(2);
        std::string_view value;
        bool inline_value = false;
        // Cuts at the first '=' only: --map=a=b gives the name map and the value a=b.
        if (std::size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            inline_value = true;
        }
        const Option* option = nullptr;
        for (const Option& s : known)
            if (s.name == name) option = &s;
        if (!option) return UsageError{"unknown option --" + std::string(name)};
        if (option->takes_value && !inline_value) {
            if (i + 1 >= argc) return UsageError{"--" + std::string(name) + " needs a value"};
            // Takes the next argument whatever it looks like, so a value may begin with "--"; the
            // increment keeps it from being parsed again.
            value = argv[++i];
        } else if (!option->takes_value && inline_value) {
            return UsageError{"--" + std::string(name) + " takes no value"};
        }
        if (!args.options.emplace(std::string(name), std::string(value)).second)
            return UsageError{"--" + std::string(name) + " is given twice"};
    }
    return std::nullopt;
}

std::optional<UsageError> operand_count(const Args& args, std::size_t count) {
    if (args.operands.size() == count) return std::nullopt;
    return UsageError{args.operands.size() < count ? "too few arguments" : "too many arguments"};
}

}  // namespace admin
