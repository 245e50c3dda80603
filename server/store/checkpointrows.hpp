// The checkpoints serve signed over the log's tree, one a tree size, and the
// cosignature lines its witnesses gave them, one a witness and checkpoint.
// Included only inside server/store/.
#pragma once

#include "server/store/records.hpp"
#include "server/store/sqlite.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server
{

// ReportStore::storeCheckpoint.
std::string storeCheckpointIn(sqlite3 *database, std::uint64_t size, std::string_view note,
                              UnixMicros signedAt);

// ReportStore::storeCosignature.
std::string storeCosignatureIn(sqlite3 *database, std::uint64_t size, std::string_view witness,
                               std::string_view line);

// ReportStore::readCheckpoint.
CheckpointRead readCheckpointOf(sqlite3 *database, std::optional<std::uint64_t> size);

} // namespace server
