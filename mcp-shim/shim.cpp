#include "mcp-shim/shim.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json_clean.h"
#include "base/json_ids.h"

namespace mcp::shim {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNotRunning = "Zelvo Studio isn't running — start it and retry.";
constexpr std::string_view kClosedWhileHandling =
    "Zelvo Studio closed while handling this request — reopen it and retry.";
constexpr int kLaunchWaitSeconds = 20;
constexpr auto kLaunchSpacing = 60s;
constexpr auto kHandshakeWait = 5s;
constexpr auto kPoll = 300ms;
// What the relay builds of a JSON value stops at this depth: copying or
// writing it back out would recurse that deep.
constexpr int kMaxDepth = 128;

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Member lookup along object keys; nothing when any step is missing or not an object.
const json* at(const json& v, std::initializer_list<std::string_view> path) {
  const json* cur = &v;
  for (auto key : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

bool is_true(const json* v) { return v && v->is_boolean() && v->get<bool>(); }

bool modern_flag(const json& msg) {
  const json* meta = at(msg, {"params", "_meta"});
  return meta && meta->is_object() && meta->contains("io.modelcontextprotocol/protocolVersion");
}

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One UTF-8 sequence at s[i]: its length when valid, else the length of the
// maximal ill-formed prefix (at least 1), the way U+FFFD substitution counts.
struct Utf8Step {
  bool ok;
  std::size_t len;
  char32_t cp;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(i);
  if (b0 < 0x80) return {true, 1, b0};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {false, 1, 0};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {false, k, 0};
    unsigned char c = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) return {false, k, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {true, len, cp};
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

void start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    diag(fmt::format("failed to spawn thread: {}", e.what()));
    std::_Exit(1);
  }
}

void stdin_reader(Sender tx) {
  std::string buf;
  std::size_t scanned = 0;
  char chunk[65536];
  // One line at a time, so that a line is handed on as soon as its newline
  // is in. A line that is not UTF-8 goes on too: the main loop answers it.
  auto deliver = [&](std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
    if (!is_blank(raw)) tx->send(Stdin{std::string(raw)});
  };
  for (;;) {
    std::size_t start = 0, nl;
    while ((nl = buf.find('\n', scanned)) != std::string::npos) {
      deliver(std::string_view(buf).substr(start, nl + 1 - start));
      start = scanned = nl + 1;
    }
    buf.erase(0, start);
    scanned = buf.size();
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without its newline counts at the end of input, not after a read error.
      if (n == 0 && !buf.empty()) deliver(buf);
      break;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  tx->end_input();
}

void socket_reader(std::shared_ptr<pipe::Pipe> p, std::uint64_t gen, std::string buf, Sender tx) {
  std::vector<char> area(64 * 1024);
  std::size_t scanned = 0;  // a long line arriving in pieces is scanned once
  for (;;) {
    std::size_t start = 0, nl;
    while ((nl = buf.find('\n', std::max(start, scanned))) != std::string::npos) {
      std::string line = utf8_lossy(std::string_view(buf).substr(start, nl - start));
      start = scanned = nl + 1;
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (!is_blank(line)) tx->send(PipeLine{gen, std::move(line)});
    }
    buf.erase(0, start);
    scanned = buf.size();
    auto r = p->read(area, std::nullopt);
    if (!r) {
      tx->send(PipeClosed{gen});
      return;
    }
    buf.append(area.data(), r.value());
  }
}

json result_message(const json& id, json result) {
  json m = json::object();
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  m["result"] = std::move(result);
  return m;
}

}  // namespace

// ---- entry, options and configuration ----

Env process_env() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

CommandLine parse_command_line(const std::vector<std::string>& args, const Env& env) {
  CommandLine cl;
  if (auto c = env("ZELVO_MCP_CLIENT"); c && valid_utf8(*c)) cl.opts.client = *c;
  if (auto a = env("ZELVO_AUTOLAUNCH"); a && valid_utf8(*a)) {
    std::string lower = *a;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (*a == "0" || lower == "false") cl.opts.autolaunch = false;
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--client") {
      if (i + 1 < args.size()) cl.opts.client = args[++i];
    } else if (a == "--config") {
      if (i + 1 < args.size())
        cl.opts.config = args[++i];
      else
        cl.opts.config.reset();
    } else if (a == "--no-launch") {
      cl.opts.autolaunch = false;
    } else if (a == "--print-config-path") {
      cl.info = Info::print_config_path;
      return cl;
    } else if (a == "--version" || a == "-V") {
      cl.info = Info::version;
      return cl;
    } else if (a == "--help" || a == "-h") {
      cl.info = Info::help;
      return cl;
    } else {
      cl.unknown.push_back(a);
    }
  }
  return cl;
}

std::string version_line() { return fmt::format("zelvo-studio-mcp {}\n", kVersion); }

std::string help_text() {
  return fmt::format(
      "zelvo-studio-mcp {}: stdio MCP relay to Zelvo Studio.\n"
      "  --client <name>   label shown in Zelvo Studio\n"
      "  --config <path>   mcp.json (default: see --print-config-path)\n"
      "  --no-launch       never start Zelvo Studio automatically\n"
      "  --print-config-path, --version\n",
      kVersion);
}

fs::path default_config_path() { return default_config_path(process_env()); }

fs::path default_config_path(const Env& env) {
  if (auto v = env("ZELVO_STUDIO_MCP_CONFIG"); v && valid_utf8(*v)) return fs::path(*v);
  fs::path base;
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty()) {
    base = *x;
  } else {
    auto home = env("HOME");
    base = fs::path(home ? *home : std::string(".")) / ".config";
  }
  std::error_code ec;
  fs::path first = base / "Zelvo Studio" / "mcp.json";
  if (fs::exists(first, ec)) return first;
  fs::path second = base / "zelvo-studio" / "mcp.json";
  if (fs::exists(second, ec)) return second;
  return first;
}

