// Whether a published list of reports is the log that the log's
// checkpoint signed (audit --list --log-checkpoint): the checkpoint, signed
// by the stage's key under the log's name, names the root of the tree of
// the first `size` receipt texts, so the list's first `size` reports,
// numbered from 1 without a gap, must make that root.
#pragma once

#include "server/evidence/chain.hpp"
#include "server/evidence/keys.hpp"

#include <span>
#include <string>

namespace server
{

// How the published list stands against the log's checkpoint: it could
// not be read (unreadable), or the list differs from it, or what holds;
// each in Polish, naming the checkpoint.
struct LogVerdict {
    std::string unreadable;
    std::string differs;
    std::string held;
};

// Holds `reports` (a published list's, in its order) against the signed
// note `noteText`, read from `path`, under the stage's public `key` and its
// `identifier`.
LogVerdict holdListAgainstLog(const std::string &path, const std::string &noteText,
                              const KeyHandle &key, const std::string &identifier,
                              std::span<const LinkedReport> reports);

} // namespace server
