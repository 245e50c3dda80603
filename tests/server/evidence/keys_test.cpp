// The receipt key: made, written only as a new private file, read back, and
// refused when it is anything but an unencrypted Ed25519 key.

#include "evidence_fixtures.hpp"
#include "temp_folder.hpp"

#include "server/evidence/keys.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace server;

namespace
{

TEST(ReceiptKey, WrittenAsPrivateFileAndReadBackSignsWhatItsPublicHalfVerifies)
{
    TempFolder folder("evidence-keys");
    std::string path = (folder.path() / "klucz.pem").string();
    LoadedKey made = generateKey();
    ASSERT_TRUE(made.key) << made.error;
    ASSERT_EQ(writePrivateKey(made.key, path), "");

    struct stat status {
    };
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    LoadedKey loaded = loadPrivateKey(path);
    ASSERT_TRUE(loaded.key) << loaded.error;
    EXPECT_EQ(keyIdentifier(loaded.key), keyIdentifier(made.key));

    std::string publicPath = (folder.path() / "publiczny.pem").string();
    // The stream is a temporary that closes at the end of the statement, so the whole PEM is
    // written out before loadPublicKey opens the file.
    std::ofstream(publicPath) << publicKeyPem(loaded.key);
    LoadedKey publicKey = loadPublicKey(publicPath);
    ASSERT_TRUE(publicKey.key) << publicKey.error;
    EXPECT_EQ(keyIdentifier(publicKey.key), keyIdentifier(made.key));

    // A signature is 64 raw bytes, the fixed size for Ed25519, not hex or base64 text. One more
    // character in the text, or another key, must make verification fail.
    std::string signature = signText(loaded.key, "tekst");
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verifyText(publicKey.key, "tekst", signature));
    EXPECT_FALSE(verifyText(publicKey.key, "tekst.", signature));
    EXPECT_FALSE(verifyText(generateKey().key, "tekst", signature));
}

TEST(ReceiptKey, NeverOverwritesAFileOrFollowsALink)
{
    TempFolder folder("evidence-keys");
    std::string existing = (folder.path() / "klucz.pem").string();
    std::ofstream(existing) << "poprzedni klucz";
    std::string error = writePrivateKey(generateKey().key, existing);
    EXPECT_NE(error.find("już istnieje"), std::string::npos) << error;
    // The error alone would not prove that the file was spared, so its contents are read back too.
    std::ifstream file(existing);
    std::string kept;
    std::getline(file, kept);
    EXPECT_EQ(kept, "poprzedni klucz");

    // A link to where a key would be made elsewhere: nothing is made there.
    std::filesystem::path target = folder.path() / "gdzie-indziej.pem";
    std::filesystem::path link = folder.path() / "link.pem";
    // The link dangles, so a check that follows it would find no file there, and the write would
    // then create the target. Refusing means treating the link itself as something that already
    // exists.
    std::filesystem::create_symlink(target, link);
    EXPECT_NE(writePrivateKey(generateKey().key, link.string()), "");
    EXPECT_FALSE(std::filesystem::exists(target));

    EXPECT_NE(writePrivateKey(generateKey().key, (folder.path() / "brak" / "k.pem").string()), "");
}

TEST(ReceiptKey, RefusesWhatIsNotAnUnencryptedEd25519Key)
{
    TempFolder folder("evidence-keys");
    std::string garbage = (folder.path() / "smieci.pem").string();
    std::ofstream(garbage) << "to nie klucz\n";
    // Mode 0600 matches what writePrivateKey gives a key, which leaves the contents as the thing
    // to refuse.
    ASSERT_EQ(chmod(garbage.c_str(), 0600), 0);
    // The privateKey flag picks the loader, so the same garbage goes through both, and each half
    // of the test key is offered to the loader meant for the other half.
    struct Case {
        std::string path;
        bool privateKey;
        std::string reason;
    } cases[] = {
        {fixturePath("brak.pem"), true, "plik nie istnieje"},
        {fixturePath("ec-key.pem"), true,
         "to klucz EC, a potwierdzenia podpisuje się kluczem "
         "Ed25519"},
        {fixturePath("encrypted-key.pem"), true, "zaszyfrowany hasłem"},
        {fixturePath("test-key.pub.pem"), true, "to nie jest klucz prywatny w PEM"},
        {garbage, true, "to nie jest klucz prywatny w PEM"},
        {folder.path().string(), true, "katalog"},
        {fixturePath("test-key.pem"), false, "to nie jest klucz publiczny w PEM"},
        {garbage, false, "to nie jest klucz publiczny w PEM"},
    };
    for (const Case &c : cases) {
        LoadedKey loaded = c.privateKey ? loadPrivateKey(c.path) : loadPublicKey(c.path);
        EXPECT_FALSE(loaded.key) << c.path;
        // The message must hold both the path that was tried and, checked below, the reason.
        EXPECT_NE(loaded.error.find("nie można wczytać klucza z " + c.path + ": "),
                  std::string::npos)
            << loaded.error;
        EXPECT_NE(loaded.error.find(c.reason), std::string::npos) << loaded.error;
    }
}

TEST(ReceiptKey, IdentifierIsSha256OfTheRawPublicKeyAndFingerprintItsStart)
{
    // The identifier make-fixtures.sh computed with openssl and sha256sum.
    EXPECT_EQ(keyIdentifier(fixturePublicKey()), fixtureKeyIdentifier);
    // A private key carries its public half, so both files give one identifier.
    EXPECT_EQ(keyIdentifier(fixturePrivateKey()), fixtureKeyIdentifier);
    // The fingerprint is the identifier's first 16 hex digits in groups of four.
    EXPECT_EQ(keyFingerprint(fixtureKeyIdentifier), "aa0c 849a 0c27 af9a");
    EXPECT_EQ(publicKeyPem(fixturePrivateKey()), fixtureText("test-key.pub.pem"));
}

} // namespace
