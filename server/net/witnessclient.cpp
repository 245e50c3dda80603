/*
 * Sends one checkpoint to one witness and turns whatever happens into a single WitnessReply.
 * Addresses are parsed up front into host, port, target and key, so an exchange has no
 * configuration left to judge. postCheckpoint picks a plain or TLS stream and starts an Exchange,
 * which goes through lookup, connection, handshake, write and read as a chain of callbacks, each
 * keeping the object alive. The answer then goes to readWitnessAnswer, which does no I/O and
 * decides the outcome. Success and failure both leave through finish, so the callback runs once.
 */
#include "server/net/witnessclient.hpp"

#include "server/base/text.hpp"
#include "server/evidence/encoding.hpp"
#include "server/net/wirebytes.hpp"
#include "server/net/witnesshandler.hpp"
#include "server/tlog/treehead.hpp"
#include "server/tlog/witnessing.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
// GCC with the sanitizers' checks inlined takes Boost.Optional's storage in
// Beast's response parser for maybe uninitialized: header code, and a false
// alarm the plain build does not raise.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <openssl/ssl.h>

#include <cassert>
#include <set>

namespace server
{

namespace
{

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

ParsedWitnessAddress addressError(std::string_view text, std::string_view why)
{
    return {std::nullopt, "--witness " + std::string(text) + ": " + std::string(why)};
}

bool isLoopback(std::string_view host)
{
    boost::system::error_code error;
    net::ip::address address = net::ip::make_address(std::string(host), error);
    return !error && address.is_loopback();
}

// "host", "host:port", "[v6]", "[v6]:port" into host and port; false when
// it is none of these.
bool splitAuthority(std::string_view authority, std::string &host, std::string &port)
{
    std::string_view portText;
    if (authority.starts_with('[')) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        // For "[::1]:9200" the bracket closes at index 4, so the host is the three characters
        // "::1" and the rest is ":9200". The brackets are dropped because the resolver wants the
        // bare address; Exchange puts them back for the Host header.
        host = authority.substr(1, close - 1);
        std::string_view rest = authority.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return false;
        portText = rest.empty() ? "" : rest.substr(1);
        boost::system::error_code error;
        net::ip::make_address_v6(host, error);
        if (error)
            return false;
    } else {
        // The first colon splits name from port, so an IPv6 address has to be written in brackets:
        // a bare "::1" leaves an empty host and is refused below.
        std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        portText = colon == std::string_view::npos ? "" : authority.substr(colon + 1);
        if (colon != std::string_view::npos && portText.empty())
            return false;
    }
    if (host.empty())
        return false;
    if (portText.empty()) {
        port = "443";
        return true;
    }
    // The port is checked as a number from 1 to 65535 but kept as text, the form the resolver and
    // the Host header use.
    std::optional<std::uint64_t> number = parseCanonicalNumber(portText);
    if (!number || *number == 0 || *number > 65535)
        return false;
    port = std::string(portText);
    return true;
}

} // namespace

