// The engine version, for every place that names it.
namespace engine {
const char* version() { return ZELVO_VERSION; }
}  // namespace engine
