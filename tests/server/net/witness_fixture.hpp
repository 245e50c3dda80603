// What the tests of the log's side of witnessing share: a log of our own
// (an Ed25519 key and a tree in memory) signing checkpoints, and our real
// witness (WitnessHandler with its SQLite record) on a loopback listener,
// over TLS with a certificate from a test CA that the openssl command line
// makes, or over plain HTTP.
#pragma once

#include "server/net/listener.hpp"
#include "server/net/tls.hpp"
#include "server/net/witnessclient.hpp"
#include "server/net/witnesshandler.hpp"
#include "server/store/witnessstate.hpp"
#include "server/tlog/treehead.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace witness_fixture
{

using namespace server;

inline constexpr std::string_view origin = "zgloszenia.example.org/etap-2";

// A log of `leaves` entries "wpis I", those from `forkAt` on "inny I"
// instead: a fork of the log from there when it has the same key.
struct TestLog {
    KeyHandle key;
    MemoryTree tree;
    std::string name{origin};

    explicit TestLog(int leaves, KeyHandle signer = std::move(generateKey().key), int forkAt = -1)
        : key(std::move(signer))
    {
        for (int i = 0; i < leaves; ++i)
            tree.append((forkAt >= 0 && i >= forkAt ? "inny " : "wpis ") + std::to_string(i));
    }
    // Another handle on the same key, for a log's fork.
    KeyHandle sameKey() const
    {
        EVP_PKEY_up_ref(key.get());
        return KeyHandle(key.get());
    }
    NoteVerifier verifier() const { return *noteVerifierOf(key, name, ed25519NoteType); }
    std::string text(std::uint64_t size)
    {
        return treeHeadText({name, size, *treeRoot(tree, size), {}});
    }
    std::string checkpoint(std::uint64_t size) { return signNote(text(size), key, name); }
    std::vector<TreeHash> proof(std::uint64_t oldSize, std::uint64_t size)
    {
        return *consistencyProof(tree, oldSize, size);
    }
};

// Writes a test CA and a certificate from it for 127.0.0.1 into `folder`:
// ca.pem, server.pem, server.key. Fails the test when openssl does.
inline void makeCertificates(const std::filesystem::path &folder)
{
    std::string dir = folder.string();
    std::ofstream(folder / "san.cnf") << "subjectAltName=IP:127.0.0.1\n";
    std::string commands =
        "cd '" + dir + "' && " +
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout ca.key -out ca.pem -subj /CN=zglos-test-ca -days 2 2>/dev/null && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile san.cnf 2>/dev/null && chmod 600 server.key";
    ASSERT_EQ(std::system(commands.c_str()), 0) << commands;
}

// Our witness on a loopback port, trusting `logs`; `tls` from makeCertificates
// in `folder`, or plain HTTP when null.
class LoopbackWitness
{
public:
    LoopbackWitness(const std::filesystem::path &folder, std::string name,
                    std::vector<NoteVerifier> logs, bool tls, unsigned short port = 0,
                    KeyHandle key = std::move(generateKey().key))
        : name_(std::move(name))
    {
        verifier_ = *noteVerifierOf(key, name_, cosignatureNoteType);
        WitnessState::Opened opened = WitnessState::open((folder / (name_ + ".db")).string());
        state_ = std::move(opened.state);
        if (!state_)
            throw std::runtime_error(opened.error);
        if (tls) {
            LoadedTls loaded =
                loadTls((folder / "server.pem").string(), (folder / "server.key").string());
            if (!loaded.context)
                throw std::runtime_error(loaded.error);
            tls_.emplace(std::move(loaded.context));
        }
        handler_ = std::make_unique<WitnessHandler>(WitnessIdentity{name_, std::move(key)},
                                                    std::move(logs), *state_,
                                                    [this] { return now.load(); });
        listener_ =
            std::make_unique<Listener>(witnessListenerSettings(tls_ ? &*tls_ : nullptr), *handler_);
        std::string error = listener_->open({boost::asio::ip::make_address("127.0.0.1"), port});
        if (!error.empty())
            throw std::runtime_error(error);
        listener_->start();
    }
    ~LoopbackWitness()
    {
        listener_->stop();
        listener_->join();
    }

    unsigned short port() const { return listener_->localEndpoint().port(); }
    const NoteVerifier &verifier() const { return verifier_; }
    // "URL=KEY" as --witness takes it.
    std::string option(std::string_view prefix = "") const
    {
        return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
               std::string(prefix) + "=" + formatVerifierKey(verifier_);
    }
    WitnessAddress address() const { return *parseWitnessAddress(option()).address; }
    WitnessState &state() { return *state_; }

    std::atomic<std::int64_t> now{1'800'000'000};

private:
    std::string name_;
    NoteVerifier verifier_;
    std::unique_ptr<WitnessState> state_;
    std::optional<CurrentTls> tls_;
    std::unique_ptr<WitnessHandler> handler_;
    std::unique_ptr<Listener> listener_;
};

} // namespace witness_fixture
