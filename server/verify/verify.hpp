// PLACEHOLDER: the verify subcommand, being built.
#pragma once

#include <span>
#include <string>

namespace server
{

// Runs "zglos-serwer ..." with the arguments after the subcommand's name and
// gives the exit status.
int runVerify(std::span<const std::string> args);

} // namespace server
