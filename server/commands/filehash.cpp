/*
 * Finds the files under the given paths and hashes them with SHA-256 in parallel. findFiles
 * expands folders through walkFolder and gives a sorted list without repeats. hashFiles takes such
 * a list; its threads draw indexes from one atomic counter and put each result in the slot of the
 * same index, so the order is kept without a lock. A bad path does not stop the rest: problems of
 * the walk are collected beside the files, and a file that can't be read gets an error in its own
 * digest.
 */
#include "server/commands/filehash.hpp"

#include "server/base/file.hpp"
#include "server/base/oserror.hpp"
#include "server/base/text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace server
{

namespace
{

namespace fs = std::filesystem;

// Deeper than any contest's folders; bounds the walk whatever the disk holds.
constexpr int maxFolderDepth = 64;
// Holds any file zglos accepts in one read; larger files take several.
constexpr std::size_t readBufferSize = 256 * 1024;

void walkFolder(const fs::path &folder, int depth, FoundFiles &found)
{
    // The starting folder has depth 0, so folders at depth 64 are still listed and one at 65 is
    // reported instead.
    if (depth > maxFolderDepth) {
        found.problems.push_back({folder.string(), "za głęboko zagnieżdżony katalog"});
        return;
    }
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) {
        found.problems.push_back({folder.string(), "nie można odczytać katalogu: " +
                                                       describeSystemError(error.value())});
        return;
    }
    std::vector<fs::path> children;
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        children.push_back(entries->path());
    }
    // A failed increment leaves the iterator at its end, so the loop may stop through its
    // condition as well as through the break, and the error has to be checked after it. The names
    // gathered until then are still walked.
    if (error)
        found.problems.push_back({folder.string(), "nie można odczytać katalogu: " +
                                                       describeSystemError(error.value())});
    for (const fs::path &child : children) {
        // symlink_status looks at the link itself, status at its target, so a link to a folder is
        // never entered. An entry whose type can't be told falls to the last branch, and reading
        // it gives the reason.
        fs::file_status own = fs::symlink_status(child, error);
        if (fs::is_directory(own))
            walkFolder(child, depth + 1, found);
        else if (fs::is_symlink(own) && fs::is_directory(fs::status(child, error)))
            found.problems.push_back(
                {child.string(), "dowiązanie symboliczne do katalogu, nieprzeglądane"});
        else
            found.files.push_back(child.string());
    }
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};

// Why a file of `mode` is not hashed.
std::string notRegularReason(mode_t mode)
{
    if (S_ISDIR(mode))
        return "to katalog";
    return "to " + describeFileType(mode & S_IFMT) + ", nie zwykły plik";
}

// Reads the whole file at `path` into the digest, `buffer` reused between files.
FileDigest hashOneFile(const std::string &path, const EVP_MD *sha256, EVP_MD_CTX *context,
                       std::vector<unsigned char> &buffer)
{
    FileDigest digest;
    // Told by its status before it is opened, as readWholeFile does: an
    // open alone may act on a device.
    struct stat status {
    };
    // When stat fails, the open below is tried anyway and its errno gives the reason.
    if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        return {{}, 0, notRegularReason(status.st_mode)};
    // O_NONBLOCK keeps the open from waiting for a writer if the path has become a FIFO since the
    // stat; O_NOCTTY keeps a terminal from becoming the controlling one.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0)
        return {{}, 0, describeSystemError(errno)};
    // Checked again on the descriptor, because the path may by now name something else than when
    // stat looked.
    if (fstat(descriptor, &status) == 0 && !S_ISREG(status.st_mode)) {
        close(descriptor);
        return {{}, 0, notRegularReason(status.st_mode)};
    }
    // Starts a fresh digest, which lets one context serve all the files a thread takes.
    EVP_DigestInit_ex(context, sha256, nullptr);
    for (;;) {
        ssize_t got = read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            digest.error = "błąd odczytu: " + describeSystemError(errno);
            break;
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context, buffer.data(), std::size_t(got));
        digest.size += std::uint64_t(got);
    }
    close(descriptor);
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finished after a read error too, but the value is then dropped: `sha256` stays empty and
    // `size` keeps the bytes read before the error.
    EVP_DigestFinal_ex(context, bytes, &length);
    if (!digest.error.empty())
        return digest;
    digest.sha256 = hexDigits({reinterpret_cast<const char *>(bytes), length});
    return digest;
}

} // namespace

FoundFiles findFiles(std::span<const std::string> paths)
{
    FoundFiles found;
    for (const std::string &path : paths) {
        std::error_code error;
        // What is not a folder is taken as a file; reading it tells what is wrong.
        if (fs::is_directory(fs::status(path, error)))
            walkFolder(path, 0, found);
        else
            found.files.push_back(path);
    }
    // unique removes only equal neighbours, so the sort must come first. Given the folder `a` and
    // the file `a/b` in it, the list holds `a/b` twice before this and once after.
    std::sort(found.files.begin(), found.files.end());
    found.files.erase(std::unique(found.files.begin(), found.files.end()), found.files.end());
    return found;
}

std::vector<FileDigest> hashFiles(std::span<const std::string> files, unsigned threads)
{
    std::vector<FileDigest> digests(files.size());
    std::atomic<std::size_t> next{0};
    const EVP_MD *sha256 = EVP_sha256();
    auto work = [&] {
        std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
        std::vector<unsigned char> buffer(readBufferSize);
        // Each index is handed out once: with three files the threads draw 0, 1 and 2, and one
        // that draws 3 or more stops.
        for (std::size_t i = next++; i < files.size(); i = next++) {
            digests[i] = context ? hashOneFile(files[i], sha256, context.get(), buffer)
                                 : FileDigest{{}, 0, "brak pamięci"};
        }
    };
    std::vector<std::thread> workers;
    // The calling thread works too, so 4 starts three extra threads, and 0 or 1 starts none.
    for (unsigned i = 1; i < std::max(threads, 1u); ++i)
        workers.emplace_back(work);
    work();
    // The workers use locals of this function by reference, so they must all end before it
    // returns.
    for (std::thread &worker : workers)
        worker.join();
    return digests;
}

} // namespace server
