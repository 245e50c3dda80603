#include "client/smsreport/smsreport.hpp"

#include "client/contest_settings.hpp"

#include <qrcodegen.hpp>

#include <cstdio>

namespace client
{

namespace
{

constexpr int quietZone = 4;

std::string_view halfBlock(bool upperDark, bool lowerDark)
{
    if (upperDark)
        return lowerDark ? " " : "▄";
    return lowerDark ? "▀" : "█";
}

} // namespace

std::string smsMessage(UnixSeconds time, const ChecksumHex &sum)
{
    char hexTime[24];
    std::snprintf(hexTime, sizeof hexTime, "%llx", static_cast<unsigned long long>(time));
    return "zglaszam " + std::string(hexTime) + " plik " + sum;
}

std::optional<QrMatrix> encodeQr(std::string_view contents)
{
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::vector<std::uint8_t> bytes(contents.begin(), contents.end());
    std::optional<QrCode> symbol;
    try {
        symbol = QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::LOW, 1, 40, -1,
                                        false);
    } catch (const qrcodegen::data_too_long &) {
        return std::nullopt;
    }
    QrMatrix matrix;
    int symbolSide = symbol->getSize();
    matrix.side = symbolSide + 2 * quietZone;
    matrix.darkness.assign(static_cast<std::size_t>(matrix.side) * matrix.side, 0);
    for (int row = 0; row < symbolSide; ++row)
        for (int column = 0; column < symbolSide; ++column)
            matrix.darkness[(row + quietZone) * matrix.side + column + quietZone] =
                symbol->getModule(column, row);
    return matrix;
}

std::string renderQrText(const QrMatrix &matrix)
{
    std::string text;
    // Most characters of the drawing take three bytes.
    text.reserve(static_cast<std::size_t>(matrix.side + 1) * (matrix.side + 1) / 2 * 3);
    int row = 0;
    for (; row + 1 < matrix.side; row += 2) {
        for (int column = 0; column < matrix.side; ++column)
            text += halfBlock(matrix.isDark(row, column), matrix.isDark(row + 1, column));
        text += '\n';
    }
    if (row < matrix.side) {
        // The last row of an odd matrix has only background below it, which
        // stands for dark.
        for (int column = 0; column < matrix.side; ++column)
            text += halfBlock(matrix.isDark(row, column), true);
        text += '\n';
    }
    return text;
}

std::string smsReportBlock(const std::string &message)
{
    std::string qrContents = "smsto:" + std::string(smsNumberInternational) + ":" + message;
    std::optional<QrMatrix> matrix = encodeQr(qrContents);
    if (!matrix)
        return "Nie udało się wytworzyć kodu QR. Wyślij smsa pod numer " +
               std::string(smsNumberNational) + " o tresci: " + message;
    return renderQrText(*matrix) + "\n" + qrContents;
}

std::string getQRCode(const ChecksumHex &sum)
{
    return smsReportBlock(smsMessage(currentUnixSeconds(), sum));
}

} // namespace client
