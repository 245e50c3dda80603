// libFuzzer target for renderQrText over random matrices: the first byte is
// the side (any, odd or even, up to 255), the following bytes the modules,
// one bit each, row by row, repeated as often as the matrix needs them. The text is read
// back character by character and must give the matrix again: per line two
// module rows, light drawn and dark left as background, and below the last
// row of an odd matrix nothing but background.

#include "client/smsreport/smsreport.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

using namespace client;

namespace
{

struct Cell {
    bool upperDark;
    bool lowerDark;
};

// Reads one character of the rendering at `text` into `cell` and moves past
// it; false when `text` begins with none of the four characters.
bool readCell(std::string_view &text, Cell &cell)
{
    constexpr std::pair<std::string_view, Cell> glyphs[] = {
        {" ", {true, true}},
        {"▄", {true, false}}, // the lower half drawn light
        {"▀", {false, true}},
        {"█", {false, false}},
    };
    for (const auto &[glyph, meaning] : glyphs) {
        if (text.starts_with(glyph)) {
            text.remove_prefix(glyph.size());
            cell = meaning;
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    QrMatrix matrix;
    matrix.side = data[0];
    std::size_t modules = static_cast<std::size_t>(matrix.side) * matrix.side;
    std::size_t bits = (size - 1) * 8;
    matrix.darkness.resize(modules);
    for (std::size_t i = 0; bits > 0 && i < modules; ++i) {
        std::size_t bit = i % bits;
        matrix.darkness[i] = (data[1 + bit / 8] >> (bit % 8)) & 1;
    }

    std::string text = renderQrText(matrix);

    std::string_view rest = text;
    int side = matrix.side;
    for (int row = 0; row < side; row += 2) {
        for (int column = 0; column < side; ++column) {
            Cell cell{};
            FUZZ_CHECK(readCell(rest, cell));
            FUZZ_CHECK(cell.upperDark == matrix.isDark(row, column));
            FUZZ_CHECK(cell.lowerDark == (row + 1 < side ? matrix.isDark(row + 1, column) : true));
        }
        FUZZ_CHECK(rest.starts_with('\n'));
        rest.remove_prefix(1);
    }
    FUZZ_CHECK(rest.empty());
    return 0;
}
