/*
 * Sorts command line arguments into named values, positionals and the help flag, checking names
 * against the caller's specs. parseOptions stops at the first mistake and returns only its error,
 * so callers look at that first; readNumber and optionValue then pick single values out of the
 * result.
 */
#include "server/base/options.hpp"

#include <charconv>

#include "server/base/text.hpp"

#include <algorithm>
#include <cstdio>

namespace server
{

namespace
{

const OptionSpec *findSpec(std::span<const OptionSpec> specs, std::string_view name)
{
    auto found = std::find_if(specs.begin(), specs.end(),
                              [&](const OptionSpec &known) { return known.name == name; });
    // Points into the caller's specs, so it is good only as long as they are.
    return found == specs.end() ? nullptr : &*found;
}

ParsedOptions failure(std::string line)
{
    ParsedOptions parsed;
    parsed.error = std::move(line);
    return parsed;
}

} // namespace

ParsedOptions parseOptions(std::span<const std::string> args, std::span<const OptionSpec> specs)
{
    ParsedOptions parsed;
    for (std::size_t next = 0; next < args.size(); ++next) {
        std::string_view arg = args[next];
        // Everything after a bare "--" is positional, even what looks like an option.
        if (arg == "--") {
            parsed.positionals.insert(parsed.positionals.end(), args.begin() + next + 1,
                                      args.end());
            break;
        }
        if (!arg.starts_with("--") || arg.size() == 2) {
            parsed.positionals.emplace_back(arg);
            continue;
        }
        std::string_view body = arg.substr(2);
        std::size_t equals = body.find('=');
        // "--port=80" gives the name "port"; without an equals sign substr takes the whole body.
        std::string_view name = body.substr(0, equals);
        if (name == "help" && equals == std::string_view::npos) {
            parsed.help = true;
            continue;
        }
        const OptionSpec *known = findSpec(specs, name);
        if (known == nullptr)
            return failure("nieznana opcja: --" + std::string(name));
        // A repeat is refused rather than letting one value silently win.
        if (parsed.values.contains(name))
            return failure("opcja --" + std::string(name) + " podana więcej niż raz");
        std::string value;
        // An option without a value is stored with an empty text, so its presence in values is
        // what tells that it was given.
        if (!known->takesValue) {
            if (equals != std::string_view::npos)
                return failure("opcja --" + std::string(name) + " nie przyjmuje wartości");
        } else if (equals != std::string_view::npos) {
            value = body.substr(equals + 1);
        } else if (next + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even with "--" in front, and the
            // loop skips it.
            value = args[++next];
        } else {
            return failure("opcja --" + std::string(name) + " wymaga wartości");
        }
        parsed.values.emplace(name, std::move(value));
    }
    return parsed;
}

int reportUsageError(std::string_view reason, std::string_view usage)
{
    std::string text = logLine(reason) + "\n\n" + std::string(usage);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
}

std::string readNumber(const ParsedOptions &parsed, std::string_view name, std::int64_t min,
                       std::int64_t max, std::optional<std::int64_t> &value)
{
    std::optional<std::string> text = optionValue(parsed, name);
    if (!text)
        return {};
    std::int64_t number = 0;
    auto [end, status] = std::from_chars(text->data(), text->data() + text->size(), number);
    // "12x" is refused because reading stops before the end. On an error or a missing option value
    // stays untouched, so a default set by the caller holds.
    if (status != std::errc() || end != text->data() + text->size() || number < min || number > max)
        return "opcja --" + std::string(name) + " wymaga liczby całkowitej od " +
               std::to_string(min) + " do " + std::to_string(max) + ": " + *text;
    value = number;
    return {};
}

std::optional<std::string> optionValue(const ParsedOptions &parsed, std::string_view name)
{
    auto found = parsed.values.find(name);
    if (found == parsed.values.end())
        return std::nullopt;
    return found->second;
}

} // namespace server