ParsedWitnessAddress parseWitnessAddress(std::string_view text)
{
    // The first equals sign is the separator, so base64 padding at the end of the key stays with
    // the key. It also means that the URL itself cannot contain one.
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos)
        return addressError(text,
                            "świadka podaje się jako ADRES=KLUCZ, np. "
                            "https://swiadek.example.edu/tlog=swiadek.example.edu+1a2b3c4d+…");
    std::string_view url = text.substr(0, equals);
    std::optional<NoteVerifier> verifier = parseVerifierKey(text.substr(equals + 1));
    // A well-formed verifier key of another type is refused too, as it could not check a
    // cosignature.
    if (!verifier || verifier->type != cosignatureNoteType)
        return addressError(text, "po „=” musi być klucz weryfikatora kontrasygnat świadka "
                                  "(NAZWA+IDENTYFIKATOR+KLUCZ z pierwszego wiersza dziennika "
                                  "zdarzeń świadka)");
    WitnessAddress address;
    address.url = url;
    address.verifier = std::move(*verifier);
    std::string_view rest;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
    } else if (url.starts_with("http://")) {
        address.tls = false;
        rest = url.substr(7);
    } else {
        return addressError(text, "adres świadka musi zaczynać się od https://");
    }
    // The path is copied into the request line and gets addCheckpointPath appended, so a space
    // would break the line and a query or fragment would swallow the suffix. A comma is what
    // separates witnesses in parseWitnessList.
    if (rest.find_first_of("?#@, ") != std::string_view::npos)
        return addressError(text, "adres świadka nie może zawierać użytkownika, zapytania, "
                                  "fragmentu, przecinka ani spacji");
    // With "host:8443/tlog/" the authority is "host:8443" and the prefix "/tlog/", cut to "/tlog"
    // so that the appended path does not give a double slash. Without any slash the authority is
    // all of `rest` and the prefix is empty.
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view prefix = rest.substr(authority.size());
    while (prefix.ends_with('/'))
        prefix.remove_suffix(1);
    if (!splitAuthority(authority, address.host, address.port))
        return addressError(text, "adres świadka nie ma poprawnej nazwy hosta i portu");
    // Runs after splitAuthority because it needs the host without port or brackets.
    if (!address.tls && !isLoopback(address.host))
        return addressError(text, "http:// (bez TLS) tylko na adresie IP pętli zwrotnej, "
                                  "np. http://127.0.0.1:9200; w sieci: https://");
    if (!address.tls && url.find(':', 7) == std::string_view::npos)
        address.port = "80";
    address.target = std::string(prefix) + std::string(addCheckpointPath);
    return {std::move(address), {}};
}

ParsedWitnessList parseWitnessList(std::string_view text)
{
    ParsedWitnessList list;
    std::set<std::string> urls, names;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string_view item = rest.substr(0, rest.find(','));
        // The last item has no comma after it, so the length is clamped to what is left. For "a,b"
        // the first round removes 2 characters and the second min(1, 2) = 1, which ends the loop.
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        ParsedWitnessAddress parsed = parseWitnessAddress(item);
        // One bad item fails the whole list, and the witnesses read before it are not returned. An
        // empty item between two commas is such a failure, since it has no equals sign.
        if (!parsed.address)
            return {{}, parsed.error};
        // Either repetition is enough: one URL under two keys, or one key name at two URLs. Both
        // sets hold copies, so the address can be moved into the list afterwards.
        if (!urls.insert(parsed.address->url).second ||
            !names.insert(parsed.address->verifier.keyName).second)
            return {{},
                    "--witness: świadek " + parsed.address->url + " (" +
                        parsed.address->verifier.keyName +
                        ") jest podany dwa razy; każdy świadek raz"};
        list.witnesses.push_back(std::move(*parsed.address));
    }
    if (list.witnesses.empty())
        list.error = "--witness wymaga co najmniej jednego świadka ADRES=KLUCZ";
    return list;
}

// With old size 5 and one hash this gives "old 5", the hash and an empty line, then the note. With
// an empty proof the empty line follows "old 5" directly. The note is appended byte for byte,
// because its signatures cover the exact text.
std::string addCheckpointBody(std::uint64_t oldSize, std::span<const TreeHash> proof,
                              std::string_view checkpointNote)
{
    std::string body = "old " + std::to_string(oldSize) + "\n";
    for (const TreeHash &hash : proof)
        body += base64Encode(
                    std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size())) +
                "\n";
    body += "\n";
    body += checkpointNote;
    return body;
}

