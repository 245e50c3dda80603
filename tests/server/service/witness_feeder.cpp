// Serve's side of witnessing without serve: signs the checkpoints of a log
// kept in memory and hands each, in order, to Witnesses, as serve's log
// hands over each checkpoint it signs; then waits, at most WAIT-MS, for
// the cosignatures of the last, and writes what it got
// (tests/e2e/test_witnesses_asked.py runs it against real witnesses):
//   cosignature SIZE SIGNATURE-LINE
//   witness NAME SIZE COSIGNED-AT ALARM(0/1) ERROR
// Leaf i is "zgłoszenie i\n", or "podmienione i\n" from FORK-AT on.
//
// Usage: witness_feeder KEY-FILE ORIGIN WITNESSES CA-FILE LEAVES FORK-AT SIZES WAIT-MS
// (WITNESSES as serve --witness takes them; CA-FILE "-" for the system's;
// FORK-AT -1 for none; SIZES comma-separated).

#include "server/service/witnesses.hpp"
#include "server/tlog/treehead.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>

using namespace server;

int main(int argc, char **argv)
{
    if (argc != 9) {
        std::fputs("Usage: witness_feeder KEY-FILE ORIGIN WITNESSES CA-FILE LEAVES FORK-AT SIZES "
                   "WAIT-MS\n",
                   stderr);
        return 2;
    }
    LoadedKey key = loadPrivateKey(argv[1]);
    std::string origin = argv[2];
    ParsedWitnessList witnesses = parseWitnessList(argv[3]);
    WitnessTrust trust = witnessTrust(std::string(argv[4]) == "-" ? "" : argv[4]);
    if (!key.key || !witnesses.error.empty() || !trust.context) {
        std::fprintf(stderr, "%s%s%s\n", key.error.c_str(), witnesses.error.c_str(),
                     trust.error.c_str());
        return 1;
    }
    long leaves = std::atol(argv[5]), forkAt = std::atol(argv[6]);
    MemoryTree tree;
    for (long i = 0; i < leaves; ++i)
        tree.append((forkAt >= 0 && i >= forkAt ? "podmienione " : "zgłoszenie ") +
                    std::to_string(i) + "\n");

    // The tree is whole before the witnesses' thread reads it.
    Witnesses asked(
        witnesses.witnesses, *trust.context,
        [&tree](std::uint64_t oldSize, std::uint64_t newSize) {
            return consistencyProof(tree, oldSize, newSize);
        },
        [](const Cosignature &) {}, WitnessTiming{},
        [] { return static_cast<std::int64_t>(std::time(nullptr)); });
    std::uint64_t last = 0;
    for (std::string_view sizes = argv[7]; !sizes.empty();) {
        std::string item(sizes.substr(0, sizes.find(',')));
        sizes.remove_prefix(std::min(sizes.size(), item.size() + 1));
        last = std::stoull(item);
        asked.checkpointSigned(
            last,
            signNote(treeHeadText({origin, last, *treeRoot(tree, last), {}}), key.key, origin));
    }
    std::promise<std::vector<Cosignature>> cosigned;
    asked.whenCosigned(last, std::chrono::milliseconds(std::atol(argv[8])),
                       [&](std::vector<Cosignature> got) { cosigned.set_value(std::move(got)); });
    for (const Cosignature &cosignature : cosigned.get_future().get())
        std::printf("cosignature %llu %s", static_cast<unsigned long long>(cosignature.size),
                    cosignature.line.c_str());
    for (const WitnessFigures &witness : asked.status())
        std::printf("witness %s %llu %lld %d %s\n", witness.name.c_str(),
                    static_cast<unsigned long long>(witness.cosignedSize),
                    static_cast<long long>(witness.cosignedAt), witness.alarm.empty() ? 0 : 1,
                    witness.error.c_str());
    return 0;
}
