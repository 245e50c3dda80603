// An HTTP message as its bytes on the wire. The listener and the witness
// client write a message as one buffer of these bytes: the stream's
// asynchronous write is then compiled for that one kind of buffer, not once
// for each kind the serializer makes (the header, a body, chunks), which
// took more of the server's build than any of its code.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sstream>
#include <string>

namespace server
{

template <bool isRequest>
std::string
wireBytes(const boost::beast::http::message<isRequest, boost::beast::http::string_body> &message)
{
    std::ostringstream bytes;
    bytes << message;
    return std::move(bytes).str();
}

} // namespace server
