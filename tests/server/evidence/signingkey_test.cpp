#include "server/evidence/signingkey.hpp"

#include "evidence_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace server
{
namespace
{

// The signing key signs what OpenSSL signs, byte for byte: the receipt the
// openssl command line signed with the fixtures' key, and texts of every
// length up to a long one signed through OpenSSL's EVP interface by a new
// key; the public half verifies each. Moved, it still signs the same.
TEST(SigningKey, SignsWhatOpenSslSignsByteForByte)
{
    SigningKeyMade fixture = makeSigningKey(fixturePrivateKey());
    ASSERT_TRUE(fixture.key) << fixture.error;
    EXPECT_EQ(fixture.key->sign(fixtureText("receipt1.txt")), fixtureText("receipt1.sig"));

    LoadedKey fresh = generateKey();
    ASSERT_TRUE(fresh.key) << fresh.error;
    SigningKeyMade made = makeSigningKey(fresh.key);
    ASSERT_TRUE(made.key) << made.error;
    SigningKey key = std::move(*made.key);
    for (std::string text : {std::string(), std::string("a"), fixtureText("receipt1.txt"),
                             std::string(100'000, '\xff')}) {
        std::string signature = key.sign(text);
        EXPECT_EQ(signature, signText(fresh.key, text)) << text.size() << " bytes";
        EXPECT_TRUE(verifyText(fresh.key, text, signature)) << text.size() << " bytes";
    }
}

TEST(SigningKey, RefusesAPublicKeyAlone)
{
    SigningKeyMade made = makeSigningKey(fixturePublicKey());
    EXPECT_FALSE(made.key);
    EXPECT_EQ(made.error, "klucz nie jest prywatnym kluczem Ed25519");
    EXPECT_FALSE(makeSigningKey(KeyHandle()).key);
}

} // namespace
} // namespace server
