/*
 * Computes the SHA-256 checksum of a file and takes the user through reporting it. checksumFile
 * checks the size with stat, reads the whole file into memory and hashes it; a failure at any
 * stage comes back as a result with no checksum and a message ready to print. handleFile prints
 * that message and stops, or prints the checksum and the SMS block and sends the checksum only
 * after a yes.
 */
#include "fingerprint.hpp"

#include "onlinereport.hpp"
#include "prompt.hpp"
#include "smsreport.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr char sendQuestion[] = "Czy wysłać przez Internet? [t/N] > ";

FileChecksum failure(std::string message)
{
    return {std::nullopt, std::move(message)};
}

std::string tooLargeBySize(std::int64_t size)
{
    char percent[32];
    // A size of twice the limit gives "200.00"; one barely over it can round to "100.00".
    std::snprintf(percent, sizeof percent, "%.2f",
                  static_cast<double>(size) / static_cast<double>(maxFileSize) * 100.0);
    return "Przekroczono dozwolony rozmiar pliku: " + std::to_string(size) + "/" +
           std::to_string(maxFileSize) + " bajtów (" + percent + "%)";
}

// The file's status said it fits, but reading it gave more: a device, a pipe
// or a file that grew meanwhile.
std::string tooLargeWhenRead()
{
    return "Przekroczono dozwolony rozmiar pliku: ponad " + std::to_string(maxFileSize) + " bajtów";
}

// Reads at most `limit` bytes of the open file `fd` into `contents`. Returns 0,
// or the error number of a failed read.
int readUpTo(int fd, std::size_t limit, std::string &contents)
{
    // The buffer takes its full size first because read writes straight into it; the final resize
    // cuts it to the bytes that arrived.
    contents.resize(limit);
    std::size_t filled = 0;
    while (filled < limit) {
        // One read may bring fewer bytes than asked for, so only a result of 0 counts as the end
        // of the file.
        ssize_t got = read(fd, contents.data() + filled, limit - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return errno;
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    return 0;
}

} // namespace

std::string systemErrorText(std::string_view operation, const std::string &path, int errorNumber)
{
    // Null for a number the C library doesn't know, hence the numeric fallback.
    const char *description = strerrordesc_np(errorNumber);
    std::string reason = description ? description : "error " + std::to_string(errorNumber);
    for (char &c : reason)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(operation) + " " + path + ": " + reason;
}

std::optional<ChecksumHex> sha256Hex(std::string_view contents)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(contents.data(), contents.size(), digest, &digestLength, EVP_sha256(),
                   nullptr) != 1)
        return std::nullopt;
    static constexpr char hexDigits[] = "0123456789abcdef";
    ChecksumHex checksum;
    for (unsigned int i = 0; i < digestLength; ++i) {
        // High half first, so byte 0x3f becomes "3f" and the 32-byte digest 64 characters.
        checksum += hexDigits[digest[i] >> 4];
        checksum += hexDigits[digest[i] & 0x0F];
    }
    return checksum;
}

FileChecksum checksumFile(const std::string &fn)
{
    struct stat status;
    if (stat(fn.c_str(), &status) != 0)
        return failure("Błąd odczytu rozmiaru pliku: " + systemErrorText("stat", fn, errno));
    std::int64_t size = status.st_size;
    // Refuses a large file before opening it; a size equal to the limit passes.
    if (size > maxFileSize)
        return failure(tooLargeBySize(size));

    // O_NOCTTY keeps a terminal device given as the path from becoming the controlling terminal.
    int fd = open(fn.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failure("Błąd odczytu pliku: " + systemErrorText("open", fn, errno));
    std::string contents;
    // One byte past the limit tells a file that is too large from one that fits.
    int readError = readUpTo(fd, maxFileSize + 1, contents);
    // The read's error number is already saved in readError, so close can't overwrite it.
    close(fd);
    if (readError != 0)
        return failure("Błąd odczytu pliku: " + systemErrorText("read", fn, readError));
    if (static_cast<std::int64_t>(contents.size()) > maxFileSize)
        return failure(tooLargeWhenRead());

    std::optional<ChecksumHex> checksum = sha256Hex(contents);
    if (!checksum)
        return failure("Nie udało się obliczyć sumy kontrolnej pliku");
    return {checksum, {}};
}

void handleFile(const std::string &fn)
{
    // Printed before the file is read, so the path shows while a slow read is still running.
    printText(fn + ": ");
    FileChecksum result = checksumFile(fn);
    if (!result.checksum) {
        printText(result.failure + "\n");
        return;
    }
    printText(*result.checksum + "\n");
    printText(getQRCode(*result.checksum) + "\n");
    // End of input or a read error counts as no, so nothing is sent without a typed answer.
    if (askQuestion(sendQuestion))
        sendChecksumOverInternet(*result.checksum);
}
