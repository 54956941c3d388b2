// asn1parse.h: OpenSSL's independent reading of DER bytes ("openssl asn1parse
// -inform DER"), for tests that check the library's encodings with a codec
// that is not its own.
#ifndef QORLDAP_TEST_ASN1PARSE_H
#define QORLDAP_TEST_ASN1PARSE_H

#include <string>
#include <vector>

namespace qorldap_test {

// One element of the listing.
struct Asn1Line {
    long offset;
    int depth;
    int header;
    long length;
    bool constructed;
    std::string name;  // what openssl prints after the kind, trailing blanks removed
};

// True when the openssl command can be run.
bool openssl_available();

// Reads der with openssl into *lines. Returns "" when openssl read exactly
// one element spanning all of der, else a text that says why not.
std::string asn1parse(const std::vector<unsigned char> &der, std::vector<Asn1Line> *lines);

}  // namespace qorldap_test

#endif  // QORLDAP_TEST_ASN1PARSE_H
