// Stand-in for libFuzzer in normal builds: runs a fuzz target over the files
// given on the command line, then over random and mutated inputs, so every
// target is exercised (and sanitizer-checked) by the ordinary test run.
//   <target> [--runs N] [--seed S] [file...]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static uint64_t next(uint64_t *s) {
    *s += 0x9E3779B97F4A7C15ull;
    uint64_t z = *s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static bool read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return true;
}

int main(int argc, char **argv) {
    long runs = 20000;
    uint64_t seed = 12345;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
        else {
            std::vector<uint8_t> data;
            if (!read_file(argv[i], data)) {
                std::fprintf(stderr, "cannot read %s\n", argv[i]);
                return 2;
            }
            LLVMFuzzerTestOneInput(data.data(), data.size());
            corpus.push_back(std::move(data));
        }
    }
    std::vector<uint8_t> input;
    for (long r = 0; r < runs; r++) {
        input.clear();
        if (!corpus.empty() && (next(&seed) & 1)) {
            // Mutate a corpus entry: flip, insert, delete or truncate bytes.
            input = corpus[next(&seed) % corpus.size()];
            int edits = 1 + (int)(next(&seed) % 8);
            for (int e = 0; e < edits && !input.empty(); e++) {
                size_t at = next(&seed) % input.size();
                switch (next(&seed) % 4) {
                case 0: input[at] ^= (uint8_t)(1u << (next(&seed) % 8)); break;
                case 1: input[at] = (uint8_t)next(&seed); break;
                case 2: input.erase(input.begin() + (long)at); break;
                default: input.resize(at); break;
                }
            }
        } else {
            size_t len = next(&seed) % 512;
            for (size_t k = 0; k < len; k++) input.push_back((uint8_t)next(&seed));
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%ld inputs ok\n", runs + (long)corpus.size());
    return 0;
}
