#pragma once

#include <cstddef>
#include <string_view>

namespace deskwave {

// How much structure a JSON text from the network may have before it is parsed
// into a tree: a tree costs many times the text's size, and deep nesting more.
struct JsonLimits {
  std::size_t maxDepth = 64;
  std::size_t maxValues = 100000;  // every value, container or not
};

// False when `text` nests deeper or holds more values than `limits` allow.
// Checked by a streaming pass that builds nothing; a text that is not JSON
// passes (the parse that follows refuses it).
bool jsonWithinLimits(std::string_view text, JsonLimits limits = {});

}  // namespace deskwave
