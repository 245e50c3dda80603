// The SMS report block: the message, the QR symbol's settings, the half-block
// drawing and the fallback sentence.

#include "client/contest_settings.hpp"
#include "client/smsreport/smsreport.hpp"
#include "tests/client/fake_clock.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using namespace client;

namespace
{

const ChecksumHex emptyChecksum =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A matrix drawn as rows of '#' (dark) and '.' (light).
QrMatrix matrixOf(const std::vector<std::string> &rows)
{
    QrMatrix matrix;
    matrix.side = static_cast<int>(rows.size());
    for (const std::string &row : rows)
        for (char module : row)
            matrix.darkness.push_back(module == '#');
    return matrix;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// Characters, not bytes: every character the drawing uses is one code point.
std::size_t characterCount(const std::string &line)
{
    std::size_t count = 0;
    for (unsigned char byte : line)
        count += (byte & 0xC0) != 0x80;
    return count;
}

TEST(RenderQrText, DrawsTwoRowsPerLineAndTheOddRowAlone)
{
    struct Case {
        std::vector<std::string> rows;
        std::string text;
    } cases[] = {
        {{"."}, "▀\n"},
        {{"#"}, " \n"},
        {{".#.", "##.", "#.."}, "▀ █\n ▀▀\n"},
        {{".#.#.", ".##..", "..##.", ".#.#.", "#.#.#"}, "█ ▀▄█\n█▀▄ █\n ▀ ▀ \n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(renderQrText(matrixOf(c.rows)), c.text);
}

TEST(EncodeQr, ChoosesTheSmallestVersionAtLevelLow)
{
    // Version 1 at level L holds 17 bytes, at any higher level fewer.
    struct Case {
        std::size_t bytes;
        int side;
    } cases[] = {{1, 29}, {17, 29}, {18, 33}, {2953, 185}};
    for (const Case &c : cases) {
        std::optional<QrMatrix> matrix = encodeQr(std::string(c.bytes, 'x'));
        ASSERT_TRUE(matrix) << c.bytes;
        EXPECT_EQ(matrix->side, c.side) << c.bytes;
        EXPECT_EQ(matrix->darkness.size(), std::size_t(c.side * c.side));
        // The level sits in the format bits beside the top left finder
        // pattern: both of these modules are dark for level L only, so a
        // level raised because the data would still fit shows here.
        EXPECT_TRUE(matrix->isDark(4 + 8, 4 + 0) && matrix->isDark(4 + 8, 4 + 1)) << c.bytes;
    }
    EXPECT_FALSE(encodeQr(std::string(2954, 'x')));
}

TEST(EncodeQr, EncodesEmptyContentsInVersionOne)
{
    // Empty contents fit every version; the encoder takes no empty segment.
    std::optional<QrMatrix> matrix = encodeQr("");
    ASSERT_TRUE(matrix);
    EXPECT_EQ(matrix->side, 29);
    EXPECT_TRUE(matrix->isDark(4 + 8, 4 + 0) && matrix->isDark(4 + 8, 4 + 1));
}

TEST(SmsMessage, WritesTheTimeInLowercaseHex)
{
    EXPECT_EQ(smsMessage(1648425600, emptyChecksum),
              "zglaszam 6240fa80 plik "
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(smsMessage(255, "x"), "zglaszam ff plik x");
}

TEST(GetQRCode, BlockIsTheCodeAnEmptyLineAndTheSmsUri)
{
    fakeNow = 1648425600;
    std::vector<std::string> lines = linesOf(getQRCode(emptyChecksum));
    ASSERT_GE(lines.size(), 17u);
    std::string qrContents =
        std::string("smsto:") + smsNumberInternational + ":zglaszam 6240fa80 plik " + emptyChecksum;
    EXPECT_EQ(lines.back(), qrContents);
    EXPECT_EQ(lines[lines.size() - 2], "");

    std::vector<std::string> code(lines.begin(), lines.end() - 2);
    std::size_t side = characterCount(code[0]);
    EXPECT_EQ(side % 4, 1u); // 4 * version + 25
    EXPECT_EQ(code.size(), (side + 1) / 2);
    for (const std::string &line : code)
        EXPECT_EQ(characterCount(line), side);
    std::string lightRows;
    for (std::size_t i = 0; i < side; ++i)
        lightRows += "█";
    EXPECT_EQ(code[0], lightRows);
    EXPECT_EQ(code[1], lightRows);
    EXPECT_EQ(code[code.size() - 2], lightRows);
    std::string lastRow;
    for (std::size_t i = 0; i < side; ++i)
        lastRow += "▀";
    EXPECT_EQ(code.back(), lastRow);
}

TEST(SmsReportBlock, FallsBackToTheSentenceWhenNoCodeFits)
{
    std::string message = "zglaszam 6240fa80 plik " + std::string(3000, 'f');
    EXPECT_EQ(smsReportBlock(message),
              std::string("Nie udało się wytworzyć kodu QR. Wyślij smsa pod numer ") +
                  smsNumberNational + " o tresci: " + message);
}

} // namespace