WitnessReply readWitnessAnswer(int status, std::string_view contentType, std::string_view body,
                               const NoteVerifier &verifier, std::string_view checkpointText)
{
    // The outcome starts as failed, so the branches that return with only an error set are
    // failures.
    WitnessReply reply;
    // The witness's own words go to the journal and the page: shown safely.
    std::string said = terminalSafe(trimmed(body.substr(0, 200), "\r\n"));
    switch (status) {
    case 200:
        break;
    case 409:
        reply.outcome = WitnessOutcome::conflict;
        // Compared exactly, so the caller must have cut off parameters such as a charset. If the
        // type differs or the body is not a number, witnessSize stays empty and the message below
        // speaks of a different checkpoint instead.
        if (contentType == "text/x.tlog.size")
            reply.witnessSize = parseCanonicalNumber(trimmed(body, "\r\n"));
        reply.error =
            reply.witnessSize
                ? "świadek kontrasygnował ostatnio rozmiar " + std::to_string(*reply.witnessSize)
                : "świadek ma inny punkt kontrolny tego rozmiaru (409): " + said;
        return reply;
    case 422:
        reply.outcome = WitnessOutcome::badProof;
        reply.error = "świadek nie przyjął dowodu zgodności (422): " + said;
        return reply;
    case 404:
        reply.outcome = WitnessOutcome::unknownLog;
        reply.error = "świadek nie zna tego dziennika (404): jego --log nie ma naszego klucza "
                      "weryfikatora";
        return reply;
    case 403:
        reply.outcome = WitnessOutcome::refusedSignature;
        reply.error = "świadek nie uznał podpisu punktu kontrolnego (403): jego --log ma inny "
                      "klucz pod naszą nazwą";
        return reply;
    default:
        reply.error = "świadek odpowiedział " + std::to_string(status) + ": " + said;
        return reply;
    }
    // The answer is signature lines: read as the signatures of the note we sent.
    ParsedNote note = parseNote(std::string(checkpointText) + "\n" + std::string(body));
    // The text is compared again because a blank line inside the answer could move the point where
    // the note splits into text and signatures. Then part of the answer would pass for signed
    // text.
    if (!note.error.empty() || note.text != checkpointText || note.signatures.empty()) {
        reply.error = "odpowiedź świadka 200 nie jest wierszami podpisów";
        return reply;
    }
    // `lines` moves through the answer in step with the parsed signatures, one line each, so that
    // the witness's original line can be kept. From "A\nB\n" the first round takes "A\n" and
    // leaves "B\n".
    std::string_view lines = body;
    for (const NoteSignature &signature : note.signatures) {
        std::string_view line = lines.substr(0, lines.find('\n') + 1);
        lines.remove_prefix(line.size());
        CheckedSignature checked = checkSignature(verifier, checkpointText, signature);
        // One forged signature under the witness's key refuses the whole answer, even after a
        // genuine one. Signatures that are neither forged nor genuine are passed over.
        if (checked.check == SignatureCheck::forged) {
            reply.error = "kontrasygnata świadka nie weryfikuje się jego kluczem " +
                          formatVerifierKey(verifier);
            return reply;
        }
        // The first genuine line wins, and later ones are still checked. Success is marked by the
        // outcome, set only after the loop, and not by a filled cosignature.
        if (checked.check == SignatureCheck::genuine && reply.cosignature.empty()) {
            reply.cosignature = line;
            reply.cosignedAt = checked.timestamp;
        }
    }
    if (reply.cosignature.empty()) {
        reply.error = "świadek nie dał kontrasygnaty kluczem " + formatVerifierKey(verifier);
        return reply;
    }
    reply.outcome = WitnessOutcome::cosigned;
    return reply;
}

