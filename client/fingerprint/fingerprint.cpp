#include "client/fingerprint/fingerprint.hpp"

// The plain SHA-256 functions are marked deprecated in favour of the EVP
// interface, whose provider set-up alone costs more than hashing the largest
// allowed file. They are still part of the library and do the same hashing.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace client
{

namespace
{

FileChecksum failure(std::string message)
{
    return {std::nullopt, std::move(message)};
}

std::string tooLargeBySize(std::int64_t size)
{
    char percent[32];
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

// A file's content, read into a buffer that is not cleared first.
struct Contents {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    int readError = 0; // the error number of a failed read, or 0
    std::string_view view() const { return {bytes.get(), size}; }
};

// Reads at most `limit` bytes of the open file `fd`.
Contents readUpTo(int fd, std::size_t limit)
{
    // Left uninitialized, as the read fills it: zeroing the whole buffer first
    // would cost about as much as hashing it.
    Contents contents{std::unique_ptr<char[]>(new char[limit])};
    while (contents.size < limit) {
        ssize_t got = read(fd, contents.bytes.get() + contents.size, limit - contents.size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            contents.readError = errno;
        if (got <= 0)
            break;
        contents.size += static_cast<std::size_t>(got);
    }
    return contents;
}

} // namespace

std::string systemErrorText(std::string_view operation, const std::string &path, int errorNumber)
{
    // The C locale's text is the untranslated one in every C library version
    // (strerrordesc_np would say the same, but only from glibc 2.32 on).
    static const locale_t untranslated = newlocale(LC_ALL_MASK, "C", locale_t{});
    const char *description = untranslated ? strerror_l(errorNumber, untranslated) : nullptr;
    std::string reason = description ? description : "error " + std::to_string(errorNumber);
    for (char &c : reason)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::string(operation) + " " + path + ": " + reason;
}

std::optional<ChecksumHex> sha256Hex(std::string_view contents)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX context;
    if (SHA256_Init(&context) != 1 ||
        SHA256_Update(&context, contents.data(), contents.size()) != 1 ||
        SHA256_Final(digest, &context) != 1)
        return std::nullopt;
    static constexpr char hexDigits[] = "0123456789abcdef";
    ChecksumHex checksum;
    for (unsigned char byte : digest) {
        checksum += hexDigits[byte >> 4];
        checksum += hexDigits[byte & 0x0F];
    }
    return checksum;
}

FileChecksum checksumFile(const std::string &fn)
{
    struct stat status;
    if (stat(fn.c_str(), &status) != 0)
        return failure("Błąd odczytu rozmiaru pliku: " + systemErrorText("stat", fn, errno));
    std::int64_t size = status.st_size;
    if (size > maxFileSize)
        return failure(tooLargeBySize(size));

    int fd = open(fn.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failure("Błąd odczytu pliku: " + systemErrorText("open", fn, errno));
    // One byte past the limit tells a file that is too large from one that fits.
    Contents contents = readUpTo(fd, maxFileSize + 1);
    close(fd);
    if (contents.readError != 0)
        return failure("Błąd odczytu pliku: " + systemErrorText("read", fn, contents.readError));
    if (static_cast<std::int64_t>(contents.size) > maxFileSize)
        return failure(tooLargeWhenRead());

    std::optional<ChecksumHex> checksum = sha256Hex(contents.view());
    if (!checksum)
        return failure("Nie udało się obliczyć sumy kontrolnej pliku");
    return {checksum, {}};
}

} // namespace client
