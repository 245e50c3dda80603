// Long options of the server's subcommands: "--name value", "--name=value"
// and flags, checked against each subcommand's own table. Messages are
// Polish, for the operator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// Why a subcommand's command line is wrong: a whole line without its line
// feed. It becomes the ParsedConfig of any subcommand.
struct UsageError {
    std::string line;
};

inline UsageError usageError(std::string line)
{
    return {std::move(line)};
}

// A subcommand's command line read: its configuration, that --help was
// asked for, or a usage error.
template <class Config> struct ParsedConfig {
    ParsedConfig() = default;
    ParsedConfig(UsageError usage) : error(std::move(usage.line)) {}

    Config config;
    bool help = false;
    std::string error; // a usage error, a line without its line feed
};

// A whole-number option: its name (without "--"), the values it takes, and
// where in the configuration a value given goes.
template <class Config> struct NumberOption {
    std::string_view name;
    std::int64_t min;
    std::int64_t max;
    void (*store)(Config &config, std::int64_t value);
};

// The whole-number value of option `name` from `min` to `max` into `value`
// when it was given; empty, or the usage error's line.
std::string readNumber(const ParsedOptions &parsed, std::string_view name, std::int64_t min,
                       std::int64_t max, std::optional<std::int64_t> &value);

// Stores into `config` every option of `options` that was given; empty, or
// the first usage error's line.
template <class Config>
std::string readNumbers(const ParsedOptions &parsed, std::span<const NumberOption<Config>> options,
                        Config &config)
{
    for (const NumberOption<Config> &option : options) {
        std::optional<std::int64_t> value;
        if (std::string error = readNumber(parsed, option.name, option.min, option.max, value);
            !error.empty())
            return error;
        if (value)
            option.store(config, *value);
    }
    return {};
}

// Ends a subcommand whose command line is wrong: writes "zglos-serwer:
// <reason>" and then `usage` to standard error, and gives exit status 2.
int reportUsageError(std::string_view reason, std::string_view usage);

// Runs a subcommand from its parsed configuration (`help`, `error` and
// `config`): writes `usage` to standard output for --help, reports a usage
// error, or gives `run(parsed.config)`'s exit status.
template <class Parsed, class Run>
int runParsed(const Parsed &parsed, std::string_view usage, Run run)
{
    if (parsed.help) {
        std::fwrite(usage.data(), 1, usage.size(), stdout);
        return 0;
    }
    if (!parsed.error.empty())
        return reportUsageError(parsed.error, usage);
    return run(parsed.config);
}

// The value of option `name`, if it was given.
std::optional<std::string> optionValue(const ParsedOptions &parsed, std::string_view name);

} // namespace server
