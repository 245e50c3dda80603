// The SMS report: a QR code that a phone scans to open a ready text message
// to the contest's report number, drawn in the terminal with half blocks.
#pragma once

#include "client/common/common.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client
{

// A QR symbol with a light quiet zone of 4 modules on every side.
struct QrMatrix {
    int side = 0;                       // 4 * version + 25, always odd
    std::vector<std::uint8_t> darkness; // row by row from the top, 1 for dark
    bool isDark(int row, int column) const { return darkness[row * side + column] != 0; }
};

// The SMS report block for `sum` at the current time: the QR code, an empty
// line and the "smsto:" line; or, when no QR code can be made, a sentence
// that says what to text to which number. Prints nothing itself.
std::string getQRCode(const ChecksumHex &sum);

// The SMS text: "zglaszam <time in lowercase hex> plik <checksum>".
std::string smsMessage(UnixSeconds time, const ChecksumHex &sum);

// The report block for the SMS text `message`, as getQRCode describes it.
std::string smsReportBlock(const std::string &message);

// Encodes `contents` as bytes at error-correction level L in the smallest
// version that holds them, with the standard's mask choice. Nothing when the
// contents fit no version.
std::optional<QrMatrix> encodeQr(std::string_view contents);

// Draws `matrix` two module rows to a line: light is the drawn part of a
// character, dark the background. (side + 1) / 2 lines of `side` characters,
// each ended by a line feed.
std::string renderQrText(const QrMatrix &matrix);

} // namespace client
