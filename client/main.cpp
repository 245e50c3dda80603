// zglos: checks one contest solution file, shows its SHA-256 checksum and
// lets the contestant report that checksum by SMS or over the Internet.

#include "client/cmdline/cmdline.hpp"
#include "client/deadline/deadline.hpp"
#include "client/prompt/prompt.hpp"
#include "client/run/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace client
{

namespace
{

constexpr char finalPause[] = "Aby zakończyć pracę programu naciśnij enter";

// The command line after the program name, sorted into positional arguments.
// Help and bad options end the process here, with the parser's text on
// standard error.
std::vector<std::string> parseArguments(int argc, char *argv[])
{
    std::string_view programName = argc > 0 ? argv[0] : fallbackProgramName;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    CommandLine commandLine = parseCommandLine(programName, args);
    std::fputs(commandLine.errorOutput.c_str(), stderr);
    if (commandLine.exitStatus)
        std::exit(*commandLine.exitStatus);
    return commandLine.positionals;
}

} // namespace

} // namespace client

int main(int argc, char *argv[])
{
    using namespace client;

    if (!checkDate() && !askQuestion(contestQuestion()))
        return 0;

    std::vector<std::string> files = parseArguments(argc, argv);
    if (files.empty())
        printText("Nie podano żadnego pliku\n");
    else if (files.size() == 1)
        handleFile(files[0]);
    else
        printText("Podano więcej niż jeden plik\n");

    askQuestion(finalPause);
    return 0;
}
