// Replays a fuzz target's seed corpus, so that every input that ever made it
// fail stays fixed (the target aborts on a broken property). Built once per
// target, with HOSTEDBY_FUZZ_CORPUS naming its folder under fuzz/corpus/.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpus, EveryInputPassesTheFuzzTarget) {
    const std::filesystem::path dir = std::filesystem::path(HOSTEDBY_SOURCE_DIR) / "fuzz/corpus" / HOSTEDBY_FUZZ_CORPUS;
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
        ++inputs;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
