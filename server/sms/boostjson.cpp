// Boost.JSON's compiled part, built into the server here, once for the whole
// program, so that it needs no Boost library at run time (Boost's own way of
// using Boost.JSON without linking it). Only this file may include it.
#include <boost/json/src.hpp>
