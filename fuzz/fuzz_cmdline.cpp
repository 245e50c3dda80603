// libFuzzer target for the command-line parser. The input, split at NUL
// bytes, is the argument vector after the program name. Whatever it holds,
// the parser must give one of its three outcomes, and each must agree with
// the arguments: positionals that are a tail of them, help, or an error line
// that names an argument, each with the usage text where it belongs.

#include "client/cmdline/cmdline.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace client;

namespace
{

constexpr std::string_view programName = "zglos";
const std::string usage = "Usage of zglos:\n";

std::vector<std::string> splitAtNul(std::string_view bytes)
{
    std::vector<std::string> args;
    if (bytes.empty())
        return args;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = bytes.find('\0', start);
        args.emplace_back(bytes.substr(start, end - start));
        if (end == bytes.npos)
            return args;
        start = end + 1;
    }
}

bool looksLikeOption(const std::string &arg)
{
    return arg.size() >= 2 && arg[0] == '-';
}

// The line before the usage text names one of the arguments.
bool namesAnArgument(std::string_view line, const std::vector<std::string> &args)
{
    constexpr std::string_view undefined = "flag provided but not defined: -";
    constexpr std::string_view badSyntax = "bad flag syntax: ";
    if (line.starts_with(badSyntax)) {
        std::string_view arg = line.substr(badSyntax.size());
        return std::find(args.begin(), args.end(), arg) != args.end() &&
               (arg.starts_with("---") || arg.starts_with("-=") || arg.starts_with("--="));
    }
    if (!line.starts_with(undefined))
        return false;
    std::string_view name = line.substr(undefined.size());
    if (name.empty() || name == "h" || name == "help" || name.find('=') != name.npos)
        return false;
    return std::any_of(args.begin(), args.end(), [name](const std::string &arg) {
        std::string_view text = arg;
        text.remove_prefix(text.starts_with("--") ? 2 : 1);
        return text.starts_with(name) && (text.size() == name.size() || text[name.size()] == '=');
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> args = splitAtNul({reinterpret_cast<const char *>(data), size});
    CommandLine result = parseCommandLine(programName, args);

    if (!result.exitStatus) {
        FUZZ_CHECK(result.errorOutput.empty());
        FUZZ_CHECK(result.positionals.size() <= args.size());
        std::size_t dropped = args.size() - result.positionals.size();
        FUZZ_CHECK(std::equal(result.positionals.begin(), result.positionals.end(),
                              args.begin() + static_cast<std::ptrdiff_t>(dropped)));
        // Only a leading "--" is ever dropped, and parsing stops at the
        // first argument that is no option.
        FUZZ_CHECK(dropped <= 1);
        if (dropped == 1)
            FUZZ_CHECK(args[0] == "--");
        else if (!args.empty())
            FUZZ_CHECK(!looksLikeOption(args[0]) || args[0] == "-");
    } else if (*result.exitStatus == 0) {
        FUZZ_CHECK(result.errorOutput == usage);
        FUZZ_CHECK(result.positionals.empty());
    } else {
        FUZZ_CHECK(*result.exitStatus == 2);
        FUZZ_CHECK(result.positionals.empty());
        const std::string &text = result.errorOutput;
        FUZZ_CHECK(text.ends_with("\n" + usage));
        std::string_view line(text.data(), text.size() - usage.size() - 1);
        FUZZ_CHECK(namesAnArgument(line, args));
    }
    return 0;
}
