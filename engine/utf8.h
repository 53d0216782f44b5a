#pragma once
// UTF-8 checks for text that arrives as raw bytes (standard input, files).

#include <string_view>

namespace engine::utf8 {

// True when all of `s` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool valid(std::string_view s);

}  // namespace engine::utf8
