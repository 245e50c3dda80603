/*
 * Writes and reads the tree head text and the proof text, both made of lines. Each parser walks a
 * view of its input with takeLine, which eats lines from the front, so the order of calls is the
 * order of fields. parseHashLine and parseCanonicalNumber judge single lines for both. A failure
 * leaves the result's optional empty and puts a Polish reason beside it. The checkpoint inside a
 * proof is only copied, so its caller still has to read it.
 */
#include "server/tlog/treehead.hpp"

#include "server/evidence/encoding.hpp"

#include <algorithm>
#include <charconv>

namespace server
{

namespace
{

constexpr std::string_view proofHeader = "c2sp.org/tlog-proof@v1";
// An audit path in a tree of 2^63 leaves at most.
constexpr std::size_t maxPathHashes = 63;

std::string_view bytesOf(const TreeHash &hash)
{
    return {reinterpret_cast<const char *>(hash.data()), hash.size()};
}

// Takes the next line of `rest` off it (without its line feed); nothing when
// no line feed ends one.
std::optional<std::string_view> takeLine(std::string_view &rest)
{
    std::size_t end = rest.find('\n');
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view line = rest.substr(0, end);
    // Drops the line feed too. The returned line still points into the caller's text and lives no
    // longer than that text.
    rest.remove_prefix(end + 1);
    return line;
}

ParsedTreeHead headError(std::string reason)
{
    return {std::nullopt, std::move(reason)};
}

ParsedProofText proofError(std::string reason)
{
    return {std::nullopt, std::move(reason)};
}

} // namespace

std::optional<TreeHash> parseHashLine(std::string_view line)
{
    std::optional<std::string> bytes = base64Decode(line);
    // The size must match before the copy, which writes as many bytes as were decoded into an
    // array of fixed length.
    if (!bytes || bytes->size() != TreeHash().size())
        return std::nullopt;
    TreeHash hash;
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    return hash;
}

std::optional<std::uint64_t> parseCanonicalNumber(std::string_view text)
{
    // "0" passes, while "00" and "07" do not.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12a" is caught only by
    // comparing `end`. The last test refuses 9223372036854775808, which would still fit the 64-bit
    // type.
    if (status != std::errc() || end != text.data() + text.size() || value > (1ull << 63) - 1)
        return std::nullopt;
    return value;
}

std::string treeHeadText(const TreeHead &head)
{
    std::string text = head.origin + "\n" + std::to_string(head.size) + "\n" +
                       base64Encode(bytesOf(head.root)) + "\n";
    // Lines go in unchecked: an empty one, or one holding a line feed, would not read back as the
    // same head.
    for (const std::string &line : head.extensions)
        text += line + "\n";
    return text;
}

ParsedTreeHead parseTreeHeadText(std::string_view text)
{
    std::string_view rest = text;
    std::optional<std::string_view> origin = takeLine(rest);
    std::optional<std::string_view> size = takeLine(rest);
    std::optional<std::string_view> root = takeLine(rest);
    // Testing `root` covers all three: once takeLine fails it leaves `rest` as it was, so the
    // later calls fail as well. The ending is tested here because the loop below would silently
    // drop a last line without its line feed.
    if (!root || (!rest.empty() && !rest.ends_with('\n')))
        return headError("punkt kontrolny nie ma trzech wierszy: źródła, rozmiaru i korzenia");
    if (origin->empty())
        return headError("punkt kontrolny ma puste źródło");
    TreeHead head;
    head.origin = std::string(*origin);
    std::optional<std::uint64_t> number = parseCanonicalNumber(*size);
    if (!number)
        return headError("rozmiar drzewa w punkcie kontrolnym nie jest liczbą dziesiętną bez "
                         "zer wiodących: " +
                         std::string(*size));
    head.size = *number;
    std::optional<TreeHash> hash = parseHashLine(*root);
    if (!hash)
        return headError("korzeń w punkcie kontrolnym nie jest 32-bajtowym skrótem w base64");
    head.root = *hash;
    while (std::optional<std::string_view> line = takeLine(rest)) {
        if (line->empty())
            return headError("punkt kontrolny ma pusty wiersz rozszerzenia");
        head.extensions.emplace_back(*line);
    }
    return {std::move(head), {}};
}

std::string formatProofText(const InclusionProofText &proof)
{
    std::string text = std::string(proofHeader) + "\n";
    if (proof.extra)
        text += "extra " + base64Encode(*proof.extra) + "\n";
    text += "index " + std::to_string(proof.index) + "\n";
    for (const TreeHash &hash : proof.path)
        text += base64Encode(bytesOf(hash)) + "\n";
    return text + "\n" + proof.checkpoint;
}

ParsedProofText parseProofText(std::string_view text)
{
    std::string_view rest = text;
    std::optional<std::string_view> line = takeLine(rest);
    if (!line || *line != proofHeader)
        return proofError("dowód nie zaczyna się wierszem " + std::string(proofHeader));
    InclusionProofText proof;
    line = takeLine(rest);
    // Without an extra line, the line already taken is tried as the index line instead.
    if (line && line->starts_with("extra ")) {
        proof.extra = base64Decode(line->substr(6));
        if (!proof.extra)
            return proofError("wiersz extra dowodu nie jest w base64");
        line = takeLine(rest);
    }
    std::optional<std::uint64_t> index;
    if (line && line->starts_with("index "))
        index = parseCanonicalNumber(line->substr(6));
    // One test for a missing line, another prefix and a bad number, since each leaves `index`
    // empty.
    if (!index)
        return proofError("dowód nie ma wiersza „index N” z numerem wpisu bez zer wiodących");
    proof.index = *index;
    while ((line = takeLine(rest)) && !line->empty()) {
        std::optional<TreeHash> hash = parseHashLine(*line);
        // The count is taken before adding: the 63rd hash finds 62 and goes in, the 64th finds 63
        // and is refused.
        if (!hash || proof.path.size() == maxPathHashes)
            return proofError("ścieżka dowodu ma wiersz, który nie jest skrótem w base64, albo "
                              "ponad 63 skróty");
        proof.path.push_back(*hash);
    }
    // The loop ends at an empty line or when lines run out; only the second leaves `line` without
    // a value.
    if (!line)
        return proofError("dowód nie ma pustego wiersza przed punktem kontrolnym");
    proof.checkpoint = std::string(rest);
    return {std::move(proof), {}};
}

} // namespace server
