// xlate_locales.h: the locales the translation tests run in.
//
// The build makes an ISO-8859-1 and an EUC-JP locale with localedef in the
// build tree (XLATE_LOCPATH), so the tests need no locale installed on the
// machine; C.UTF-8 comes with the C library.
#ifndef QORLDAP_TEST_XLATE_LOCALES_H
#define QORLDAP_TEST_XLATE_LOCALES_H

#include <clocale>
#include <cstdlib>

namespace xlate_test {

constexpr const char kLatin1Locale[] = "en_US.ISO-8859-1";
constexpr const char kEucJpLocale[] = "ja_JP.EUC-JP";
constexpr const char kUtf8Locale[] = "C.UTF-8";

// Makes the locales of the build tree findable; call before set_locale.
inline void use_build_locales() { setenv("LOCPATH", XLATE_LOCPATH, 1); }

// Sets the process locale; false when it is not available.
inline bool set_locale(const char *name) { return std::setlocale(LC_ALL, name) != nullptr; }

}  // namespace xlate_test

#endif  // QORLDAP_TEST_XLATE_LOCALES_H
