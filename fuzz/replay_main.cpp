// The driver of a fuzz target where libFuzzer is not at hand (the everyday build and its test run):
// feeds every file of the given folders, then a fixed number of inputs made from them by simple
// mutations (flipped, dropped, doubled and cut bytes) with a fixed seed, so each run is the same.
//
//   <target> RUNS FOLDER...

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Input = std::vector<std::uint8_t>;

void run(const Input& in) {
    LLVMFuzzerTestOneInput(in.data(), in.size());
}

Input mutate(Input in, std::mt19937& rng) {
    const int steps = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < steps; ++i) {
        const std::size_t at = in.empty() ? 0 : rng() % in.size();
        switch (rng() % 5) {
        case 0:
            if (!in.empty()) in[at] = static_cast<std::uint8_t>(rng());
            break;
        case 1:
            if (!in.empty()) in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
            break;
        case 2:
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng()));
            break;
        case 3:
            if (!in.empty()) in.resize(at);
            break;
        default: {
            // A piece repeated: deeper nesting, longer fields.
            const std::size_t len = in.empty() ? 0 : 1 + rng() % std::min<std::size_t>(in.size() - at, 16);
            const Input piece(in.begin() + static_cast<std::ptrdiff_t>(at),
                              in.begin() + static_cast<std::ptrdiff_t>(at + len));
            for (int k = 0; k < 8; ++k)
                in.insert(in.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
            break;
        }
        }
    }
    return in;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " RUNS FOLDER...\n";
        return 2;
    }
    const long runs = std::strtol(argv[1], nullptr, 10);
    if (runs < 0) {
        std::cerr << "RUNS must not be negative\n";
        return 2;
    }
    std::vector<Input> seeds;
    for (int i = 2; i < argc; ++i)
        for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
            if (!entry.is_regular_file()) continue;
            std::ifstream f(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
    if (seeds.empty()) {
        std::cerr << "no seed inputs\n";
        return 2;
    }
    for (const Input& s : seeds)
        run(s);
    std::mt19937 rng(20250307);
    for (long i = 0; i < runs; ++i)
        run(mutate(seeds[static_cast<std::size_t>(rng() % seeds.size())], rng));
    std::cout << seeds.size() << " seeds and " << runs << " mutated inputs ran\n";
    return 0;
}
