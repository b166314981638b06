// Replays fuzz inputs through a target's LLVMFuzzerTestOneInput without
// libFuzzer, so that the committed corpus runs as an ordinary test in every
// build (gcc, sanitizers, valgrind, cross builds under qemu). Arguments are
// input files or folders of them (taken in name order); a folder without
// any input fails, so that a lost corpus cannot pass unnoticed.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // An exact-size heap copy, so that a read past the input is caught by
    // the sanitizers and valgrind as it is under libFuzzer.
    auto *data = new uint8_t[bytes.size() == 0 ? 1 : bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    LLVMFuzzerTestOneInput(data, bytes.size());
    delete[] data;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto &entry : std::filesystem::directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path());
                }
            }
            std::sort(files.begin(), files.end());
            if (files.empty()) {
                fprintf(stderr, "no inputs in %s\n", arg.c_str());
                return 1;
            }
        } else {
            files.push_back(arg);
        }
        for (const auto &file : files) {
            if (!replay(file)) {
                return 1;
            }
            ++replayed;
        }
    }
    if (replayed == 0) {
        fprintf(stderr, "usage: %s INPUT-OR-FOLDER...\n", argv[0]);
        return 1;
    }
    printf("replayed %zu inputs\n", replayed);
    return 0;
}
