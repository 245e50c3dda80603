/*
 * Answers transparency logs that ask this witness to cosign their checkpoints. handle routes by
 * path and method and passes a matching body to addCheckpoint, which parses it, checks who
 * submitted it, then judges and signs it inside one update of the stored record. The mutex
 * recording_ spans that update, so two requests can't both be judged against the same latest head.
 * A cosignature leaves only after update has returned without an error.
 */
#include "server/net/witnesshandler.hpp"

#include "server/base/text.hpp"

namespace server
{

namespace
{

// A witness serves a few logs, each with a connection or two.
constexpr std::size_t witnessConnections = 64;
// Eight addresses at this limit fill the 64 connections (8 * 8), so one address alone can't take
// them all.
constexpr std::size_t witnessConnectionsPerAddress = 8;
constexpr std::size_t witnessHeaderBytes = 4096;
constexpr std::chrono::seconds witnessTimeout{10};

// An empty contentType keeps the one HttpResponse starts with.
HttpResponse answer(int status, std::string body, std::string contentType = {})
{
    HttpResponse response;
    response.status = status;
    if (!contentType.empty())
        response.contentType = std::move(contentType);
    response.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    response.body = std::move(body);
    return response;
}

} // namespace

WitnessHandler::WitnessHandler(WitnessIdentity identity, std::vector<NoteVerifier> logs,
                               WitnessState &state, std::function<std::int64_t()> nowSeconds)
    : identity_(std::move(identity)), logs_(std::move(logs)), state_(state),
      nowSeconds_(std::move(nowSeconds))
{
}

void WitnessHandler::handle(const HttpRequest &request, Respond respond)
{
    // Without a '?' find gives npos and substr keeps the whole target; "/add-checkpoint?x=1" is
    // compared as "/add-checkpoint".
    std::string_view path = request.target.substr(0, request.target.find('?'));
    if (path != addCheckpointPath)
        return respond(answer(404, "Świadek przyjmuje tylko POST /add-checkpoint\n"));
    // The path is tested first, so a GET gets 405 with Allow here and 404 anywhere else.
    if (request.method != "POST") {
        HttpResponse refused = answer(405, "Świadek przyjmuje tylko POST /add-checkpoint\n");
        refused.headers.emplace_back("Allow", "POST");
        return respond(std::move(refused));
    }
    respond(addCheckpoint(request.body));
}

HttpResponse WitnessHandler::refuse(RequestProblem problem, std::string_view /*target*/)
{
    HttpResponse response;
    // There is no default case: a new RequestProblem needs its own, or the response goes out as
    // constructed.
    switch (problem) {
    case RequestProblem::bodyTooLarge:
        response = answer(413, "Żądanie jest większe niż punkt kontrolny z dowodem może być\n");
        break;
    case RequestProblem::headersTooLarge:
        response = answer(431, "Nagłówki żądania są za duże\n");
        break;
    case RequestProblem::badHttp:
        response = answer(400, "To nie jest poprawne żądanie HTTP\n");
        break;
    }
    // After a request that was not read whole, what follows on the connection can't be taken for
    // the next request.
    response.close = true;
    return response;
}

HttpResponse WitnessHandler::addCheckpoint(std::string_view body)
{
    ParsedAddCheckpoint parsed = parseAddCheckpoint(body);
    if (!parsed.request)
        return answer(400, parsed.error + "\n");
    const AddCheckpointRequest &request = *parsed.request;
    // Done before the lock, so a request that fails here never waits for the record or touches it.
    WitnessJudgement submitter = checkSubmitter(request, logs_);
    if (submitter.verdict != WitnessVerdict::cosign)
        return answer(witnessStatus(submitter.verdict), submitter.reason + "\n");

    std::lock_guard lock(recording_);
    // Set inside the callback and read after update returns: its result only says whether
    // recording failed, not what was decided.
    WitnessJudgement judgement;
    std::uint64_t latestSize = 0;
    std::string cosignature;
    std::string error = state_.update(
        request.head.origin,
        [&](const std::optional<CosignedHead> &latest) -> std::optional<CosignedHead> {
            // Kept for the 409 answer; 0 stands for a log with nothing cosigned yet.
            latestSize = latest ? latest->size : 0;
            judgement = judgeAgainstLatest(request, latest);
            if (judgement.verdict != WitnessVerdict::cosign)
                return std::nullopt;
            // Read once, so the cosignature and the recorded head carry the same time.
            std::int64_t now = nowSeconds_();
            cosignature = cosignatureLine(request.parsed.text, identity_.key, identity_.name,
                                          static_cast<std::uint64_t>(now));
            if (cosignature.empty())
                return std::nullopt;
            return CosignedHead{request.head.size, request.head.root, request.note, now};
        });
    // Tested before the verdict: when update fails, the judgement may not have been set, and a
    // cosignature already made must not be sent.
    if (!error.empty() || (judgement.verdict == WitnessVerdict::cosign && cosignature.empty())) {
        writeLogLine("świadek: " + (error.empty() ? "OpenSSL nie podpisał kontrasygnaty" : error));
        return answer(500, "Świadek nie mógł zapisać ani podpisać punktu kontrolnego\n");
    }
    // The body is the bare number, such as "1200\n", from which the log can build its next proof.
    if (judgement.verdict == WitnessVerdict::oldSizeMismatch)
        return answer(409, std::to_string(latestSize) + "\n", "text/x.tlog.size");
    if (judgement.verdict != WitnessVerdict::cosign) {
        // A known log that shows another history is evidence: it goes to the journal.
        writeLogLine("świadek: odmowa (" + std::to_string(witnessStatus(judgement.verdict)) +
                     "): " + judgement.reason);
        return answer(witnessStatus(judgement.verdict), judgement.reason + "\n");
    }
    writeLogLine("świadek: kontrasygnowano " + request.head.origin + " o rozmiarze " +
                 std::to_string(request.head.size));
    return answer(200, cosignature);
}

ListenerSettings witnessListenerSettings(CurrentTls *tls)
{
    ListenerSettings settings;
    settings.limits.headerBytes = witnessHeaderBytes;
    settings.limits.bodyBytes = maxAddCheckpointBytes;
    settings.limits.readTimeout = witnessTimeout;
    settings.limits.maxConnections = witnessConnections;
    settings.limits.perAddress.connections = witnessConnectionsPerAddress;
    settings.limits.perAddress.handshakes = witnessConnectionsPerAddress;
    // More threads would gain little, since recording_ lets one request at a time through the
    // update.
    settings.threads = 1;
    settings.tls = tls;
    settings.logName = "świadek: ";
    return settings;
}

} // namespace server
