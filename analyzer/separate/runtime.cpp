/*
 * Brings ONNX Runtime into the process with dlopen and finds out whether its DirectML provider can
 * be used. runtime() takes the path from library_path and goes through runtime_from to load(),
 * which checks the file, pre-loads companions, opens the library, checks its version, fetches the
 * API table and creates the environment, each step relying on the one before. directml() runs
 * probe() on top of that result. Both entry points keep their outcome in a function-local static
 * and turn exceptions into failed results, so a failure is not retried within the process.
 */
#include "analyzer/separate/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

namespace analyzer::separate::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLibraryName = "libonnxruntime.so";
// The oldest runtime whose C API has everything used here.
constexpr int kMinMinor = 24;
// GetApi returns null when the library is too old for this number, which load() reports as an
// error.
constexpr uint32_t kApiVersion = 24;

bool regular_file(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file passes, while a folder or a dangling link does
  // not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The program's own folder, from the kernel; empty when it cannot be told.
std::string program_folder() {
  std::error_code ec;
  // The error_code overload reports a failure through `ec` instead of throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute()) return {};
  return exe.parent_path().string();
}

// write may accept only part of the line, so the loop goes on with the rest. It gives up on an
// error, as there is no other place to report it.
void write_stderr(const std::string& line) {
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The runtime calls this through a C function pointer, so the signature and calling convention
// must match OrtLoggingFunction. The unnamed parameters are the user pointer, the category and the
// log id.
void ORT_API_CALL log_line(void*, OrtLoggingLevel severity, const char*, const char*, const char* code_location,
                           const char* message) {
  const char* name = nullptr;
  switch (severity) {
    case ORT_LOGGING_LEVEL_WARNING: name = "Warning"; break;
    case ORT_LOGGING_LEVEL_ERROR: name = "Error"; break;
    case ORT_LOGGING_LEVEL_FATAL: name = "Fatal"; break;
    default: return;  // verbose and info never reach standard error
  }
  // fmt throws on a null character pointer, so missing texts become empty ones.
  write_stderr(fmt::format("[onnxruntime {}] {} ({})\n", name, message ? message : "",
                           code_location ? code_location : ""));
}

Result<std::shared_ptr<const Runtime>> fail(std::string text) {
  return Result<std::shared_ptr<const Runtime>>::fail(std::move(text));
}

Result<std::shared_ptr<const Runtime>> load(const std::string& path) {
  if (!regular_file(path)) {
    return fail(fmt::format(
        "ONNX Runtime is missing ({} not found). Stem separation needs it; reinstall Zelvo Studio to restore it.",
        path));
  }
  // Never let the loader search: an absolute path names exactly one file.
  std::string absolute = fs::absolute(path).string();
  fs::path folder = fs::path(absolute).parent_path();

  // Absent companions are skipped, and one that fails to load only leaves a line on standard
  // error. Whether the runtime is usable is decided by its own dlopen further down.
  for (const char* companion : {"vcruntime140.dll", "vcruntime140_1.dll", "msvcp140.dll", "msvcp140_1.dll",
                                "DirectML.dll"}) {
    std::string file = (folder / companion).string();
    if (!regular_file(file)) continue;
    if (!::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
      const char* why = ::dlerror();
      write_stderr(fmt::format("[separate] could not pre-load {}: {}\n", file, why ? why : "unknown error"));
    }
  }

  // RTLD_NOW resolves the symbols here, so a missing dependency shows up as this error and not in
  // a later call. The handle stays open because `api` and `env` refer to the loaded library.
  void* lib = ::dlopen(absolute.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // dlerror clears its message once read, so it is fetched a single time and kept.
    const char* why = ::dlerror();
    return fail(fmt::format("ONNX Runtime ({}) could not be loaded: {}", path, why ? why : "unknown error"));
  }
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(::dlsym(lib, "OrtGetApiBase"));
  if (!get_base) {
    return fail(fmt::format("ONNX Runtime ({}) could not be loaded: the library has no OrtGetApiBase entry point", path));
  }
  const OrtApiBase* base = get_base();
  // A null base or a missing function gives an empty version, which the check below refuses and
  // reports as "unknown".
  const char* version = base && base->GetVersionString ? base->GetVersionString() : "";
  int major = 0, minor = 0;
  // The parts are compared as numbers: "1.9.0" and "1.23.2" are refused, "1.24.0" and "2.0.0"
  // pass. Text without two leading numbers is refused as well.
  if (std::sscanf(version, "%d.%d", &major, &minor) != 2 || major < 1 || (major == 1 && minor < kMinMinor)) {
    return fail(fmt::format("ONNX Runtime ({}) could not be loaded: version {} is older than 1.{}", path,
                            *version ? version : "unknown", kMinMinor));
  }
  // `base` cannot be null here, since that case has already failed the version check.
  const OrtApi* api = base->GetApi(kApiVersion);
  if (!api) {
    return fail(fmt::format("ONNX Runtime ({}) could not be loaded: version {} does not offer C API {}", path,
                            version, kApiVersion));
  }

  // Only the presence of ORT_LOG counts, so an empty value raises the level too. log_line still
  // prints nothing below a warning.
  const OrtLoggingLevel level = std::getenv("ORT_LOG") ? ORT_LOGGING_LEVEL_VERBOSE : ORT_LOGGING_LEVEL_WARNING;
  OrtEnv* env = nullptr;
  // The C API returns a null status on success. A status that is not null must be released, which
  // status_text does.
  if (OrtStatus* st = api->CreateEnvWithCustomLogger(log_line, nullptr, level, "zelvo-studio-analyzer", &env)) {
    return fail(fmt::format("ONNX Runtime ({}) did not initialise: {}", path, status_text(api, st)));
  }
  // runtime_from catches this and turns it into a failed result.
  if (OrtStatus* st = api->UpdateEnvWithCustomLogLevel(env, level)) throw std::runtime_error(status_text(api, st));

  auto rt = std::make_shared<Runtime>();
  rt->library_path = path;
  rt->directml_dll = regular_file((folder / "DirectML.dll").string());
  rt->api = api;
  rt->env = env;
  return std::shared_ptr<const Runtime>(std::move(rt));
}

}  // namespace

std::string status_text(const OrtApi* api, OrtStatus* status) {
  if (!status) return {};
  // The message belongs to the status, so it is copied before the release. The caller must not use
  // the status afterwards; a null one gives an empty text.
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

std::string library_path() {
  std::string folder = program_folder();
  std::string beside = folder.empty() ? std::string() : (fs::path(folder) / kLibraryName).string();
  // The file beside the program wins over the environment variable, which matters only when that
  // file is absent.
  if (!beside.empty() && regular_file(beside)) return beside;
  const char* env = std::getenv("ORT_DYLIB_PATH");
  // Returned without a look at the disk; load() checks that it is a regular file.
  if (env && *env) return env;
  // Never the bare name, which would resolve against the working directory.
  return beside;
}

// Nothing is remembered at this level: each call runs the loading steps again.
Result<std::shared_ptr<const Runtime>> runtime_from(const std::string& path) {
  try {
    return load(path);
  } catch (const std::exception& e) {
    return fail(fmt::format("Internal error while loading ONNX Runtime: {}", e.what()));
  } catch (...) {
    return fail("Internal error while loading ONNX Runtime: ");
  }
}

Result<std::shared_ptr<const Runtime>> runtime() {
  // C++ initialises a local static once, and threads arriving meanwhile wait for it. Later calls
  // copy the stored result, so they share one Runtime.
  static const Result<std::shared_ptr<const Runtime>> loaded = [] {
    std::string path = library_path();
    // Without the program's folder there is nothing safe to load.
    if (path.empty()) {
      return fail(fmt::format(
          "ONNX Runtime is missing ({} not found). Stem separation needs it; reinstall Zelvo Studio to restore it.",
          kLibraryName));
    }
    return runtime_from(path);
  }();
  return loaded;
}

namespace {

Result<Ok> probe() {
  auto rt = runtime();
  if (!rt) return Result<Ok>::fail(rt.error());
  const Runtime& r = **rt;
  if (!r.directml_dll) {
    return Result<Ok>::fail(fmt::format("DirectML.dll is not installed next to {}", r.library_path));
  }
  const void* dml = nullptr;
  OrtStatus* st = r.api->GetExecutionProviderApi("DML", ORT_API_VERSION, &dml);
  if (st || !dml) {
    // Called for its release of the status; the text is dropped in favour of the fixed message. It
    // accepts null, which covers a null `dml` without an error status.
    status_text(r.api, st);
    return Result<Ok>::fail("this ONNX Runtime build has no DirectML support");
  }
  OrtSessionOptions* options = nullptr;
  if (OrtStatus* s = r.api->CreateSessionOptions(&options)) return Result<Ok>::fail(status_text(r.api, s));
  // Keys and values pair up by index, and the 2 in the call below is their common count.
  const char* keys[] = {"performance_preference", "device_filter"};
  const char* values[] = {"high_performance", "gpu"};
  // Appending the provider is the actual test. The status is an object of its own, so the options
  // can be released before it is examined, on success and failure alike.
  OrtStatus* s = r.api->SessionOptionsAppendExecutionProvider(options, "DML", keys, values, 2);
  r.api->ReleaseSessionOptions(options);
  if (s) return Result<Ok>::fail(status_text(r.api, s));
  return Ok{};
}

}  // namespace

Result<Ok> directml() {
  static const Result<Ok> outcome = [] {
    try {
      return probe();
    } catch (const std::exception& e) {
      return Result<Ok>::fail(fmt::format("Internal error while probing DirectML: {}", e.what()));
    } catch (...) {
      return Result<Ok>::fail("Internal error while probing DirectML: ");
    }
  }();
  return outcome;
}

}  // namespace analyzer::separate::runtime
