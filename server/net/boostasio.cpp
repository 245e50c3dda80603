// Boost.Asio's compiled part (the event loop, sockets, TLS), built here once
// for the whole program rather than inline in every file that uses Asio:
// each of those files then compiles only the templates it instantiates,
// which takes a seventh off the server's build. Boost's own way of compiling
// it separately (BOOST_ASIO_SEPARATE_COMPILATION, which the net library
// gives everything that links it). Only this file may include these.
// (Beast's compiled part is left inline: built apart, its WebSocket and
// zlib parts cost more than the rest saves.)
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
