#pragma once

namespace engine {
// "0.1.0"
const char* version();
}  // namespace engine
