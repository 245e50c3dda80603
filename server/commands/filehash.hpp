// The solution files handed in for verify: found by walking the paths the
// organizer gives, then hashed with SHA-256 on every core, each thread
// reading and hashing whole files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace server
{

struct FoundFiles {
    std::vector<std::string> files; // sorted, each once
    struct Problem {
        std::string path;
        std::string reason; // Polish
    };
    std::vector<Problem> problems; // paths that are missing, unreadable folders, ...
};

// The files named by `paths` and those in the folders among them, walked
// recursively. Symbolic links to files are taken; links to folders are not
// walked (so no walk loops) but listed as problems, as are special files.
FoundFiles findFiles(std::span<const std::string> paths);

struct FileDigest {
    std::string sha256;     // 64 lowercase hexadecimal digits; empty on failure
    std::uint64_t size = 0; // bytes read
    std::string error;      // a Polish reason when the file could not be read
};

// Hashes every file of `files` on `threads` threads (at least one) and gives
// one digest a file, in the same order.
std::vector<FileDigest> hashFiles(std::span<const std::string> files, unsigned threads);

} // namespace server