std::optional<RelayConfig> read_config(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  return parse_config(*bytes);
}

std::optional<RelayConfig> parse_config(std::string_view bytes) {
  if (!valid_utf8(bytes)) return std::nullopt;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (bytes.starts_with(bom)) bytes.remove_prefix(bom.size());
  auto v = parse_one(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  const json* pipe = at(*v, {"pipe"});
  const json* token = at(*v, {"token"});
  if (!pipe || !pipe->is_string() || !token || !token->is_string()) return std::nullopt;
  RelayConfig cfg;
  cfg.pipe = pipe->get<std::string>();
  cfg.token = token->get<std::string>();
  if (const json* exe = at(*v, {"appExePath"}); exe && exe->is_string()) cfg.app_exe_path = exe->get<std::string>();
  if (const json* args = at(*v, {"appArgs"}); args && args->is_array())
    for (const json& a : *args)
      if (a.is_string()) cfg.app_args.push_back(a.get<std::string>());
  return cfg;
}

namespace {

// Builds the parsed value as nlohmann's own reader does, but leaves out (as
// null) every container that opens deeper than `limit`: the reader itself
// keeps its nesting in a list of its own, so only building, copying and
// writing the value back out would go that deep.
class PrunedReader {
 public:
  PrunedReader(json& out, int limit) : dom_(out, false), limit_(limit) {}

  bool null() { return skip_ > 0 || dom_.null(); }
  bool boolean(bool b) { return skip_ > 0 || dom_.boolean(b); }
  bool number_integer(json::number_integer_t v) { return skip_ > 0 || dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return skip_ > 0 || dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return skip_ > 0 || dom_.number_float(v, s); }
  bool string(json::string_t& s) { return skip_ > 0 || dom_.string(s); }
  bool binary(json::binary_t& b) { return skip_ > 0 || dom_.binary(b); }
  bool key(json::string_t& k) { return skip_ > 0 || dom_.key(k); }
  bool start_object(std::size_t n) { return open() ? dom_.start_object(n) : true; }
  bool start_array(std::size_t n) { return open() ? dom_.start_array(n) : true; }
  bool end_object() { return close() ? dom_.end_object() : true; }
  bool end_array() { return close() ? dom_.end_array() : true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool pruned() const { return pruned_; }

 private:
  // Whether this container is built; one too deep stands as null.
  bool open() {
    if (skip_ > 0) {
      ++skip_;
      return false;
    }
    if (depth_ == limit_) {
      pruned_ = true;
      skip_ = 1;
      dom_.null();
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  int limit_;
  int depth_ = 0;
  int skip_ = 0;  // containers open inside the one left out
  bool pruned_ = false;
};

// The end of the JSON value that starts at raw[i] (valid JSON assumed).
std::size_t value_end(std::string_view raw, std::size_t i) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (; i < raw.size(); ++i) {
    char c = raw[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // a scalar ends at its container's end
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      return i;
    }
  }
  return i;
}

std::size_t skip_space(std::string_view raw, std::size_t i) {
  while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n')) ++i;
  return i;
}

}  // namespace

std::string routing_text(std::string_view text) {
  std::string out(text);
  auto hex4 = [&](std::size_t at, unsigned& v) {
    if (at + 4 > out.size()) return false;
    v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = out[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return true;
  };
  // A \uXXXX escape at `at` (the backslash) with a value in `lo`..`hi`.
  auto escape_in = [&](std::size_t at, unsigned lo, unsigned hi) {
    unsigned v = 0;
    return at + 1 < out.size() && out[at] == '\\' && out[at + 1] == 'u' && hex4(at + 2, v) && v >= lo && v <= hi;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      if (escape_in(i, 0xD800, 0xDBFF) && escape_in(i + 6, 0xDC00, 0xDFFF)) {
        i += 11;  // a whole pair
      } else if (escape_in(i, 0xD800, 0xDFFF)) {
        out.replace(i, 6, "\\ufffd");  // half a pair: same length, so every offset holds
        i += 5;
      } else {
        ++i;  // the escaped character
      }
    }
  }
  return out;
}

std::optional<json> parse_message(std::string_view text, bool& pruned) {
  pruned = false;
  // The JSON reader would skip a byte-order mark; it is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  json v;
  PrunedReader reader(v, kMaxDepth);
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return std::nullopt;
  pruned = reader.pruned();
  return v;
}

std::optional<json> parse_one(std::string_view text) {
  bool pruned = false;
  auto v = parse_message(text, pruned);
  if (pruned) return std::nullopt;
  return v;
}

std::string with_id(std::string_view raw, std::string_view id) {
  std::size_t i = skip_space(raw, 0);
  if (i >= raw.size() || raw[i] != '{') return std::string(raw);
  std::optional<std::pair<std::size_t, std::size_t>> span;
  std::size_t close = raw.size();
  for (i = skip_space(raw, i + 1); i < raw.size();) {
    if (raw[i] == '}') {
      close = i;
      break;
    }
    if (raw[i] == ',') {
      i = skip_space(raw, i + 1);
      continue;
    }
    std::size_t key_end = value_end(raw, i);
    // A key may spell its letters as escapes: compare what it reads as.
    json key = json::parse(raw.substr(i, key_end - i), nullptr, false);
    i = skip_space(raw, key_end);
    if (i < raw.size() && raw[i] == ':') i = skip_space(raw, i + 1);
    std::size_t end = value_end(raw, i);
    if (key.is_string() && key == "id") span = {i, end};
    i = skip_space(raw, end);
  }
  std::string out(raw);
  if (span) return out.replace(span->first, span->second - span->first, id);
  if (close == raw.size()) return out;
  bool empty = skip_space(raw, raw.find('{') + 1) == close;
  return out.insert(close, fmt::format("{}\"id\":{}", empty ? "" : ",", id));
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- output ----

void write_stdout(std::string_view text) {
  static std::mutex mu;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lk(mu);
  write_fd(1, line);
}

void send_json(const json& v) { write_stdout(dump(v)); }

json rpc_error(const json& id, std::int64_t code, std::string_view message) {
  json err = json::object();
  err["code"] = code;
  err["message"] = std::string(message);
  json m = json::object();
  m["error"] = std::move(err);
  m["id"] = id;
  m["jsonrpc"] = "2.0";
  return m;
}

json failure_answer(const json& id, std::string_view method, bool modern, std::string_view text) {
  if (method != "tools/call") return rpc_error(id, -32000, text);
  json item = json::object();
  item["text"] = std::string(text);
  item["type"] = "text";
  json result = json::object();
  result["content"] = json::array({std::move(item)});
  result["isError"] = true;
  if (modern) result["resultType"] = "complete";
  return result_message(id, std::move(result));
}

void send_answer(const json& message, std::string_view id_key) {
  std::string text = "{";
  for (const auto& [key, value] : message.items()) {
    if (text.size() > 1) text += ',';
    text += dump(json(key));
    text += ':';
    text += key == "id" ? std::string(id_key) : dump(value);
  }
  text += '}';
  write_stdout(text);
}

void reply_failure(std::string_view id_key, std::string_view method, bool modern, std::string_view text) {
  send_answer(failure_answer(nullptr, method, modern, text), id_key);
}

void diag(std::string_view message) {
  static std::mutex mu;
  std::string line = fmt::format("[zelvo-studio-mcp] {}\n", message);
  // One line per event, even when a refusal text from the application spans several.
  std::replace_if(line.begin(), line.end() - 1, [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::lock_guard lk(mu);
  write_fd(2, line);
}

bool valid_utf8(std::string_view s) { return dsp::json_clean::valid_utf8(s); }

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto st = utf8_step(s, i);
    if (st.ok)
      out.append(s.substr(i, st.len));
    else
      out.append("\xEF\xBF\xBD");
    i += st.len;
  }
  return out;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto st = utf8_step(s, i);
    if (!st.ok || !is_unicode_space(st.cp)) return false;
    i += st.len;
  }
  return true;
}

// ---- launching ----

std::optional<std::string> spawn_detached(const std::string& exe, const std::vector<std::string>& args) {
  // Everything the children touch is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(exe);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return pipe::os_error_text(errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return pipe::os_error_text(err);
  }
  if (pid == 0) {
    ::close(report[0]);
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(0);
    }
    if (grandchild > 0) ::_exit(0);
    ::setsid();
    int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    if (nul > 2) ::close(nul);
    // The relay ignores SIGPIPE; the application must not inherit that.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(exe.c_str(), argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) return pipe::os_error_text(child_err);
  return std::nullopt;
}

// ---- the event channel ----

void Channel::send(Event e) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
  }
  cv_.notify_one();
}