namespace
{

// What went wrong at `step`, in Polish.
std::string exchangeFailure(std::string_view step, const boost::system::error_code &error)
{
    // Known causes get words of their own; the rest, failed lookups among them, use the library's
    // message. Certificate verification failures arrive in the SSL category, hence the hint about
    // trust.
    std::string why;
    if (error == beast::error::timeout)
        why = "upłynął czas";
    else if (error == net::error::connection_refused)
        why = "połączenie odrzucone";
    else if (error == http::error::body_limit || error == http::error::header_limit)
        why = "odpowiedź większa niż kontrasygnata może być";
    else if (error.category() == net::error::get_ssl_category())
        why = "błąd TLS (" + error.message() + "); czy certyfikat świadka jest zaufany?";
    else
        why = error.message();
    return "świadek nie odpowiedział (" + std::string(step) + "): " + why;
}

// One request to one witness, plain or over TLS, owning its stream.
template <class Stream> class Exchange : public std::enable_shared_from_this<Exchange<Stream>>
{
public:
    // Prepares the whole request and does no I/O. The witness is copied, so the caller's object
    // need not outlive the call. Create this only through a shared_ptr, because run() uses
    // shared_from_this.
    Exchange(net::io_context &io, Stream stream, const WitnessAddress &witness, std::string body,
             std::string checkpointText, WitnessTimeouts timeouts, WitnessReplied done)
        : resolver_(io), stream_(std::move(stream)), witness_(witness),
          checkpointText_(std::move(checkpointText)), timeouts_(timeouts), done_(std::move(done))
    {
        http::request<http::string_body> request;
        request.method(http::verb::post);
        request.target(witness_.target);
        request.version(11);
        // A colon can only come from an IPv6 address, as splitAuthority cuts names at theirs. Host
        // "::1" with port 9200 is sent as "[::1]:9200".
        bool v6 = witness_.host.find(':') != std::string::npos;
        request.set(http::field::host,
                    (v6 ? "[" + witness_.host + "]" : witness_.host) + ":" + witness_.port);
        request.set(http::field::user_agent, "zglos-serwer");
        request.set(http::field::content_type, "text/plain; charset=utf-8");
        request.set(http::field::connection, "close");
        request.body() = std::move(body);
        // Sets Content-Length from the body, so it has to come after the body is in place and
        // before the message is turned into bytes.
        request.prepare_payload();
        requestBytes_ = wireBytes(request);
        // Going over either limit ends the read with an error, which exchangeFailure words as an
        // answer too large to be a cosignature.
        parser_.header_limit(witnessAnswerHeaderBytes);
        parser_.body_limit(witnessAnswerBodyBytes);
    }

    void run()
    {
        beast::get_lowest_layer(stream_).expires_after(timeouts_.connect);
        resolver_.async_resolve(witness_.host, witness_.port,
                                [self = this->shared_from_this()](auto error, auto results) {
                                    self->resolved(error, std::move(results));
                                });
    }

private:
    void resolved(const boost::system::error_code &error, tcp::resolver::results_type results)
    {
        if (error)
            return fail("nazwa " + witness_.host, error);
        // Tries the resolved endpoints in turn, all under the one deadline set in run().
        beast::get_lowest_layer(stream_).async_connect(
            results,
            [self = this->shared_from_this()](auto error, auto) { self->connected(error); });
    }

    void connected(const boost::system::error_code &error)
    {
        if (error)
            return fail("połączenie", error);
        // Replaces the connection's deadline and is set once for the handshake, the write and the
        // read together. A witness sending one byte at a time therefore gains no extra time.
        beast::get_lowest_layer(stream_).expires_after(timeouts_.exchange);
        // Has to be decided at compile time: a plain tcp_stream has no async_handshake, so an
        // ordinary if would not compile for it.
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            write();
        } else {
            stream_.async_handshake(ssl::stream_base::client,
                                    [self = this->shared_from_this()](auto error) {
                                        if (error)
                                            return self->fail("TLS", error);
                                        self->write();
                                    });
        }
    }

    void write()
    {
        // The buffer only points at requestBytes_, which is why the bytes are a member and the
        // handler holds `self` until the write is done.
        net::async_write(stream_, net::buffer(requestBytes_),
                         [self = this->shared_from_this()](auto error, auto) {
                             if (error)
                                 return self->fail("wysłanie", error);
                             http::async_read(self->stream_, self->buffer_, self->parser_,
                                              [self](auto error, auto) { self->answered(error); });
                         });
    }

