// Files and folders for tests, on every platform.

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace hostedby::testing {

namespace fs = std::filesystem;

// Tries up to 100 names of the form hostedby-test-N, N drawn from std::random_device;
// create_directory returns false for a name that already exists, so a folder left by another run
// or test is never taken over.
TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        fs::path candidate = fs::temp_directory_path() / ("hostedby-test-" + std::to_string(rd()));
        std::error_code ec;
        if (fs::create_directory(candidate, ec)) {
            _path = candidate;
            return;
        }
    }
    // Reached only when all 100 names failed.
    throw std::runtime_error("cannot create a temp directory");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only files or directories behind; make them
    // removable first.
    for (auto it = fs::recursive_directory_iterator(_path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Adds owner rights rather than replacing them, so remove_all can delete entries inside
        // folders a test made read-only; every error is ignored, so the destructor never throws.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(_path, ec);
}

// A file that does not exist or cannot be opened reads as an empty string, with no error; the
// peers' start-up loops rely on this while a log is not yet written.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any old content; throws when the file cannot be opened or written.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace hostedby::testing
