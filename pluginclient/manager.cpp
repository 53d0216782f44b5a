/*
 * Speaks JSON lines with the plug-in host process and keeps the table of running plug-in
 * instances. A message gets an id and an entry in the connection's pending table before it goes
 * down the host's stdin; the thread that reads stdout matches the answer to that entry and wakes a
 * blocked caller or runs a callback. Starting an instance makes its shared block, registers it
 * with the connection and sends "load", whose answer settles the instance's outcome. Events from
 * the host and from failures gather in one bounded queue until the application drains them.
 * Whoever takes an entry out of the pending table must complete it, and does so after releasing
 * the table's lock.
 */
#include "pluginclient/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"

namespace pluginclient::manager {

// The slot a blocked request() sleeps on. Caller and completer share ownership, because the caller
// may wake and return before the completer has finished notify_all().
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Reply> value;
};

// One pending entry: a sleeping caller or a callback. It is completed by whoever removed it from
// the table, which is what makes an answer, a failed write and the host's end exclude each other.
struct Waiter {
  std::variant<std::shared_ptr<OneShot>, std::function<void(Reply)>> to;

  void complete(Reply r) {
    if (auto* shot = std::get_if<std::shared_ptr<OneShot>>(&to)) {
      {
        // Set under the lock so that a caller between its check of the value and its sleep can't
        // miss the wake-up.
        std::lock_guard lock((*shot)->mu);
        (*shot)->value = std::move(r);
      }
      (*shot)->cv.notify_all();
    } else if (auto& cb = std::get<std::function<void(Reply)>>(to)) {
      // Runs on the completing thread: the stdout reader for an answer, the wait thread when the
      // host ends, or the sender itself when its write fails. A slow callback on the reader holds
      // back the lines after it.
      cb(std::move(r));
    }
  }
};