    void answered(const boost::system::error_code &error)
    {
        if (error)
            return fail("odpowiedź", error);
        beast::get_lowest_layer(stream_).close();
        const auto &response = parser_.get();
        // A view into the parser's response, which lives as long as this object. "text/plain;
        // charset=utf-8" is cut to "text/plain"; a missing header gives an empty type.
        std::string_view type = response[http::field::content_type];
        type = type.substr(0, type.find(';'));
        finish(readWitnessAnswer(static_cast<int>(response.result_int()), trimmed(type),
                                 response.body(), witness_.verifier, checkpointText_));
    }

    // The one place an exchange's failure is told.
    void fail(std::string_view step, const boost::system::error_code &error)
    {
        beast::get_lowest_layer(stream_).close();
        WitnessReply reply;
        reply.error = exchangeFailure(step, error);
        finish(std::move(reply));
    }

    // The callback is moved out and the member cleared before the call, so the exchange no longer
    // holds what it captured. The explicit null is needed because a moved-from std::function is in
    // an unspecified state; the assert then catches a second finish in debug builds.
    void finish(WitnessReply reply)
    {
        assert(done_);
        WitnessReplied done = std::move(done_);
        done_ = nullptr;
        done(std::move(reply));
    }

    tcp::resolver resolver_;
    Stream stream_;
    const WitnessAddress witness_;
    const std::string checkpointText_;
    const WitnessTimeouts timeouts_;
    WitnessReplied done_;
    std::string requestBytes_;
    beast::flat_buffer buffer_;
    http::response_parser<http::string_body> parser_;
};

} // namespace

void postCheckpoint(net::io_context &io, ssl::context &trust, const WitnessAddress &witness,
                    std::string body, std::string checkpointText, WitnessTimeouts timeouts,
                    WitnessReplied done)
{
    if (!witness.tls) {
        // The temporary shared_ptr is gone after this statement; the handler that run() leaves
        // pending keeps the exchange alive.
        std::make_shared<Exchange<beast::tcp_stream>>(io, beast::tcp_stream(io), witness,
                                                      std::move(body), std::move(checkpointText),
                                                      timeouts, std::move(done))
            ->run();
        return;
    }
    using TlsStream = beast::ssl_stream<beast::tcp_stream>;
    // The stream takes its verify mode and authorities from `trust`, so peers are verified only if
    // `trust` asks for it, as a context from witnessTrust does.
    TlsStream stream(io, trust);
    boost::system::error_code notAnAddress;
    net::ip::make_address(witness.host, notAnAddress);
    // A name is sent for the witness to pick its certificate; an address never is.
    if (notAnAddress)
        SSL_set_tlsext_host_name(stream.native_handle(), witness.host.c_str());
    // Ties the certificate to this host. Without it, a certificate from a trusted authority for
    // some other name would be accepted.
    stream.set_verify_callback(ssl::host_name_verification(witness.host));
    std::make_shared<Exchange<TlsStream>>(io, std::move(stream), witness, std::move(body),
                                          std::move(checkpointText), timeouts, std::move(done))
        ->run();
}

WitnessTrust witnessTrust(const std::string &caFile)
{
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code error;
    context->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         error);
    // Each step runs only while no error is set, so the first failure is the one reported and
    // later calls cannot overwrite it.
    if (!error)
        context->set_verify_mode(ssl::verify_peer, error);
    // The two sources are alternatives: with a file given, the system's authorities are not
    // loaded, and a witness must chain to a certificate in that file.
    if (!error && caFile.empty())
        context->set_default_verify_paths(error);
    else if (!error)
        context->load_verify_file(caFile, error);
    if (error)
        return {nullptr,
                caFile.empty()
                    ? "nie można wczytać systemowych urzędów certyfikacji: " + error.message()
                    : "--witness-ca " + caFile + ": to nie jest czytelny plik certyfikatów PEM (" +
                          error.message() + ")"};
    return {std::move(context), {}};
}

} // namespace server
