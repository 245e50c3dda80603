// The two texts a transparency log hands out beside its signed notes: the
// checkpoint's body (origin line, tree size, base64 root, extension lines)
// and the offline proof that one entry is in a checkpointed tree
// ("c2sp.org/tlog-proof@v1", optional extra data, the index, the audit path,
// an empty line and the checkpoint note verbatim). Both are read strictly:
// a number with a leading zero, base64 that is not a 32-byte hash, an empty
// extension line are refused, so that one tree head has one text.
#pragma once

#include "server/tlog/merkle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct TreeHead {
    std::string origin;
    std::uint64_t size = 0;
    TreeHash root{};
    std::vector<std::string> extensions; // lines after the root, without line feeds
};

// The checkpoint's note text, every line ending in a line feed.
std::string treeHeadText(const TreeHead &head);

struct ParsedTreeHead {
    std::optional<TreeHead> head;
    std::string error; // in Polish, when no head
};

// The tree head in a checkpoint's note text (the signatures already split off).
ParsedTreeHead parseTreeHeadText(std::string_view text);

// One hash as a proof line or a checkpoint's root writes it: the base64 of
// exactly 32 bytes; nothing otherwise.
std::optional<TreeHash> parseHashLine(std::string_view line);

// A decimal with no leading zero ("0" alone for zero) that fits 63 bits;
// nothing otherwise.
std::optional<std::uint64_t> parseCanonicalNumber(std::string_view text);

struct InclusionProofText {
    std::optional<std::string> extra; // opaque bytes, not authenticated
    std::uint64_t index = 0;
    std::vector<TreeHash> path;
    std::string checkpoint; // the signed note, byte for byte
};

std::string formatProofText(const InclusionProofText &proof);

struct ParsedProofText {
    std::optional<InclusionProofText> proof;
    std::string error; // in Polish, when no proof
};

// The proof in `text`; the checkpoint after the empty line is taken as it is
// (its note and tree head are read by whoever checks it).
ParsedProofText parseProofText(std::string_view text);

} // namespace server