Event Channel::recv() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !q_.empty(); });
  Event e = std::move(q_.front());
  q_.pop_front();
  return e;
}

void Channel::end_input() { send(StdinClosed{}); }

Event Channel::take_link(std::uint64_t gen) {
  auto of_link = [gen](const Event& e) {
    if (auto* l = std::get_if<PipeLine>(&e)) return l->gen == gen;
    if (auto* c = std::get_if<PipeClosed>(&e)) return c->gen == gen;
    return false;
  };
  std::unique_lock lk(mu_);
  // Only this receiver takes events out, so what was looked at stays looked at.
  std::size_t at = 0;
  cv_.wait(lk, [&] {
    for (; at < q_.size(); ++at)
      if (of_link(q_[at])) return true;
    return false;
  });
  Event e = std::move(q_[at]);
  q_.erase(q_.begin() + static_cast<std::ptrdiff_t>(at));
  return e;
}

// ---- the link ----

Shim::Shim(Sender tx_, Opts opts_) : tx(std::move(tx_)), opts(std::move(opts_)) {}
Shim::~Shim() = default;

ConnectOutcome Shim::connect_once() {
  // A request the client wrote is handled even when its input has ended
  // since: a script may write a call and close at once. What bounds the
  // relay's life is each attempt's own limit, so a frozen application
  // holds nothing longer than that.
  for (int attempt = 1;; ++attempt) {
    auto cfg = read_config(opts.config.value_or(""));
    if (!cfg) return NotRunning{};
    // One bound for the whole attempt: an application that listens but
    // never accepts (its queue full) holds the connect itself.
    auto deadline = Clock::now() + kHandshakeWait;
    auto conn = pipe::connect_unix(cfg->pipe, deadline);
    if (auto* f = std::get_if<pipe::ConnectFailure>(&conn)) {
      if (f->not_running || f->os_error == 2) return NotRunning{};
      return Failed{fmt::format("can't open {} (os error {})", cfg->pipe, f->os_error ? f->os_error : 1)};
    }
    int fd = std::get<int>(conn);
    // The token is for the application only: whoever else listens there gets nothing.
    if (auto refusal = pipe::check_peer_user(fd, ::geteuid(), cfg->pipe)) {
      ::close(fd);
      return Failed{*refusal};
    }
    auto p = std::make_shared<pipe::Pipe>(fd);

    json hello = json::object();
    hello["client"] = opts.client;
    hello["shimVersion"] = std::string(kVersion);
    hello["token"] = cfg->token;
    hello["v"] = 1;
    hello["zelvo"] = "hello";
    if (auto w = p->write_all(dump(hello) + "\n"); !w) return Failed{w.error()};

    std::string buf;
    char chunk[4096];
    std::size_t nl;
    while ((nl = buf.find('\n')) == std::string::npos) {
      auto now = Clock::now();
      long long remaining =
          now >= deadline ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (remaining <= 0) return Failed{"no handshake reply from Zelvo Studio"};
      auto r = p->read(chunk, remaining);
      if (!r) {
        return Failed{fmt::format("handshake: {}", r.error())};
      }
      buf.append(chunk, r.value());
    }
    // Half a surrogate pair (a string the application cut mid-character) is
    // still JSON: read as the routing reads messages.
    json reply = parse_one(routing_text(std::string_view(buf).substr(0, nl))).value_or(json());
    const json* zelvo = at(reply, {"zelvo"});
    if (zelvo && *zelvo == "welcome") {
      attach(std::move(p), buf.substr(nl + 1));
      return Connected{};
    }
    const json* code = at(reply, {"code"});
    if (code && *code == "bad_token" && attempt == 1) {
      // The application may have written a new token meanwhile: read it again.
      std::this_thread::sleep_for(300ms);
      continue;
    }
    const json* message = at(reply, {"message"});
    if (reply.is_object() && !reply.empty() && message && message->is_string())
      return Failed{message->get<std::string>()};
    return Failed{"handshake refused"};
  }
}

