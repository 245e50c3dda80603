/*
 * Settles everything on the first argument: a positional or a lone "-" starts the positionals,
 * "--" is dropped before them, and any other dash-led argument returns at once with usage text and
 * an exit status.
 */
#include "client/cmdline/cmdline.hpp"

namespace client
{

namespace
{

std::string usageText(std::string_view programName)
{
    return "Usage of " + std::string(programName) + ":\n";
}

CommandLine failure(std::string_view programName, std::string line)
{
    return {{}, line + "\n" + usageText(programName), 2};
}

} // namespace

CommandLine parseCommandLine(std::string_view programName, std::span<const std::string> args)
{
    std::size_t next = 0;
    for (; next < args.size(); ++next) {
        std::string_view arg = args[next];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg == "--") {
            ++next;
            break;
        }
        std::string_view name = arg.substr(dashes);
        // With two dashes cut, "---x" leaves "-x" and "--=x" leaves "=x", so both end here.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return failure(programName, "bad flag syntax: " + std::string(arg));
        // Drops any value: "--help=1" still counts as help, and "--foo=1" is reported as -foo.
        name = name.substr(0, name.find('='));
        if (name == "h" || name == "help")
            return {{}, usageText(programName), 0};
        return failure(programName, "flag provided but not defined: -" + std::string(name));
    }
    return {{args.begin() + static_cast<std::ptrdiff_t>(next), args.end()}, {}, std::nullopt};
}

} // namespace client
