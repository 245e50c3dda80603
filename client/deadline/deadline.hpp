// The stage's deadline: whether it has passed, and the question that a run
// after it asks before anything else.
#pragma once

#include <string>

namespace client
{

// True while the deadline has not passed, or when it can't be read.
bool checkDate();

// The question that asks whether this is the stage the build is for.
std::string contestQuestion();

} // namespace client