void Shim::attach(std::shared_ptr<pipe::Pipe> p, std::string leftover) {
  std::uint64_t g = ++generation;
  start_thread([p, g, leftover = std::move(leftover), tx = tx]() mutable {
    socket_reader(std::move(p), g, std::move(leftover), std::move(tx));
  });
  pipe = std::move(p);
  pipe_gen = g;
  diag("connected to Zelvo Studio");

  // Bring the application up to date before anything else goes out on this link.
  if (initialize) {
    ++replay_seq;
    json copy = *initialize;
    copy["id"] = fmt::format("zelvo-shim-replay-{}", replay_seq);
    replay_ids.insert(dump(copy["id"]));
    send_pipe(initialize_line ? with_id(*initialize_line, dump(copy["id"])) : dump(copy));
    if (client_initialized) send_pipe(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  auto pending = std::exchange(pending_listen, {});
  for (auto& e : pending) {
    inflight[e.key] = Inflight{"subscriptions/listen", e.modern};
    if (!send_pipe(e.line)) {
      acked_subscriptions.erase(e.key);
      // A write that fails closes the link and answers what was in flight;
      // entries after it found no link, and still need their one answer.
      if (inflight.erase(e.key)) reply_failure(e.key, "subscriptions/listen", e.modern, kClosedWhileHandling);
    }
  }
}

bool Shim::send_pipe(std::string_view line) {
  if (!pipe) return false;
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  if (!pipe->write_all(out)) {
    write_failed();
    return false;
  }
  return true;
}

void Shim::write_failed() {
  if (!pipe) return;
  const std::uint64_t g = pipe_gen;
  // Answers the application wrote before the link ended belong to their
  // requests, not a closed-while-handling failure. Hung up, the socket takes
  // nothing more, so the reader soon reaches its end.
  pipe->hang_up();
  for (;;) {
    Event e = tx->take_link(g);
    auto* l = std::get_if<PipeLine>(&e);
    if (!l) break;
    on_pipe_line(g, l->line);
  }
  disconnect(g, "write failed");
}

void Shim::disconnect(std::uint64_t gen, std::string_view reason) {
  if (!pipe || pipe_gen != gen) return;
  shut_link();
  diag(fmt::format("disconnected from Zelvo Studio ({})", reason));
  cancelled_ids.clear();
  auto orphans = std::exchange(inflight, {});
  for (auto& [key, entry] : orphans) reply_failure(key, entry.method, entry.modern, kClosedWhileHandling);
}

void Shim::shut_link() {
  if (!pipe) return;
  pipe->shut_down();
  pipe.reset();
}

// ---- routing ----

void Shim::on_stdin(const std::string& line) {
  // Bytes that are not text cannot go on to the application: the client
  // hears why at once, and the next line is read as usual.
  if (auto fault = dsp::json_clean::utf8_fault(line)) {
    diag(fmt::format("standard input: {}; answered with a parse error", *fault));
    send_json(rpc_error(nullptr, -32700, "Parse error"));
    return;
  }
  // Read as its routing text; ids and the stored initialize come from that
  // text, and what goes on is the line as written.
  const std::string text = routing_text(line);
  bool pruned = false;
  auto parsed = parse_message(text, pruned);
  if (!parsed) {
    if (pipe)
      send_pipe(line);
    else
      send_json(rpc_error(nullptr, -32700, "Parse error"));
    return;
  }
  const json& msg = *parsed;
  std::string method;
  if (const json* m = at(msg, {"method"}); m && m->is_string()) method = m->get<std::string>();
  std::optional<std::string> id;
  if (const json* i = at(msg, {"id"})) id = dsp::json_ids::own_text(text, *i, {"id"});
  bool modern = modern_flag(msg);
  // The key of the request a cancellation names.
  std::optional<std::string> cancel_key;
  if (method == "notifications/cancelled") {
    if (const json* rid = at(msg, {"params", "requestId"}))
      cancel_key = dsp::json_ids::own_text(text, *rid, {"params", "requestId"});
  }

  if (method == "initialize") {
    initialize = std::make_unique<json>(msg);
    initialize_line.reset();
    // A copy of the value would not be the message as written.
    if (pruned || text != line) initialize_line = line;
  } else if (method == "notifications/initialized")
    client_initialized = true;

  if (pipe) {
    // The client has given up on a cancelled request: nothing more reaches
    // it about that request, neither the application's answer nor the
    // relay's own if the link is lost.
    if (cancel_key && inflight.erase(*cancel_key)) cancelled_ids.insert(*cancel_key);
    const bool recorded = id && !method.empty();
    if (recorded) {
      inflight[*id] = Inflight{method, modern};
      // An id used again (which a client must not do) waits for its own answer.
      cancelled_ids.erase(*id);
    }
    if (pipe->write_all(line + "\n")) return;
    // Answered below, so the closing must not answer it too.
    if (recorded) inflight.erase(*id);
    write_failed();
  }

  if (cancel_key) {
    std::erase_if(pending_listen, [&](const PendingListen& p) { return p.key == *cancel_key; });
    acked_subscriptions.erase(*cancel_key);
  }
  if (!id || method.empty()) return;

  if (method == "ping") {
    send_answer(result_message(nullptr, json::object()), *id);
    return;
  }
  if (method == "initialize" || method == "tools/list" || method == "prompts/list" || method == "resources/list" ||
      method == "resources/templates/list" || method == "server/discover") {
    if (auto answer = offline_answer(opts.config.value_or(""), msg, method)) {
      send_answer(result_message(nullptr, std::move(*answer)), *id);
      return;
    }
  } else if (method == "subscriptions/listen") {
    acknowledge_listen(msg, line, *id, modern);
    return;
  }
  launch_path(line, method, *id, modern, msg);
}

void Shim::acknowledge_listen(const json& msg, const std::string& line, const std::string& key, bool modern) {
  json caps;
  if (auto discover = offline_answer(opts.config.value_or(""), msg, "server/discover"))
    if (const json* c = at(*discover, {"capabilities"})) caps = *c;
  json requested;
  if (const json* r = at(msg, {"params", "notifications"})) requested = *r;

  json granted = json::object();
  auto asked = [&](std::string_view name) { return is_true(at(requested, {name})); };
  if (asked("toolsListChanged") && is_true(at(caps, {"tools", "listChanged"}))) granted["toolsListChanged"] = true;
  if (asked("promptsListChanged") && is_true(at(caps, {"prompts", "listChanged"})))
    granted["promptsListChanged"] = true;
  if (asked("resourcesListChanged") && is_true(at(caps, {"resources", "listChanged"})))
    granted["resourcesListChanged"] = true;
  if (const json* subs = at(requested, {"resourceSubscriptions"}); subs && is_true(at(caps, {"resources", "subscribe"})))
    granted["resourceSubscriptions"] = *subs;

  // Written member by member, so that the id goes out as the client wrote it.
  write_stdout(R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":{)"
               R"("io.modelcontextprotocol/subscriptionId":)" +
               key + R"(},"notifications":)" + dump(granted) + "}}");

  acked_subscriptions.insert(key);
  std::erase_if(pending_listen, [&](const PendingListen& p) { return p.key == key; });
  pending_listen.push_back(PendingListen{key, line, modern});
}

std::optional<json> Shim::offline_answer(const fs::path& config, const json& message, std::string_view method) {
  if (config.empty() || !config.has_filename()) return std::nullopt;
  auto text = read_file(config.parent_path() / "mcp-manifest.json");
  if (!text || !valid_utf8(*text)) return std::nullopt;
  auto manifest = parse_one(routing_text(*text));
  if (!manifest) return std::nullopt;
  const json* section = at(*manifest, {modern_flag(message) ? "modern" : "legacy"});
  if (!section || !section->is_object()) return std::nullopt;
  const json* found = at(*section, {method});
  if (!found || found->is_null() || (found->is_object() && found->contains("error"))) return std::nullopt;
  json entry = *found;
  if (method == "initialize") {
    std::string requested;
    if (const json* v = at(message, {"params", "protocolVersion"}); v && v->is_string()) requested = v->get<std::string>();
    const json* legacy = at(entry, {"legacyVersions"});
    if (legacy && legacy->is_array() &&
        std::any_of(legacy->begin(), legacy->end(), [&](const json& v) { return v.is_string() && v == requested; }))
      entry["protocolVersion"] = requested;
  }
  return entry;
}

void Shim::on_pipe_line(std::uint64_t gen, const std::string& line) {
  if (!pipe || gen != pipe_gen) return;
  const std::string text = routing_text(line);
  bool pruned = false;
  auto parsed = parse_message(text, pruned);
  const json* v = parsed ? &*parsed : nullptr;
  if (v && v->is_object() && !v->empty()) {
    if (v->contains("method")) {
      if ((*v)["method"] == "notifications/subscriptions/acknowledged") {
        const json* meta = at(*v, {"params", "_meta"});
        const json* sid = meta ? at(*meta, {"io.modelcontextprotocol/subscriptionId"}) : nullptr;
        // The relay already acknowledged this one while the application was closed.
        if (sid &&
            acked_subscriptions.erase(dsp::json_ids::own_text(
                text, *sid, {"params", "_meta", "io.modelcontextprotocol/subscriptionId"})))
          return;
      }
    } else if (const json* id = at(*v, {"id"})) {
      std::string key = dsp::json_ids::own_text(text, *id, {"id"});
      if (replay_ids.erase(key)) return;  // answers a replayed initialize
      inflight.erase(key);
      acked_subscriptions.erase(key);
      if (cancelled_ids.erase(key)) return;  // the client no longer awaits it
    }
  }
  write_stdout(line);
}

// ---- the launch path and the main loop ----

void Shim::launch_path(const std::string& line, const std::string& method, const std::string& key, bool modern,
                       const json& message) {
  std::optional<std::string> token;
  if (const json* t = at(message, {"params", "_meta", "progressToken"}))
    token = dsp::json_ids::own_text(routing_text(line), *t, {"params", "_meta", "progressToken"});
  // This request is itself about to go out: a new link must not replay it.
  std::unique_ptr<json> held;
  std::optional<std::string> held_line;
  bool took = method == "initialize";
  if (took) {
    held = std::move(initialize);
    held_line = std::exchange(initialize_line, std::nullopt);
  }

  std::string failure(kNotRunning);
  if (!pipe) {
    auto outcome = connect_once();
    if (auto* f = std::get_if<Failed>(&outcome)) {
      failure = fmt::format("{} ({})", kNotRunning, f->text);
    } else if (std::holds_alternative<NotRunning>(outcome)) {
      launch_and_wait(token, failure);
    }
  }
  if (took) {
    initialize = std::move(held);
    initialize_line = std::move(held_line);
  }

  if (pipe) {
    inflight[key] = Inflight{method, modern};
    if (pipe->write_all(line + "\n")) return;
    inflight.erase(key);
    write_failed();
    reply_failure(key, method, modern, kNotRunning);
    return;
  }
  reply_failure(key, method, modern, failure);
}

void Shim::launch_and_wait(const std::optional<std::string>& token, std::string& failure) {
  auto now = Clock::now();
  if (!opts.autolaunch) return;
  if (last_launch && std::chrono::duration_cast<std::chrono::seconds>(now - *last_launch) < kLaunchSpacing) return;
  auto cfg = read_config(opts.config.value_or(""));
  if (!cfg || !cfg->app_exe_path) return;
  std::error_code ec;
  if (!fs::exists(*cfg->app_exe_path, ec)) return;

  const std::string& exe = *cfg->app_exe_path;
  last_launch = now;
  std::vector<std::string> args = cfg->app_args;
  args.push_back("--launched-by-agent=" + opts.client);
  if (auto err = spawn_detached(exe, args)) {
    diag(fmt::format("couldn't launch {}: {}", exe, *err));
    return;
  }
  diag(fmt::format("launched {}", exe));

  auto start = Clock::now();
  auto seconds_since_start = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  };
  long long last_progress = -1;
  for (long long n = 1;; ++n) {
    if (seconds_since_start() >= kLaunchWaitSeconds) {
      failure = fmt::format("{} (it was launched but didn't open its agent connection within {} s)", kNotRunning,
                            kLaunchWaitSeconds);
      return;
    }
    std::this_thread::sleep_for(kPoll);
    if (token && n % 3 == 0) {
      long long progress = seconds_since_start();
      // Progress must grow with every notification; a repeated second is skipped.
      if (progress > last_progress) {
        last_progress = progress;
        // Written member by member, so that the token goes out as the client wrote it.
        write_stdout(fmt::format(R"({{"jsonrpc":"2.0","method":"notifications/progress","params":{{)"
                                 R"("message":"Starting Zelvo Studio…","progress":{},"progressToken":{},"total":{}}}}})",
                                 progress, *token, kLaunchWaitSeconds));
      }
    }
    if (std::holds_alternative<Connected>(connect_once())) return;
  }
}

void run(Opts opts) {
  std::signal(SIGPIPE, SIG_IGN);
  auto channel = std::make_shared<Channel>();
  start_thread([tx = channel] { stdin_reader(tx); });
  Shim shim(channel, std::move(opts));

  std::visit(Overloaded{
                 [](const NotRunning&) {
                   diag("Zelvo Studio isn't running; answering discovery offline until a tool needs it");
                 },
                 [](const Failed& f) { diag(fmt::format("couldn't connect yet: {}", f.text)); },
                 [](const Connected&) {},
             },
             shim.connect_once());

  for (;;) {
    Event e = channel->recv();
    if (auto* s = std::get_if<Stdin>(&e)) {
      shim.on_stdin(s->line);
    } else if (auto* c = std::get_if<PipeClosed>(&e)) {
      shim.disconnect(c->gen, "the app closed the connection");
    } else if (auto* l = std::get_if<PipeLine>(&e)) {
      shim.on_pipe_line(l->gen, l->line);
    } else {
      // End of input: requests still in flight stay unanswered, as nobody reads them.
      shim.shut_link();
      return;
    }
  }
}

}  // namespace mcp::shim

namespace mcp {

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = shim::process_env();
  auto cl = shim::parse_command_line(args, env);
  for (const auto& a : cl.unknown) shim::diag(fmt::format("ignoring unknown argument {}", shim::utf8_lossy(a)));
  auto print = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  switch (cl.info) {
    case shim::Info::version:
      print(shim::version_line());
      return 0;
    case shim::Info::help:
      print(shim::help_text());
      return 0;
    case shim::Info::print_config_path:
      print(shim::default_config_path(env).string() + "\n");
      return 0;
    case shim::Info::none:
      break;
  }
  if (!cl.opts.config) cl.opts.config = shim::default_config_path(env).string();
  shim::run(std::move(cl.opts));
  return 0;
}

}  // namespace mcp