void print_err(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

namespace {

// The request line: the fields (an empty object when they are not one) with
// "id" and "cmd" set over them.
nlohmann::json request_line(std::string_view cmd, std::uint64_t id, const nlohmann::json& fields) {
  nlohmann::json req = fields.is_object() ? fields : nlohmann::json::object();
  // Set after the copy, so a field of the same name can't replace the id the answer is matched by.
  req["id"] = id;
  req["cmd"] = cmd;
  return req;
}

// The first `n` characters of UTF-8 text: cut before the lead byte of the
// character after them.
std::string_view first_chars(std::string_view s, std::size_t n) {
  // Continuation bytes (10xxxxxx) are not counted. For "aéb" and n = 2, 'a' and the lead byte of
  // 'é' count, its second byte is skipped, and 'b' finds the count at 2, so the cut falls after
  // three bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) return s.substr(0, i);
  }
  return s;
}

// The library stores integers as signed or unsigned, so both are handled; 5.0, "5" and -5 all give
// nothing.
std::optional<std::uint64_t> non_negative(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::string text_or(const nlohmann::json& o, const char* key, const char* fallback) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

Conn::Conn(std::uint64_t id_, std::uint32_t pid_, int stdin_fd_, int pidfd_)
    : stdin_fd(stdin_fd_), id(id_), pid(pid_), pidfd(pidfd_) {}

// The wait thread may have closed stdin already and left -1 here. The pidfd stays open until the
// last owner goes, since kill() and the wait thread use it without a lock.
Conn::~Conn() {
  if (stdin_fd >= 0) ::close(stdin_fd);
  if (pidfd >= 0) ::close(pidfd);
}

// Holds the lock for the whole line, since a pipe may accept it in several pieces and another
// thread's line must not land between them. A full pipe blocks the caller and the other writers
// until the host reads on.
dsp::Status Conn::write_line(const nlohmann::json& message) {
  const std::string text = dsp::json_clean::dump(message) + "\n";
  std::lock_guard lock(stdin_mu);
  if (stdin_fd < 0) return dsp::Error{"The plugin host is not running"};
  std::size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(stdin_fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return dsp::Error{fmt::format("Plugin host pipe: {}", std::strerror(errno))};
    if (n == 0) return dsp::Error{"Plugin host pipe: failed to write whole buffer"};
    at += static_cast<std::size_t>(n);
  }
  return {};
}

Reply Conn::request(std::string_view cmd, const nlohmann::json& fields, std::chrono::nanoseconds deadline,
                    bool patient) {
  if (!alive.load()) return dsp::Error{"The plugin host is not running"};
  const std::uint64_t rid = next_id.fetch_add(1);
  auto shot = std::make_shared<OneShot>();
  {
    // Entered before the write, because the reader thread may see the answer before write_line()
    // returns.
    std::lock_guard lock(pending_mu);
    pending[rid] = std::make_unique<Waiter>(Waiter{shot});
  }
  // True means the entry was still there, so no completer will touch this request any more; false
  // means one has taken it.
  auto take_entry = [&] {
    std::lock_guard lock(pending_mu);
    return pending.erase(rid) > 0;
  };
  if (auto sent = write_line(request_line(cmd, rid, fields)); !sent) {
    take_entry();
    return dsp::Error{sent.error()};
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point asked = Clock::now();
  // The answer may wait behind a long line still coming in or being read
  // when the deadline comes: that one line, and no later one, moves the
  // deadline on from its last piece. A line that ended before was no line
  // the answer waited behind, so a hung host whose other threads write
  // long lines still misses its deadline.
  std::uint64_t behind = 0;
  Clock::time_point from = asked;
  auto until = [&] {
    if (patient) {
      const std::uint64_t number = long_line_number.load();
      const bool reading = long_lines_read.load() > 0;
      const bool moving = long_line_coming.load() || reading;
      const Clock::time_point moved{std::chrono::duration_cast<Clock::duration>(
          std::chrono::nanoseconds(long_line_ns.load()))};
      if (behind == 0 && moving) behind = number;
      if (behind != 0 && number == behind) from = std::max({from, moved, reading ? Clock::now() : from});
    }
    return from + deadline;
  };
  std::unique_lock lock(shot->mu);
  bool answered = false;
  for (auto end = until(); !answered; end = until()) {
    answered = shot->cv.wait_until(lock, end, [&] { return shot->value.has_value(); });
    // The wait ended at a deadline worked out before it; the long line may have moved on
    // meanwhile, so only a fresh deadline that has also passed ends the loop.
    if (!answered && Clock::now() >= until()) break;
  }
  if (!answered) {
    lock.unlock();
    // With the entry gone, a late answer finds nobody waiting and handle_line() drops it.
    if (take_entry()) return dsp::Error{fmt::format("The plugin host didn't answer '{}' in time", cmd)};
    // Taken by a completer at the deadline: its answer is on the way.
    lock.lock();
    // Needs no deadline: the completer that removed the entry goes straight on to set the value.
    shot->cv.wait(lock, [&] { return shot->value.has_value(); });
  }
  return std::move(*shot->value);
}

// Doesn't wait for the answer. Without a callback there is no entry, so the answer and a write
// error are both dropped. With one, a failure may run it on this thread before the call returns,
// so the caller must hold no lock that the callback takes.
void Conn::send_async(std::string_view cmd, const nlohmann::json& fields, std::function<void(Reply)> callback) {
  const std::uint64_t rid = next_id.fetch_add(1);
  const nlohmann::json line = request_line(cmd, rid, fields);
  if (callback) {
    if (!alive.load()) {
      callback(dsp::Error{"The plugin host is not running"});
      return;
    }
    std::lock_guard lock(pending_mu);
    pending[rid] = std::make_unique<Waiter>(Waiter{std::move(callback)});
  }
  auto sent = write_line(line);
  if (sent) return;
  std::unique_ptr<Waiter> mine;
  {
    // The host's end may have emptied the table already, and then the callback has had its
    // failure. An entry added after that is still here: the wait thread closes stdin before it
    // calls fail_pending(), so the write above fails and this thread completes it.
    std::lock_guard lock(pending_mu);
    if (auto it = pending.find(rid); it != pending.end()) {
      mine = std::move(it->second);
      pending.erase(it);
    }
  }
  if (mine) mine->complete(dsp::Error{sent.error()});
}

// Swaps the table out first, so a callback may send again, which locks pending_mu.
void Conn::fail_pending(const std::string& error) {
  std::unordered_map<std::uint64_t, std::unique_ptr<Waiter>> taken;
  {
    std::lock_guard lock(pending_mu);
    taken.swap(pending);
  }
  for (auto& [rid, w] : taken) w->complete(dsp::Error{error});
}

void Conn::handle_line(std::string_view raw) {
  const std::string_view line = dsp::json_clean::trim(raw);
  if (line.empty()) return;
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (msg.is_discarded()) {
    // Text that isn't JSON, such as a plug-in printing to stdout, goes to the log, cut to 300
    // characters.
    print_err(fmt::format("[pluginhost:stdout] {}\n", first_chars(line, 300)));
    return;
  }
  if (!msg.is_object()) return;
  const auto rid = non_negative(msg, "id");
  // An id without "event" marks an answer. Only a JSON true in "ok" is success, with null for
  // missing data; otherwise the host's message or the general text becomes the error.
  if (rid && !msg.contains("event")) {
    Reply r = dsp::Error{"Plugin host error"};
    if (auto ok = msg.find("ok"); ok != msg.end() && *ok == true) {
      auto data = msg.find("data");
      r = std::make_shared<const nlohmann::json>(data != msg.end() ? std::move(*data) : nlohmann::json());
    } else if (auto m = msg.find("message"); m != msg.end() && m->is_string()) {
      r = dsp::Error{m->get<std::string>()};
    }
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lock(pending_mu);
      if (auto it = pending.find(*rid); it != pending.end()) {
        w = std::move(it->second);
        pending.erase(it);
      }
    }
    if (w) w->complete(std::move(r));
    return;
  }
  auto ev = msg.find("event");
  if (ev == msg.end() || !ev->is_string()) return;
  const std::string name = ev->get<std::string>();
  // Declared outside the locked block: if this becomes the last reference, ~Inst runs after
  // instances_mu is released, and it takes that lock itself.
  std::shared_ptr<Inst> inst;
  if (auto n = non_negative(msg, "inst")) {
    std::lock_guard lock(instances_mu);
    if (auto it = instances.find(*n); it != instances.end()) inst = it->second.lock();
  }
  if (name == "pluginError") {
    if (!inst) return;
    inst->crashed.store(true);
    inst->channel.word(shm::off::status).store(shm::Crashed, std::memory_order_release);
    if (inst->live) {
      push_event({{"event", "plugin"},
                  {"kind", "crashed"},
                  {"keys", {inst->key}},
                  {"names", {inst->name}},
                  {"message", fmt::format("{} {}; it is silent until you reload plugins.", inst->name,
                                          text_or(msg, "message", "stopped working"))}});
    }
  } else if (name == "editorClosed") {
    if (inst && inst->live) push_event({{"event", "plugin"}, {"kind", "editor"}, {"key", inst->key}, {"open", false}});
  } else if (name == "log") {
    const std::string level = text_or(msg, "level", "info");
    const std::string text = text_or(msg, "message", "");
    print_err(fmt::format("[pluginhost] [{}] {}\n", level, text));
    if (level == "error" || level == "warn") {
      push_event({{"event", "log"}, {"level", level}, {"message", fmt::format("Plugin host: {}", text)}});
    }
  } else if (name == "param") {
    if (!inst || !inst->live) return;
    // A value that is no number goes out as 0, and a missing or negative parameter id as "0".
    auto v = msg.find("value");
    const double value = v != msg.end() && v->is_number() ? v->get<double>() : 0.0;
    push_event({{"event", "plugin"},
                {"kind", "param"},
                {"key", inst->key},
                {"paramId", std::to_string(non_negative(msg, "paramId").value_or(0))},
                {"value", dsp::json_clean::f64(value)}});
  }
}

Inst::Inst(std::string key_, std::string plugin_id_, std::string name_, std::shared_ptr<Conn> conn_,
           std::uint64_t number_, shm::Channel channel_, bool live_)
    : key(std::move(key_)),
      plugin_id(std::move(plugin_id_)),
      name(std::move(name_)),
      conn(std::move(conn_)),
      number(number_),
      channel(std::move(channel_)),
      live(live_) {}

// Locks instances_mu and, for a live instance, by_key_mu, so the last reference must not be
// dropped while either is held.
Inst::~Inst() {
  channel.word(shm::off::close).store(1, std::memory_order_release);
  {
    std::lock_guard lock(conn->instances_mu);
    conn->instances.erase(number);
  }
  if (conn->alive.load()) conn->send_async("unload", {{"inst", number}});
  if (live) {
    // Only a stale entry goes: a newer instance under the same key stays.
    std::lock_guard lock(g().by_key_mu);
    // This instance's own weak pointer has expired by the time its destructor runs, while that of
    // a successor still in use has not.
    if (auto it = g().by_key.find(key); it != g().by_key.end() && it->second.expired()) g().by_key.erase(it);
  }
}

// A later outcome replaces an earlier one: after a good load, the host's end turns what
// wait_loaded() returns into a failure.
void Inst::set_loaded(Reply outcome) {
  {
    std::lock_guard lock(loaded_mu_);
    loaded_ = std::move(outcome);
  }
  loaded_cv_.notify_all();
}

// Returns a copy, so several threads may wait. Time counts from the call: with a timeout of 10 s,
// a wake-up at 4 s without an outcome leaves 6 s to wait.
Reply Inst::wait_loaded(std::chrono::nanoseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(loaded_mu_);
  for (;;) {
    if (loaded_) return *loaded_;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return dsp::Error{fmt::format("{} took too long to load", name)};
    loaded_cv_.wait_for(lock, timeout - elapsed);
  }
}

std::uint32_t Inst::status() const { return channel.word(shm::off::status).load(std::memory_order_acquire); }

Globals& g() {
  // Never freed: host threads may still touch it while the process ends.
  static Globals* globals = new Globals();
  return *globals;
}

// A number outside the four named states also reads as "crashed".
std::string_view state_name(std::uint32_t status) {
  switch (status) {
    case shm::Loading: return "loading";
    case shm::Ok: return "ok";
    case shm::Paused: return "paused";
    case shm::Failed: return "failed";
    default: return "crashed";
  }
}

std::shared_ptr<Inst> live_instance(std::string_view key) {
  Globals& gl = g();
  std::lock_guard lock(gl.by_key_mu);
  auto it = gl.by_key.find(std::string(key));
  return it == gl.by_key.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<Inst>> live_instances() {
  Globals& gl = g();
  // Declared before the lock, so the references gathered here outlive it; dropping a last one
  // under by_key_mu would make ~Inst wait for a lock this thread holds.
  std::vector<std::shared_ptr<Inst>> out;
  std::lock_guard lock(gl.by_key_mu);
  for (const auto& [key, weak] : gl.by_key) {
    if (auto inst = weak.lock()) out.push_back(std::move(inst));
  }
  return out;
}

namespace {

std::atomic<ChannelMaker> channel_maker{&shm::Channel::create};

// The outcome of "load", given exactly once.
void on_load_reply(const StartRequest& req, const std::shared_ptr<Conn>& conn, const std::weak_ptr<Inst>& weak,
                   Reply r) {
  // Comes before the early return: the watchdog allows a ping 60 s instead of 3 s while this count
  // isn't zero, so it must fall even when the instance is gone.
  conn->loads_in_flight.fetch_sub(1);
  auto inst = weak.lock();
  if (!inst) return;
  if (!r) {
    inst->channel.word(shm::off::status).store(shm::Failed, std::memory_order_release);
    // When the host dies during a load, this runs first through fail_pending(); the wait thread
    // then finds the mark set and leaves the instance out of its crash report, so it is reported
    // as a failed load alone.
    inst->crashed.store(true);
    if (inst->live) {
      push_event({{"event", "plugin"},
                  {"kind", "loadFailed"},
                  {"key", req.key},
                  {"pluginId", req.type_id},
                  {"message", fmt::format("{} failed to load: {}", req.name, r.error())}});
    }
  } else {
    const nlohmann::json& d = **r;
    auto it = d.is_object() ? d.find("hasEditor") : d.end();
    inst->has_editor.store(d.is_object() && it != d.end() && it->is_boolean() && it->get<bool>());
  }
  // Last, so that a thread woken by it already sees the status and the editor flag.
  inst->set_loaded(std::move(r));
}

}  // namespace

void set_channel_maker(ChannelMaker make) { channel_maker.store(make); }

std::optional<std::string> platform_refusal() {
  if (channel_maker.load() != &shm::Channel::create) return std::nullopt;
  // The platform's block always refuses; its sentence is the reason.
  auto refused = shm::Channel::create("probe");
  if (refused) return std::nullopt;
  return refused.error();
}

// Returns while the plug-in is still loading; wait_loaded() gives the outcome. An error here means
// there is no host or no shared block, whereas a "load" that can't be sent still returns an
// instance, already marked as failed.
dsp::Result<std::shared_ptr<Inst>> start_instance(const StartRequest& req) {
  auto conn = connection();
  if (!conn) {
    // Without a block no host could serve the instance anyway: a missing
    // host is not what the musician needs to hear.
    if (auto refusal = platform_refusal()) return dsp::Error{std::move(*refusal)};
    return dsp::Error{conn.error()};
  }
  const std::uint64_t number = g().next_inst.fetch_add(1);
  // Process, connection and instance number together keep names apart, as in
  // "ZelvoStudioPlug-4242-1-7" for the seventh instance on connection 1.
  const std::string base = fmt::format("ZelvoStudioPlug-{}-{}-{}", ::getpid(), (*conn)->id, number);
  auto channel = channel_maker.load()(base);
  if (!channel) return dsp::Error{channel.error()};
  auto inst = std::make_shared<Inst>(req.key, req.type_id, req.name, *conn, number, std::move(*channel), req.realtime);
  {
    std::lock_guard lock((*conn)->instances_mu);
    (*conn)->instances[number] = inst;
  }
  if (req.realtime) {
    // Only real-time instances are found by key. A new one takes over the key even while the old
    // one still exists.
    std::lock_guard lock(g().by_key_mu);
    g().by_key[req.key] = inst;
  }
  nlohmann::json fields = {{"inst", number},
                           {"shm", base},
                           {"format", req.format},
                           {"pluginId", req.plugin_id},
                           {"path", req.path},
                           {"kind", req.kind},
                           {"sampleRate", dsp::json_clean::f32(req.sample_rate)},
                           {"maxFrames", shm::kMaxFrames},
                           {"state", req.state ? nlohmann::json(*req.state) : nlohmann::json(nullptr)},
                           {"realtime", req.realtime}};
  (*conn)->loads_in_flight.fetch_add(1);
  // Weak, so a pending load doesn't keep alive an instance its owner has dropped. The callback
  // does hold the connection, which in turn holds the callback, until the entry is taken out of
  // the pending table.
  std::weak_ptr<Inst> weak = inst;
  (*conn)->send_async("load", fields, [req, conn = *conn, weak](Reply r) {
    on_load_reply(req, conn, weak, std::move(r));
  });
  return inst;
}

// Read at the next start of a host; one already running stays. Nothing brings back the environment
// variable and the engine's folder.
void set_host_exe(std::optional<std::string> path) {
  std::lock_guard lock(g().host_exe_mu);
  g().host_exe = std::move(path);
}

std::vector<nlohmann::json> drain_events() {
  // Spares the lock when nothing is queued. An event pushed just after this check leaves the flag
  // set for the next call.
  if (!g().has_events.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(g().events_mu);
  g().has_events.store(false, std::memory_order_relaxed);
  return std::exchange(g().events, {});
}

void push_event(nlohmann::json event) {
  std::lock_guard lock(g().events_mu);
  // A full queue drops the new event and keeps the older ones.
  if (g().events.size() < kMaxEvents) g().events.push_back(std::move(event));
  g().has_events.store(!g().events.empty(), std::memory_order_release);
}

nlohmann::json status() {
  nlohmann::json pid = nullptr;
  {
    // Doesn't start a host, but may wait for one: connection() holds this lock while it starts the
    // process.
    std::lock_guard lock(g().conn_mu);
    if (g().conn && g().conn->alive.load()) pid = g().conn->pid;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& inst : live_instances()) {
    list.push_back({{"key", inst->key},
                    {"pluginId", inst->plugin_id},
                    {"name", inst->name},
                    {"state", state_name(inst->status())},
                    {"hasEditor", inst->has_editor.load()}});
  }
  return {{"hostPid", pid}, {"instances", std::move(list)}};
}

}  // namespace pluginclient::manager
