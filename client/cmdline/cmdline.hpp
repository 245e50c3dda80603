// The command-line parser. It sorts the arguments the conventional single-dash
// way: options first, then positional arguments. zglos defines no options of
// its own, so every option but help is an error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client
{

// Program name shown in the usage text when the argument vector is empty.
inline constexpr std::string_view fallbackProgramName = "zglos";

struct CommandLine {
    std::vector<std::string> positionals;
    std::string errorOutput;       // text for standard error, possibly empty
    std::optional<int> exitStatus; // set when the process must end now
};

// Sorts `args` (the arguments after the program name). Parsing stops at the
// first argument that is not an option or is exactly "-"; "--" ends options
// and is dropped. "-h" and "-help" ask for the usage text (exit status 0);
// any other option is reported with the usage text (exit status 2).
CommandLine parseCommandLine(std::string_view programName, std::span<const std::string> args);

} // namespace client
