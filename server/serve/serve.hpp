// PLACEHOLDER: the serve subcommand, being built.
#pragma once

#include <span>
#include <string>

namespace server
{

// Runs "zglos-serwer ..." with the arguments after the subcommand's name and
// gives the exit status.
int runServe(std::span<const std::string> args);

} // namespace server
