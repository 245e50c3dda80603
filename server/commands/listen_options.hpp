// Where a port of ours listens and how, as serve's report port and the
// witness read it from their command lines: --listen ADDRESS:PORT, then TLS
// (--cert and --key) or plain HTTP (--http), which is taken on a loopback
// address only, for a proxy on the same machine.
#pragma once

#include "server/base/options.hpp"
#include "server/commands/serve.hpp"
#include "server/net/address.hpp"

#include <optional>
#include <string>

namespace server
{

// Fills `config`'s listen, plainHttp, certPath and keyPath; empty, or the
// usage error's line.
template <class Config> std::string readListenOptions(const ParsedOptions &options, Config &config)
{
    std::optional<std::string> listen = optionValue(options, "listen");
    if (!listen)
        return "brak opcji --listen ADRES:PORT";
    std::optional<boost::asio::ip::tcp::endpoint> endpoint = parseListenAddress(*listen);
    if (!endpoint)
        return "--listen wymaga adresu IP i portu, np. 0.0.0.0:443 albo [::]:443: " + *listen;
    config.listen = *endpoint;

    config.plainHttp = optionValue(options, "http").has_value();
    std::optional<std::string> cert = optionValue(options, "cert");
    std::optional<std::string> key = optionValue(options, "key");
    if (config.plainHttp) {
        if (cert || key)
            return "--http wyklucza --cert i --key";
        if (!config.listen.address().is_loopback())
            return "--http działa tylko na adresie pętli zwrotnej (127.0.0.1, ::1), "
                   "za pośrednikiem na tym samym komputerze: " +
                   *listen;
        return {};
    }
    if (!cert || !key)
        return "podaj --cert PLIK i --key PLIK albo --http";
    config.certPath = *cert;
    config.keyPath = *key;
    return {};
}

} // namespace server
