// Long options of the server's subcommands: "--name value", "--name=value"
// and flags, checked against each subcommand's own table. Messages are
// Polish, for the operator.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct OptionSpec {
    std::string_view name; // without the leading "--"
    bool takesValue = true;
};

struct ParsedOptions {
    std::map<std::string, std::string, std::less<>> values; // a flag maps to ""
    std::vector<std::string> positionals;
    bool help = false; // "--help" was given
    std::string error; // a whole line without its line feed; empty when parsed
};

// Sorts `args` (the arguments after the subcommand) by `specs`. "--" ends
// the options; every argument after it, and every one not starting with "--",
// is positional. An unknown option, a missing value, a value given to a flag
// and an option given twice are errors.
ParsedOptions parseOptions(std::span<const std::string> args, std::span<const OptionSpec> specs);

// Ends a subcommand whose command line is wrong: writes "zglos-serwer:
// <reason>" and then `usage` to standard error, and gives exit status 2.
int reportUsageError(std::string_view reason, std::string_view usage);

// What every subcommand does first with its parsed command line: nothing
// when it may go on; otherwise the exit status, after writing `usage` to
// standard output (for --help) or the parser's error (see reportUsageError).
std::optional<int> endsEarly(const ParsedOptions &parsed, std::string_view usage);

// The value of option `name`, if it was given.
std::optional<std::string> optionValue(const ParsedOptions &parsed, std::string_view name);

} // namespace server
