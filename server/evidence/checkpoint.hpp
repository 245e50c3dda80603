// The checkpoint: the server's signed statement of how far its chain
// (chain.hpp) had come at a moment, normally the stage's deadline, for the
// organizers to publish then. Whoever holds it can later tell whether a
// database, or a list published from it, still has the same history up to
// that moment. doc/potwierdzenia.md describes it for the people who check
// it; the format below must stay as written there.
//
// A block of ASCII lines, none longer than 72 characters, so that it
// survives an e-mail or a web page:
//   -----POCZATEK PUNKTU KONTROLNEGO ZGLOS-----
//   zglos-punkt-kontrolny-1
//   klucz: <key identifier>
//   termin: <the moment, ISO 8601 to the second with its offset>
//   ostatnie-zgloszenie: <number of the last report stored by then, or 0>
//   liczba-zgloszen: <how many reports were stored by then>
//   ogniwo: <the chain's link at that report; link(0) when there is none>
//   wykonano: <when it was made, YYYY-MM-DDTHH:MM:SS.ffffffZ>
//   wykonano-pozniej: <"nie" at the deadline by the running server, "tak"
//                     when made afterwards from the database>
//   podpis: <the signature's base64, characters 1-44>
//   podpis: <characters 45-88>
//   -----KONIEC PUNKTU KONTROLNEGO ZGLOS-----
// The signature is over the lines from "zglos-punkt-kontrolny-1" to
// "wykonano-pozniej: ...", each ending with a line feed.
#pragma once

#include "server/base/clock.hpp"
#include "server/evidence/chain.hpp"
#include "server/evidence/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct Checkpoint {
    std::string keyIdentifier;
    ZonedTime moment; // the deadline, or the moment asked for
    std::int64_t lastNumber = 0;
    std::int64_t count = 0;
    std::string link;
    UnixMicros madeAt = 0;
    bool madeAfterwards = false;
    friend bool operator==(const Checkpoint &a, const Checkpoint &b)
    {
        return a.keyIdentifier == b.keyIdentifier && a.moment.unixSeconds == b.moment.unixSeconds &&
               a.moment.utcOffsetSeconds == b.moment.utcOffsetSeconds &&
               a.lastNumber == b.lastNumber && a.count == b.count && a.link == b.link &&
               a.madeAt == b.madeAt && a.madeAfterwards == b.madeAfterwards;
    }
};

// How many of `reports` (a chain in number order from its first report)
// the running server's checkpoint at `deadlineSeconds` covers: every report
// up to the last one received by then (base/clock.hpp's isAtOrBefore), with
// any late report stored before that one. The server takes it once every
// report received by then has been stored, so that none received in time is
// stored after it.
std::size_t coveredAtDeadline(std::span<const LinkedReport> reports, std::int64_t deadlineSeconds);

// How many of `reports` a checkpoint made afterwards for `momentSeconds`
// covers: the reports from the first one on while each was received by
// then. A report stored later with an earlier time (SMS imported after the
// stage) comes after a report received too late, and so after the run: a
// database does not tell when a report was stored, only when it was
// received, and the order of the numbers is the order of storing.
std::size_t coveredAfterwards(std::span<const LinkedReport> reports, std::int64_t momentSeconds);

// The checkpoint of `covered` (a chain's first reports, as the two above
// count them) under the key `keyIdentifier`, for `moment`.
Checkpoint checkpointOf(std::string_view keyIdentifier, std::span<const LinkedReport> covered,
                        ZonedTime moment, UnixMicros madeAt, bool madeAfterwards);

// The lines a checkpoint signs.
std::string checkpointText(const Checkpoint &checkpoint);

// The whole block of `checkpoint` signed by the private `key` (whose
// identifier it must name), ending with a line feed; empty when OpenSSL
// fails.
std::string signCheckpoint(const KeyHandle &key, const Checkpoint &checkpoint);

struct ReadCheckpoint {
    Checkpoint checkpoint;
    std::string signature;  // 64 bytes
    std::string signedText; // the signed lines as read, each ending with a line feed
    std::string error;      // why `text` holds no checkpoint, in Polish; empty when it does
};

// The checkpoint block in `text`, read as pasted.hpp reads pasted text,
// which may hold other text around it, and blanks or an e-mail's ">" at the
// starts and ends of lines; a text with two blocks is refused.
ReadCheckpoint readSignedCheckpoint(std::string_view text);

// Why `read` is not a checkpoint signed by the public `key`, in Polish;
// empty when it is. The signature is checked over the lines as read, so
// that "ostatnie-zgloszenie: 08" is not the signed "8".
std::string checkCheckpointSignature(const KeyHandle &key, const ReadCheckpoint &read);

// Why `reports` (a chain from its first report, in number order, whose
// links checkChain found right or were recomputed: a stored link alone proves
// nothing) do not have, up to the checkpoint's last report, the history
// `checkpoint` states, in Polish; empty when they do. For a checkpoint
// signed at the deadline, also an HTTPS report after its last one that was
// received by the deadline: every such report was stored before it.
std::string compareWithCheckpoint(const Checkpoint &checkpoint,
                                  std::span<const LinkedReport> reports);

// The reports after the checkpoint's last one with a time by its moment
// that compareWithCheckpoint does not count against it, in number order:
// for one signed at the deadline the SMS ones (imported after the stage
// with the time the phone received them; an HTTPS one is a finding), for
// one made afterwards any. The checkpoint does not cover them: only the
// organizers attest that they came in time.
std::vector<LinkedReport> attestedOnlyByOrganizers(const Checkpoint &checkpoint,
                                                   std::span<const LinkedReport> reports);

// The first half of compareWithCheckpoint: why `reports` do not hold the
// history `checkpoint` states up to its last report (fewer reports, or
// another link at its last number), in Polish; empty when they do. What a
// server that signed or adopted the checkpoint must find in its database
// before it numbers another report.
std::string compareHistory(const Checkpoint &checkpoint, std::span<const LinkedReport> reports);

} // namespace server
