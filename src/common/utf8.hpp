// UTF-8 checks shared by the readers and the writers of texts that leave the program.
#pragma once

#include <string>
#include <string_view>

namespace common {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the usual
// "substitution of maximal subparts"; well-formed input comes back unchanged.
std::string lossy_utf8(std::string_view bytes);

}  // namespace common
