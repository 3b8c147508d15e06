// The file-name grammar written as a regular expression, independent of the
// library's character-by-character test.  The tests and the fuzz targets
// both judge names by it; it needs neither GoogleTest nor the library.
#ifndef ROVA_NAME_GRAMMAR_H
#define ROVA_NAME_GRAMMAR_H

#include <regex>
#include <string>

namespace rovatest {

// YYYY_MM_DD_hhmmss_NN, the suffix (group 1, may be empty) and the
// extension (group 2).  Only character classes, no ranges.
inline const std::regex &NameGrammar() {
    static const std::regex grammar("[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(_s|_b|_b_s)?\\.(MP4|JPG|TS)");
    return grammar;
}

inline bool RefNameOk(const std::string &name) { return std::regex_match(name, NameGrammar()); }

}  // namespace rovatest

#endif  // ROVA_NAME_GRAMMAR_H
