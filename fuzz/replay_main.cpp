// replay_main.cpp: runs a fuzz target over every file of a corpus directory,
// so that the seed corpus is exercised by every build (with the sanitizers in
// the sanitizer build) even where no fuzzing engine is available.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    std::fclose(f);
    return true;
}

int main(int argc, char **argv) {
    int files = 0;
    for (int i = 1; i < argc; i++) {
        DIR *dir = opendir(argv[i]);
        if (dir == nullptr) {
            std::fprintf(stderr, "cannot open corpus %s\n", argv[i]);
            return 1;
        }
        while (struct dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::vector<uint8_t> data;
            if (!read_file(std::string(argv[i]) + "/" + e->d_name, &data)) continue;
            LLVMFuzzerTestOneInput(data.data(), data.size());
            files++;
        }
        closedir(dir);
    }
    std::printf("replayed %d inputs\n", files);
    return files > 0 ? 0 : 1;
}
