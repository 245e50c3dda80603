/*
 * Makes a signed text block stating how far a report chain had come, reads such a block back from
 * pasted text, and compares it with a chain. When one is made, a covered count selects the first
 * reports, checkpointOf sums them up, and signCheckpoint signs the lines of checkpointText. When
 * one is read, readSignedCheckpoint keeps the signed lines as found, checkCheckpointSignature ties
 * them to a key, and compareWithCheckpoint sets the stated values against the reports.
 * checkpointText and readFields must agree on names, order and formats, so change them together.
 */
#include "server/evidence/checkpoint.hpp"

#include "server/evidence/encoding.hpp"
#include "server/evidence/pasted.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace server
{

namespace
{

constexpr char beginLine[] = "-----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----";
constexpr char endLine[] = "-----KONIEC PUNKTU KONTROLNEGO ZGLOS-----";
constexpr char formatLine[] = "zglos-punkt-kontrolny-1";
constexpr char signatureField[] = "podpis: ";
// A 64-byte signature takes 88 base64 characters, so each of the two lines carries 44. With the 8
// characters of the field name a line has 52, within the format's limit of 72.
constexpr std::size_t signatureHalf = 44;

// The lines of `text` (normalizePasted's) without their line ends, the
// blanks at their ends, and the blanks and ">" at their starts that an
// e-mail's quoting or a page's indentation put there: no line of a block
// starts or ends with either.
std::vector<std::string_view> linesOf(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // Without a further line feed `end` is npos, and substr then takes the whole rest, so an
        // unterminated last line counts as well.
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Strips any mixture, so the nested quoting in "> > klucz: x" leaves "klucz: x".
        while (!line.empty() &&
               (line.front() == '>' || line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        lines.push_back(line);
        // The line feed goes with its line. A text ending in one therefore yields no extra empty
        // line, while an empty line in the middle is kept as an empty view.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// Reads a whole non-negative decimal number. "12a" fails because parsing stops before the end,
// "-1" by its sign, and empty or overflowing text by the status. Leading zeros pass: "08" reads as
// 8.
std::optional<std::int64_t> readCount(std::string_view text)
{
    std::int64_t value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (status != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

// "2022-03-27T21:59:59.512345Z" as formatIsoUtc writes it.
std::optional<UnixMicros> readIsoUtcMicros(std::string_view text)
{
    // 19 characters of date and time, the point, six digits and the Z make 27. Checking the size
    // first keeps the indexes 19 and 26 in range.
    if (text.size() != 27 || text[19] != '.' || text[26] != 'Z')
        return std::nullopt;
    // The fraction is cut out and the Z put back, so that parseZonedTime gets a time in whole
    // seconds.
    std::optional<ZonedTime> second = parseZonedTime(std::string(text.substr(0, 19)) + "Z");
    std::optional<std::int64_t> fraction = readCount(text.substr(20, 6));
    if (!second || !fraction)
        return std::nullopt;
    return second->unixSeconds * 1'000'000 + *fraction;
}

// The value of line `line` when it is "<name>: <value>".
std::optional<std::string_view> fieldValue(std::string_view line, std::string_view name)
{
    // The ": " must follow the name directly, so "wykonano" does not match the line
    // "wykonano-pozniej: nie". starts_with has already shown that the line is long enough for
    // substr.
    if (!line.starts_with(name) || line.substr(name.size()).substr(0, 2) != ": ")
        return std::nullopt;
    return line.substr(name.size() + 2);
}

// The checkpoint the signed lines `lines` state, when they are in the
// order and form checkpointText writes.
std::optional<Checkpoint> readFields(std::span<const std::string_view> lines)
{
    // The format line and seven fields, no more and no fewer. The size is tested first because the
    // indexes below rely on it.
    if (lines.size() != 8 || lines[0] != formatLine)
        return std::nullopt;
    auto key = fieldValue(lines[1], "klucz");
    auto moment = fieldValue(lines[2], "termin");
    auto last = fieldValue(lines[3], "ostatnie-zgloszenie");
    auto count = fieldValue(lines[4], "liczba-zgloszen");
    auto link = fieldValue(lines[5], "ogniwo");
    auto madeAt = fieldValue(lines[6], "wykonano");
    auto afterwards = fieldValue(lines[7], "wykonano-pozniej");
    if (!key || !moment || !last || !count || !link || !madeAt || !afterwards)
        return std::nullopt;
    Checkpoint checkpoint;
    // These assignments copy. The views point into the caller's pasted text, which the checkpoint
    // has to outlive.
    checkpoint.keyIdentifier = *key;
    checkpoint.link = *link;
    std::optional<ZonedTime> momentTime = parseZonedTime(*moment);
    std::optional<std::int64_t> lastNumber = readCount(*last);
    std::optional<std::int64_t> reportCount = readCount(*count);
    std::optional<UnixMicros> madeTime = readIsoUtcMicros(*madeAt);
    // The last field takes only the two words checkpointText writes. Any other word is refused
    // here rather than read as false further down.
    if (!momentTime || !lastNumber || !reportCount || !madeTime ||
        (*afterwards != "tak" && *afterwards != "nie"))
        return std::nullopt;
    checkpoint.moment = *momentTime;
    checkpoint.lastNumber = *lastNumber;
    checkpoint.count = *reportCount;
    checkpoint.madeAt = *madeTime;
    checkpoint.madeAfterwards = *afterwards == "tak";
    return checkpoint;
}

} // namespace

// These exact bytes are what gets signed, so any change to a name, a blank or the order makes
// readSignedCheckpoint refuse blocks published earlier. Each line, the last included, ends with a
// line feed.
std::string checkpointText(const Checkpoint &checkpoint)
{
    std::string text = std::string(formatLine) + "\n";
    text += "klucz: " + checkpoint.keyIdentifier + "\n";
    // The moment is held in seconds while the formatter takes microseconds, hence the factor.
    text += "termin: " +
            formatIsoInOffset(checkpoint.moment.unixSeconds * 1'000'000,
                              checkpoint.moment.utcOffsetSeconds) +
            "\n";
    text += "ostatnie-zgloszenie: " + std::to_string(checkpoint.lastNumber) + "\n";
    text += "liczba-zgloszen: " + std::to_string(checkpoint.count) + "\n";
    text += "ogniwo: " + checkpoint.link + "\n";
    text += "wykonano: " + formatIsoUtc(checkpoint.madeAt) + "\n";
    text += std::string("wykonano-pozniej: ") + (checkpoint.madeAfterwards ? "tak" : "nie") + "\n";
    return text;
}

std::string signCheckpoint(const KeyHandle &key, const Checkpoint &checkpoint)
{
    std::string text = checkpointText(checkpoint);
    std::string signature = signText(key, text);
    // A failed signature yields no block at all, so a caller has to test for the empty string
    // before publishing.
    if (signature.empty())
        return {};
    std::string encoded = base64Encode(signature);
    return std::string(beginLine) + "\n" + text + signatureField +
           encoded.substr(0, signatureHalf) + "\n" + signatureField +
           encoded.substr(signatureHalf) + "\n" + endLine + "\n";
}

// Each failure returns at once with `error` set, leaving the other members unfilled or partly
// filled, so `error` must be tested before they are used. The signature is only decoded here;
// whether it fits the text is for checkCheckpointSignature.
ReadCheckpoint readSignedCheckpoint(std::string_view text)
{
    ReadCheckpoint read;
    PastedText pasted = normalizePasted(text);
    if (!pasted.error.empty()) {
        read.error = pasted.error;
        return read;
    }
    std::vector<std::string_view> lines = linesOf(pasted.text);
    // Compares whole lines, after linesOf has trimmed them, so the marker quoted within a sentence
    // does not start a block. Text before it is ignored.
    auto begin = std::find(lines.begin(), lines.end(), beginLine);
    if (begin == lines.end()) {
        read.error = std::string("brak wiersza „") + beginLine + "”";
        return read;
    }
    std::vector<std::string_view> body;
    auto end = std::find(begin, lines.end(), endLine);
    // Valid even when no end line was found: `begin` points at a real line, so begin + 1 is at
    // most lines.end().
    body.assign(begin + 1, end);
    if (end == lines.end()) {
        read.error = std::string("brak wiersza „") + endLine + "”";
        return read;
    }
    // Which of two blocks is the one published is not for a reader to pick.
    if (std::find(end, lines.end(), beginLine) != lines.end()) {
        read.error = "w tekście jest więcej niż jeden punkt kontrolny: podaj sam ten, który "
                     "opublikowano";
        return read;
    }
    std::string signature;
    // Takes the signature lines off the bottom and puts each in front of what is collected: with
    // "podpis: A" above "podpis: B", B is taken first, then A goes before it, giving "AB". What
    // stays in `body` is just the signed lines, as readFields expects.
    while (!body.empty() && body.back().starts_with(signatureField)) {
        signature.insert(0, body.back().substr(std::string_view(signatureField).size()));
        body.pop_back();
    }
    std::optional<Checkpoint> checkpoint = readFields(body);
    if (!checkpoint) {
        read.error = "punkt kontrolny ma inny układ wierszy, niż zapisuje go zglos-serwer";
        return read;
    }
    std::optional<std::string> signatureBytes = base64Decode(signature);
    // 88 characters decode to 66 bytes less 2 of padding, which is 64. This test also catches a
    // missing or surplus signature line, since the loop above takes any number of them.
    if (!signatureBytes || signatureBytes->size() != 64) {
        read.error = "podpis punktu kontrolnego jest uszkodzony (to nie 88 znaków base64)";
        return read;
    }
    // Rebuilds the signed bytes with one line feed per line, as checkpointText ends them. The
    // quoting and blanks that linesOf removed were never part of them.
    for (std::string_view line : body)
        read.signedText.append(line).append("\n");
    read.checkpoint = std::move(*checkpoint);
    read.signature = std::move(*signatureBytes);
    return read;
}

std::string checkCheckpointSignature(const KeyHandle &key, const ReadCheckpoint &read)
{
    std::string identifier = keyIdentifier(key);
    // Compared before the signature, so that a checkpoint of another key gets a message with both
    // fingerprints instead of being reported as altered.
    if (read.checkpoint.keyIdentifier != identifier)
        return "punkt kontrolny jest podpisany innym kluczem (" +
               keyFingerprint(read.checkpoint.keyIdentifier) + ") niż podany (" +
               keyFingerprint(identifier) + ")";
    if (!verifyText(key, read.signedText, read.signature))
        return "podpis punktu kontrolnego nie pasuje do jego treści: punkt kontrolny został "
               "zmieniony albo nie pochodzi od tego klucza";
    return {};
}

std::size_t coveredAtDeadline(std::span<const LinkedReport> reports, std::int64_t deadlineSeconds)
{
    // Searches from the back, so a late report before the last timely one is included. With
    // reports received at seconds 10, 30, 20 and 40 and a deadline of 25, the third is found and
    // the result is 3. When none is in time the search ends at rend() and the result is 0.
    auto lastInTime =
        std::find_if(reports.rbegin(), reports.rend(), [&](const LinkedReport &report) {
            return isAtOrBefore(report.facts.received, deadlineSeconds);
        });
    return static_cast<std::size_t>(reports.rend() - lastInTime);
}

std::size_t coveredAfterwards(std::span<const LinkedReport> reports, std::int64_t momentSeconds)
{
    // Stops at the first late report instead: times 10, 30, 20 and 40 with a moment of 25 give 1,
    // leaving out the timely third.
    auto firstLate = std::find_if(reports.begin(), reports.end(), [&](const LinkedReport &report) {
        return !isAtOrBefore(report.facts.received, momentSeconds);
    });
    return static_cast<std::size_t>(firstLate - reports.begin());
}

Checkpoint checkpointOf(std::string_view keyIdentifier, std::span<const LinkedReport> covered,
                        ZonedTime moment, UnixMicros madeAt, bool madeAfterwards)
{
    Checkpoint checkpoint;
    checkpoint.keyIdentifier = std::string(keyIdentifier);
    checkpoint.moment = moment;
    checkpoint.count = static_cast<std::int64_t>(covered.size());
    // The last number and the count are separate facts, since numbers may have gaps. An empty run
    // gives number 0 and the starting link, the form compareHistory recognises as a checkpoint
    // without reports.
    checkpoint.lastNumber = covered.empty() ? 0 : covered.back().facts.number;
    // The stored link is taken over, not recomputed; it is checkChain that ties it to the reports.
    checkpoint.link = covered.empty() ? firstLink(keyIdentifier) : covered.back().link;
    checkpoint.madeAt = madeAt;
    checkpoint.madeAfterwards = madeAfterwards;
    return checkpoint;
}

namespace
{

// The first HTTPS report after the checkpoint's last that was received by
// its moment, when the running server signed it at the deadline: it signs
// once every such report is stored, so one after it was added later. (SMS
// reports are imported after the stage with their earlier times.)
std::string addedAfter(const Checkpoint &checkpoint, std::span<const LinkedReport> reports)
{
    // A checkpoint made afterwards stops at the first late report, so timely ones after it are to
    // be expected and are no finding.
    if (checkpoint.madeAfterwards)
        return {};
    for (const LinkedReport &report : reports) {
        if (report.facts.number > checkpoint.lastNumber && report.facts.channel == "https" &&
            isAtOrBefore(report.facts.received, checkpoint.moment.unixSeconds))
            return "zgłoszenie nr " + std::to_string(report.facts.number) + " (https, " +
                   formatIsoUtc(report.facts.received) +
                   ") przyjęto do terminu, a punkt kontrolny podpisany w terminie go nie "
                   "obejmuje: dopisano je później";
    }
    return {};
}

} // namespace

std::string compareHistory(const Checkpoint &checkpoint, std::span<const LinkedReport> reports)
{
    // With no reports covered, only count 0 and the key's starting link are consistent. `reports`
    // is not consulted, because any chain of that key continues an empty history.
    if (checkpoint.lastNumber == 0) {
        if (checkpoint.count != 0 || checkpoint.link != firstLink(checkpoint.keyIdentifier))
            return "punkt kontrolny bez zgłoszeń ma niezgodną liczbę albo ogniwo";
        return {};
    }
    std::string number = std::to_string(checkpoint.lastNumber);
    // Found by number and not by index, because numbers may have gaps.
    auto last = std::find_if(reports.begin(), reports.end(), [&](const LinkedReport &report) {
        return report.facts.number == checkpoint.lastNumber;
    });
    if (last == reports.end())
        return "brak zgłoszenia nr " + number + ", ostatniego w punkcie kontrolnym";
    // Position plus one: number 9 at index 6 means 7 reports up to and including it. A wrong count
    // is told before a wrong link, as it says more about what happened.
    auto count = static_cast<std::int64_t>(last - reports.begin()) + 1;
    if (count != checkpoint.count)
        return "do zgłoszenia nr " + number + " włącznie jest " + std::to_string(count) +
               " zgłoszeń, a punkt kontrolny podaje " + std::to_string(checkpoint.count);
    // One comparison covers the whole history, since each link hashes the one before it. That
    // holds only for links already checked against their reports.
    if (last->link != checkpoint.link)
        return "ogniwo zgłoszenia nr " + number +
               " różni się od ogniwa w punkcie kontrolnym: historia do tej chwili jest inna "
               "niż podpisana";
    return {};
}

std::vector<LinkedReport> attestedOnlyByOrganizers(const Checkpoint &checkpoint,
                                                   std::span<const LinkedReport> reports)
{
    std::vector<LinkedReport> attested;
    // The counterpart of addedAfter: a timely HTTPS report after a checkpoint signed at the
    // deadline is reported there, and every other timely later report is listed here. Keep the two
    // conditions in step.
    for (const LinkedReport &report : reports)
        if (report.facts.number > checkpoint.lastNumber &&
            isAtOrBefore(report.facts.received, checkpoint.moment.unixSeconds) &&
            (checkpoint.madeAfterwards || report.facts.channel != "https"))
            attested.push_back(report);
    return attested;
}

std::string compareWithCheckpoint(const Checkpoint &checkpoint,
                                  std::span<const LinkedReport> reports)
{
    // The history comes first, because addedAfter takes the checkpoint's last number as its
    // boundary, which means little if the reports up to it differ.
    if (std::string differs = compareHistory(checkpoint, reports); !differs.empty())
        return differs;
    return addedAfter(checkpoint, reports);
}

} // namespace server
