// The keygen and public-key subcommands: making the Ed25519 key that signs
// receipts and checkpoints, and printing its public half in the form an
// organizer pastes into the stage's announcement.
#pragma once

#include "server/base/options.hpp"
#include "server/evidence/keys.hpp"

#include <span>
#include <string>

namespace server
{

struct ReceiptKeyConfig {
    std::string keyPath; // the private key's PEM file
    std::string name;    // the key's name in signed notes; empty when not asked for
};

// Reads the arguments of keygen or public-key: --receipt-key FILE, and
// --name NAME for the key's verifier keys.
ParsedConfig<ReceiptKeyConfig> parseReceiptKeyConfig(std::span<const std::string> args);

// The announcement of the key whose public half is `publicPem` and whose
// identifier is `identifier`: the PEM block, then its fingerprint and its
// identifier, one line each.
std::string formatKeyAnnouncement(const std::string &publicPem, const std::string &identifier);

// The lines that give the key's two verifier keys under `name`: as a log's
// (checkpoints signed with it) and as a witness's (its cosignatures), each
// verifier key on a line of its own after the line that says which it is.
std::string formatVerifierKeyLines(const KeyHandle &key, const std::string &name);

// Runs "zglos-serwer keygen ...": writes a new private key (mode 0600, never
// over an existing file) and prints its announcement. Exit status 0, 1 when
// the key can't be made or written, 2 for a usage error.
int runKeygen(std::span<const std::string> args);

// Runs "zglos-serwer public-key ...": prints the announcement of the private
// key's public half. Exit status 0, 1 when the key can't be read, 2 for a
// usage error.
int runPublicKey(std::span<const std::string> args);

} // namespace server
