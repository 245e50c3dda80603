#include "client/smsreport/smsreport.hpp"

#include "client/contest_settings.hpp"

#include <qrencode.h>

#include <climits>
#include <cstdio>
#include <memory>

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
    if (contents.size() > static_cast<std::size_t>(INT_MAX))
        return std::nullopt;
    // Version 0 lets the encoder pick the smallest version that holds the
    // input. The input stays without segments when the contents are empty,
    // since libqrencode refuses an empty byte segment.
    std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_L),
                                                            QRinput_free);
    if (!input)
        return std::nullopt;
    if (!contents.empty() &&
        QRinput_append(input.get(), QR_MODE_8, static_cast<int>(contents.size()),
                       reinterpret_cast<const unsigned char *>(contents.data())) != 0)
        return std::nullopt;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> symbol(QRcode_encodeInput(input.get()),
                                                           QRcode_free);
    if (!symbol)
        return std::nullopt;
    QrMatrix matrix;
    int symbolSide = symbol->width;
    matrix.side = symbolSide + 2 * quietZone;
    matrix.darkness.assign(static_cast<std::size_t>(matrix.side) * matrix.side, 0);
    // Bit 0 of each of libqrencode's modules is its colour; the others say
    // which part of the symbol the module belongs to.
    for (int row = 0; row < symbolSide; ++row)
        for (int column = 0; column < symbolSide; ++column)
            matrix.darkness[(row + quietZone) * matrix.side + column + quietZone] =
                symbol->data[row * symbolSide + column] & 1;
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
