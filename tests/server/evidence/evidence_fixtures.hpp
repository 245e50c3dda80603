// What the evidence tests share: the fixtures that make-fixtures.sh made
// with the openssl and coreutils command lines, and the two reports they
// are about.
#pragma once

#include "server/evidence/keys.hpp"
#include "server/evidence/receipt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string fixturePath(const std::string &name)
{
    return std::string(ZGLOS_EVIDENCE_FIXTURES) + "/" + name;
}

inline std::string fixtureText(const std::string &name)
{
    std::ifstream file(fixturePath(name), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    EXPECT_TRUE(file) << "no fixture " << name;
    return bytes.str();
}

// The chain's links over the two reports below, one a line, as sha256sum
// computed them: the first link, then one after each report.
inline std::vector<std::string> fixtureLinks()
{
    std::vector<std::string> links;
    std::istringstream lines(fixtureText("links.txt"));
    for (std::string line; std::getline(lines, line);)
        links.push_back(line);
    return links;
}

inline server::KeyHandle fixturePrivateKey()
{
    server::LoadedKey loaded = server::loadPrivateKey(fixturePath("test-key.pem"));
    EXPECT_EQ(loaded.error, "");
    return std::move(loaded.key);
}

inline server::KeyHandle fixturePublicKey()
{
    server::LoadedKey loaded = server::loadPublicKey(fixturePath("test-key.pub.pem"));
    EXPECT_EQ(loaded.error, "");
    return std::move(loaded.key);
}

// The identifier of the fixtures' key, as the script computed it.
inline constexpr char fixtureKeyIdentifier[] =
    "aa0c849a0c27af9a4782850c6702b37b27076ed843f39df067a7379d81d2dd94";

// Report 1234 over HTTPS at 2022-03-27T21:59:58.012345Z.
inline server::ReceiptFacts fixtureReport1()
{
    return {1234, 1648418398012345, "https",
            "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"};
}

// Report 1236 by SMS at 2022-03-27T21:59:59.999999Z.
inline server::ReceiptFacts fixtureReport2()
{
    return {1236, 1648418399999999, "sms",
            "60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"};
}
