// asn1parse.cpp: runs "openssl asn1parse" over a temporary file of the bytes.
#include "asn1parse.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qorldap_test {

bool openssl_available() {
    FILE *pipe = popen("openssl version >/dev/null 2>&1", "r");
    // popen succeeds even where openssl is missing, since it only starts a shell; the shell then
    // exits with 127, which pclose reports as nonzero.
    return pipe != nullptr && pclose(pipe) == 0;
}

std::string asn1parse(const std::vector<unsigned char> &der, std::vector<Asn1Line> *lines) {
    lines->clear();
    char path[] = "/tmp/qorldap-asn1parse-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    // A short write counts as failure too: openssl is then not run, but control still reaches the
    // unlink below.
    bool written = write(fd, der.data(), der.size()) == static_cast<ssize_t>(der.size());
    close(fd);
    std::string trouble;
    if (written) {
        std::string command = std::string("openssl asn1parse -inform DER -in ") + path + " 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return unlink(path), "popen failed";
        char text[1024];
        while (std::fgets(text, sizeof text, pipe) != nullptr) {
            Asn1Line l{};
            char kind[8] = {};
            int name_at = 0;
            // %n is not counted in the result, so a full match gives 5, and name_at stays 0 if the
            // colon after the kind is missing. "0:d=0  hl=2 l=  13 cons: SEQUENCE" gives offset 0,
            // depth 0, header 2, length 13.
            if (std::sscanf(text, " %ld:d=%d hl=%d l=%ld %4[a-z]: %n", &l.offset, &l.depth, &l.header, &l.length,
                            kind, &name_at) < 5 ||
                name_at == 0) {
                // Because of 2>&1, openssl's error messages land here as well; one such line makes
                // the whole call fail.
                trouble += std::string("openssl: ") + text;
                continue;
            }
            l.constructed = std::strcmp(kind, "cons") == 0;
            l.name = text + name_at;
            while (!l.name.empty() && (l.name.back() == '\n' || l.name.back() == ' ')) l.name.pop_back();
            lines->push_back(l);
        }
        if (pclose(pipe) != 0) trouble += "openssl failed;";
    }
    unlink(path);
    if (!written) return "write failed";
    if (!trouble.empty()) return trouble;
    // With hl=2 and l=13, der must hold exactly 15 bytes.
    if (lines->empty() || (*lines)[0].offset != 0 || (*lines)[0].depth != 0 ||
        static_cast<size_t>((*lines)[0].header + (*lines)[0].length) != der.size())
        return "openssl did not read one element spanning the bytes";
    for (size_t i = 1; i < lines->size(); i++) {
        if ((*lines)[i].depth == 0) return "openssl found a second element";
    }
    return "";
}

}  // namespace qorldap_test
