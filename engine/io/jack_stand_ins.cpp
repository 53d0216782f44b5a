// libjack's functions stood in for, for the whole process; what each
// guards against is said at its own definition and in jack_stand_ins.h.
#include "engine/io/jack_stand_ins.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <RtAudio.h>
#include <db.h>
#include <fmt/format.h>
#include <dlfcn.h>
#include <jack/jack.h>
#include <jack/thread.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace engine::jack_stand_ins {

namespace {

// The thread that reads one client's notices from the server, seen from
// the read calls it makes (see read below). libjack keeps one table of the
// other clients' wake-up objects for the whole process, and each client's
// thread updates it, at its own pace, as the server adds and removes
// clients. The server gives a freed client number straight to the next
// client it opens: a thread still behind then drops the entry that the new
// client has just set up, and the new client's process thread finds it gone
// (a crash on freed memory, or a client that tells libjack its server has
// gone). And at a close, libjack cancels the thread wherever it is: inside
// that table's lock, the lock stays held for ever. A server that refuses a
// client once its thread has started (one that cannot answer in time, on a
// busy machine) closes the thread's socket, and libjack takes the end of that
// socket for the loss of the server, for every client of the process.
struct JackListener {
  enum State : int { kBusy, kWaiting, kHeld };
  std::atomic<int> state{kBusy};
  std::atomic<int> fd{-1};  // its socket, once it has read from it
  std::atomic<bool> opening{true};  // its client's open has not returned
  // Set once the thread has ended, whether it returned, exited or was
  // cancelled.
  std::atomic<bool> ended{false};
};

// Every JACK client this process opens, whoever opens it, is known here
// from its open to its close (see jack_client_open below). libjack, once a
// client of it has seen its server go, closes and frees every client of the
// process that is still open at the next jack_client_open; a later close of
// one of them, by its owner, is a close of freed memory, and that is how the
// engine crashed when its server died. So no client opens while one of a
// lost server is still open, each owner closing its own first, nor before
// the server of every open client has answered a request.
struct JackClientRec {
  jack_client_t* client = nullptr;
  std::uint64_t epoch = 0;  // the server losses seen before it opened
  std::string server;       // the name of its server
  // RtAudio's stream context when RtAudio opened it, and the shutdown
  // callback of any other owner that set one.
  std::atomic<CallbackInfo*> rtaudio{nullptr};
  std::atomic<JackShutdownCallback> owner_fn{nullptr};
  std::atomic<void*> owner_arg{nullptr};
  // The thread that reads the server's notifications.
  std::shared_ptr<JackListener> listener;
  // RtAudio's process callback and its argument, and the period it was set
  // up for (see jack_set_process_callback), with the client's output ports.
  JackProcessCallback rtaudio_process = nullptr;
  void* rtaudio_process_arg = nullptr;
  jack_nframes_t rtaudio_frames = 0;
  static constexpr std::size_t kMaxPorts = 64;
  std::array<std::atomic<jack_port_t*>, kMaxPorts> outputs{};
  std::atomic<std::size_t> output_count{0};
};

// The record of the client whose open this thread is in, while libjack
// starts that client's threads (see jack_thread_create).
thread_local JackClientRec* jack_opening = nullptr;

// libjack ends a client's notification thread, at the close, by an
// asynchronous cancel wherever the thread is. Cancelled while it holds the
// process-wide lock it takes for each client the server adds or removes, it
// leaves that lock held for ever, and every later open or close of the
// process waits on it: the server's shutdown sends such notices in a burst,
// so that is how a lost server's client could hang its close. The thread
// ends by itself once it reads the end of its dead server's socket; a
// client of a lost server closes only after that, or past this wait.
constexpr auto kJackListenerEnd = std::chrono::seconds(5);

void jack_await_listener(const JackClientRec& rec) {
  if (!rec.listener) return;
  const auto until = std::chrono::steady_clock::now() + kJackListenerEnd;
  while (!rec.listener->ended.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The start of a thread that libjack starts inside an open: it notes the
// thread's end, whether the thread returns, exits or is cancelled.
struct JackThreadStart {
  void* (*fn)(void*);
  void* arg;
  std::shared_ptr<JackListener> listener;
};

// The listener of the client whose notices this thread reads, if it is one.
thread_local JackListener* jack_listener_self = nullptr;

void* jack_thread_main(void* p) {
  JackThreadStart start = std::move(*static_cast<JackThreadStart*>(p));
  delete static_cast<JackThreadStart*>(p);
  jack_listener_self = start.listener.get();
  struct Ended {
    std::atomic<bool>& flag;
    ~Ended() { flag.store(true); }
  } ended{start.listener->ended};
  return start.fn(start.arg);
}

// Starts libjack's threads. The client's notification thread is the last
// that starts inside its open.
int jack_thread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
  JackClientRec* rec = jack_opening;
  if (!rec) return ::pthread_create(thread, attr, fn, arg);
  auto listener = std::make_shared<JackListener>();
  auto* start = new JackThreadStart{fn, arg, listener};
  const int res = ::pthread_create(thread, attr, &jack_thread_main, start);
  if (res != 0) {
    delete start;
    return res;
  }
  rec->listener = std::move(listener);
  return res;
}

// A held listener waits for libjack's cancel.
[[noreturn]] void jack_listener_hold_here() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// A listener's read: it waits for the server's next notice without taking
// it, so that a close can hold it there, outside libjack's locks. The end of
// its socket while its client opens is the server's refusal of that client,
// whose clean-up cancels the thread: it waits for that here.
using ReadFn = ssize_t (*)(int, void*, std::size_t);

ssize_t jack_listener_read(JackListener& l, ReadFn real, int fd, void* buf, std::size_t count) {
  l.fd.store(fd);
  l.state.store(JackListener::kWaiting);
  pollfd want{fd, POLLIN, 0};
  while (::poll(&want, 1, -1) < 0 && errno == EINTR) {
  }
  int waiting = JackListener::kWaiting;
  if (!l.state.compare_exchange_strong(waiting, JackListener::kBusy)) jack_listener_hold_here();
  const ssize_t got = real(fd, buf, count);
  if (got != static_cast<ssize_t>(count) && l.opening.load()) jack_listener_hold_here();
  return got;
}

// Whether the listener has dealt with everything the server has sent it
// so far. One that never read is no client's listener.
bool jack_listener_drained(const JackListener& l) {
  const int fd = l.fd.load();
  if (fd < 0) return true;
  if (l.state.load() == JackListener::kBusy) return false;
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return true;
  // Still not busy: it has not taken a notice since the count.
  return pending == 0 && l.state.load() != JackListener::kBusy;
}

// A listener that stays busy (its owner's callback blocked) holds an open or
// a close up this long at most, and they go ahead as libjack alone would.
constexpr auto kJackListenerWait = std::chrono::seconds(2);

struct JackClients {
  std::mutex mu;
  std::vector<JackClientRec*> open;  // guarded by mu
};

JackClients& jack_clients() {
  static JackClients c;
  return c;
}

// Server losses seen so far. One server's loss counts once, however many
// of its clients notice it: a client is on a lost server when its epoch is
// below this.
std::atomic<std::uint64_t> jack_losses{0};

// Set by the audio device: tells its RtAudio stream, by the stream's user
// data, that its server is gone.
std::atomic<StreamLostFn> stream_lost{nullptr};

// Tells the RtAudio stream behind a shutdown registration, if any, that its
// server is gone. Atomics only: it runs on threads libjack may cancel.
void mark_stream_lost(const CallbackInfo* info) {
  const StreamLostFn fn = stream_lost.load();
  if (info && info->userData && fn) fn(info->userData);
}

// Every client's shutdown callback. RtAudio's own answer to a loss is to
// close the stream on a thread of its own, outside the gate; it is never
// called: the loss is noted, and the stream's owner closes the stream once,
// inside the gate. libjack may cancel the thread that runs the callback at
// any point, so it only stores atomics (and calls another owner's callback).
void jack_client_lost(void* arg) {
  auto* rec = static_cast<JackClientRec*>(arg);
  std::uint64_t seen = rec->epoch;
  jack_losses.compare_exchange_strong(seen, seen + 1);
  mark_stream_lost(rec->rtaudio.load());
  if (auto fn = rec->owner_fn.load()) fn(rec->owner_arg.load());
}

// A client of a lost server is still open.
bool jack_lost_client_open() {
  auto& c = jack_clients();
  std::lock_guard lk(c.mu);
  const std::uint64_t losses = jack_losses.load();
  return std::any_of(c.open.begin(), c.open.end(), [&](const JackClientRec* r) { return r->epoch < losses; });
}

// The loss that `rec`'s server call failed on, counted from an opener's
// thread: libjack's note may precede our shutdown callback by any time, and
// comes with none when the server went before the callback was set. Every
// RtAudio stream of a lost server hears of it. Call inside the gate.
void jack_note_loss(JackClientRec& rec) {
  std::uint64_t seen = rec.epoch;
  jack_losses.compare_exchange_strong(seen, seen + 1);
  auto& c = jack_clients();
  std::lock_guard lk(c.mu);
  const std::uint64_t losses = jack_losses.load();
  for (auto* r : c.open)
    if (r->epoch < losses) mark_stream_lost(r->rtaudio.load());
}

// One request to the client's server, answered only while the server runs
// and libjack has not marked it gone. Call inside the gate, so that no
// owner closes the client meanwhile.
bool jack_server_answers(jack_client_t* client) {
  const char* name = jack_get_client_name(client);
  char* uuid = name ? jack_get_uuid_for_client_name(client, name) : nullptr;
  if (!uuid) return false;
  jack_free(uuid);
  return true;
}

// Asks the server of every open client, last thing before an open: libjack
// marks a server gone on its own thread before our shutdown callback counts
// the loss, and an open that reaches libjack after that mark closes and
// frees every client of the process. A failed request counts the loss.
// One client asks for each server: a server that went is gone for all of
// its clients, and with a client per MIDI port a question from each one
// cost a busy server dozens of round trips for every open.
bool jack_servers_answer() {
  std::vector<JackClientRec*> open;
  {
    auto& c = jack_clients();
    std::lock_guard lk(c.mu);
    for (auto* r : c.open)
      if (std::none_of(open.begin(), open.end(), [&](const JackClientRec* o) { return o->server == r->server; }))
        open.push_back(r);
  }
  for (auto* r : open)
    if (!jack_server_answers(r->client)) {
      jack_note_loss(*r);
      return false;
    }
  return true;
}

// Whether a server of this name listens for clients: its request socket is
// there. libjack sets up its process-wide state before it looks for the
// server, and that state includes JACK's shared metadata store; a process
// that ends while one of its threads is inside that set-up leaves the store
// locked, and every JACK client on the machine then hangs in its open until
// the store is removed. So with no server to talk to, libjack is not called.
// A name libjack would rewrite for its socket is left to libjack, and so is
// every open through a libjack of another kind (PipeWire's stands in for
// JACK's own under the same name, without these sockets).
bool jack_server_listening(const char* server, void* real_open) {
  static const bool shm_sockets = [real_open] {
    Dl_info info{};
    return ::dladdr(real_open, &info) != 0 && info.dli_fname && !std::strstr(info.dli_fname, "pipewire");
  }();
  if (!shm_sockets) return true;
  if (!server) server = std::getenv("JACK_DEFAULT_SERVER");
  const std::string name = server && *server ? server : "default";
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
  if (!plain) return true;
  struct stat st{};
  if (::stat("/dev/shm", &st) != 0) return true;  // not where this libjack keeps its sockets
  for (const std::string& path : {fmt::format("/dev/shm/jack_{}_{}_0", name, ::getuid()),
                                  fmt::format("/dev/shm/jack_{}_0", name)})
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  return false;
}

// Waits until every listener of the process has dealt with what the server
// sent it so far (see JackListener). Called once an open has returned: the
// server told every client of the removal of the last client with the new
// one's number before it opened the new one, and the new client's process
// thread starts only once it is activated, after this.
void jack_await_listeners() {
  std::vector<std::shared_ptr<JackListener>> listeners;
  {
    auto& c = jack_clients();
    std::lock_guard lk(c.mu);
    for (const auto* r : c.open)
      if (r->listener) listeners.push_back(r->listener);
  }
  const auto until = std::chrono::steady_clock::now() + kJackListenerWait;
  for (const auto& l : listeners)
    while (!l->ended.load() && !jack_listener_drained(*l) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Keeps a client's listener from taking another notice, so that libjack's
// cancel at the close finds it waiting for the server, inside none of
// libjack's locks. The client is deactivated first: the server waits for an
// active client's answer to some notices.
void jack_hold_listener(jack_client_t* client, const JackClientRec& rec) {
  if (!rec.listener || rec.listener->ended.load()) return;
  jack_deactivate(client);
  JackListener& l = *rec.listener;
  const auto until = std::chrono::steady_clock::now() + kJackListenerWait;
  for (;;) {
    int waiting = JackListener::kWaiting;
    if (l.state.compare_exchange_strong(waiting, JackListener::kHeld) || waiting == JackListener::kHeld) return;
    if (l.fd.load() < 0 || l.ended.load() || std::chrono::steady_clock::now() >= until)
      return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

JackClientRec* jack_find_client(jack_client_t* client) {
  auto& c = jack_clients();
  std::lock_guard lk(c.mu);
  for (auto* r : c.open)
    if (r->client == client) return r;
  return nullptr;
}

// Whether a callback is RtAudio's own.
bool jack_from_rtaudio(const void* fn) {
  Dl_info where{};
  return fn && ::dladdr(fn, &where) != 0 && where.dli_fname && std::strstr(where.dli_fname, "librtaudio") != nullptr;
}

// RtAudio's process callback, called in a cycle of another period than the
// one its stream was set up for, answers failure, and libjack then
// deactivates the client from its process thread and ends that thread. The
// server counts the client in its graph until that deactivation is served:
// every cycle in between waits on a client that never finishes, and the
// server asks it for its latencies while the stream's owner closes it (see
// jack_hold_listener), each question held up for the server's whole
// timeout. So such a cycle plays silence here and the client stays; the
// stream's owner hears of the new period and builds the stream again.
int jack_rtaudio_process(jack_nframes_t frames, void* arg) {
  auto* rec = static_cast<JackClientRec*>(arg);
  if (frames == rec->rtaudio_frames) {
    rec->rtaudio_process(frames, rec->rtaudio_process_arg);
    return 0;
  }
  const std::size_t n = std::min(rec->output_count.load(std::memory_order_acquire), JackClientRec::kMaxPorts);
  for (std::size_t i = 0; i < n; ++i)
    if (jack_port_t* port = rec->outputs[i].load(std::memory_order_relaxed))
      if (void* buf = jack_port_get_buffer(port, frames)) std::memset(buf, 0, frames * sizeof(float));
  return 0;
}

// libjack attaches the server's shared memory, and locks more than 100 MB of
// it into RAM, when the process's first client opens, and lets it go when
// the last one closes. With no stream open (no output yet, a listing, a MIDI
// rescan) every probe paid for that: a quarter of a second per client on a
// busy machine, against a thirtieth with another client open. So one client
// without ports, never activated, stays open while its server runs. Only
// touched inside the gate.
struct JackAnchor {
  jack_client_t* client = nullptr;
  bool opening = false;
};

JackAnchor& jack_anchor() {
  static JackAnchor a;
  return a;
}

// A lost server's anchor is closed before anything else opens (see
// JackClientRec).
void jack_release_lost_anchor() {
  auto& a = jack_anchor();
  if (!a.client) return;
  const JackClientRec* rec = jack_find_client(a.client);
  if (rec && rec->epoch >= jack_losses.load()) return;
  jack_client_t* lost = std::exchange(a.client, nullptr);
  if (rec) jack_client_close(lost);
}

// After a client of `server` (null: the default one) has opened.
void jack_hold_anchor(const char* server) {
  auto& a = jack_anchor();
  if (a.client || a.opening) return;
  a.opening = true;
  jack_status_t status{};
  const std::string name = own_client_prefix() + "-anchor";
  a.client = server ? jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                       &status, server)
                    : jack_client_open(name.c_str(), JackNoStartServer, &status);
  a.opening = false;
}

}  // namespace

std::recursive_mutex& gate() {
  static std::recursive_mutex mu;
  return mu;
}

const std::string& own_client_prefix() {
  static const std::string prefix = fmt::format("zelvo-studio-{}", ::getpid());
  return prefix;
}

const std::string& probe_client_name() {
  static const std::string name = own_client_prefix() + "-probe";
  return name;
}

void set_stream_lost(StreamLostFn fn) { stream_lost.store(fn); }

jack_client_t* client_of_stream(const void* user_data) {
  auto& c = jack_clients();
  std::lock_guard lk(c.mu);
  for (auto* r : c.open) {
    const CallbackInfo* info = r->rtaudio.load();
    if (info && info->userData == user_data) return r->client;
  }
  return nullptr;
}

bool server_answers(jack_client_t* client) { return jack_server_answers(client); }

void note_loss(jack_client_t* client) {
  if (JackClientRec* rec = jack_find_client(client)) jack_note_loss(*rec);
}

bool client_answers(jack_client_t* client) {
  JackClientRec* rec = jack_find_client(client);
  if (!rec || rec->epoch < jack_losses.load()) return false;
  if (jack_server_answers(client)) return true;
  jack_note_loss(*rec);
  return false;
}

}  // namespace engine::jack_stand_ins

// These take the place of libjack's own for the whole process (see the
// head of jack_stand_ins.h), so that every client's open and close is known
// (see JackClientRec above).

extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  using Fn = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  using OnShutdown = void (*)(jack_client_t*, JackShutdownCallback, void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_client_open"));
  static const OnShutdown on_shutdown = reinterpret_cast<OnShutdown>(::dlsym(RTLD_NEXT, "jack_on_shutdown"));
  namespace js = engine::jack_stand_ins;
  const auto refuse = [status] {
    if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  };
  auto gate = std::unique_lock(engine::jack_stand_ins::gate());
  js::jack_release_lost_anchor();
  // Refused as if no server answered, until the owners of a lost server's
  // clients have closed them; libjack would free those clients under them.
  if (!real || !on_shutdown || js::jack_lost_client_open() || !js::jack_servers_answer())
    return refuse();
  const char* server = nullptr;
  if (options & JackServerName) {
    va_list ap;
    va_start(ap, status);
    server = va_arg(ap, const char*);
    va_end(ap);
  }
  if (!js::jack_server_listening(server, reinterpret_cast<void*>(real))) return refuse();
  // RtAudio's probes have fixed names, and a client's notification socket
  // is named after the client alone, whatever its server: two processes
  // probing at once, each on a server of its own, would take each other's
  // notices. A probe here goes by this process's own name.
  if (name && (std::strcmp(name, "RtApiJackCount") == 0 || std::strcmp(name, "RtApiJackInfo") == 0))
    name = js::probe_client_name().c_str();
  static std::once_flag creator;
  std::call_once(creator, [] { jack_set_thread_creator(&js::jack_thread_create); });
  auto* rec = new js::JackClientRec();
  rec->epoch = js::jack_losses.load();
  const char* server_name = server ? server : std::getenv("JACK_DEFAULT_SERVER");
  rec->server = server_name && *server_name ? server_name : "default";
  js::jack_opening = rec;
  jack_client_t* client = server ? real(name, options, status, server) : real(name, options, status);
  js::jack_opening = nullptr;
  if (rec->listener) rec->listener->opening.store(false);
  if (!client) {
    delete rec;
    return nullptr;
  }
  rec->client = client;
  on_shutdown(client, &js::jack_client_lost, rec);
  {
    auto& c = js::jack_clients();
    std::lock_guard lk(c.mu);
    c.open.push_back(rec);
  }
  // A server that went before the callback was set never calls it.
  if (!js::jack_server_answers(client)) {
    js::jack_note_loss(*rec);
    jack_client_close(client);
    return refuse();
  }
  js::jack_await_listeners();
  js::jack_hold_anchor(server);
  return client;
}

extern "C" int jack_client_close(jack_client_t* client) {
  using Fn = int (*)(jack_client_t*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_client_close"));
  namespace js = engine::jack_stand_ins;
  auto gate = std::unique_lock(engine::jack_stand_ins::gate());
  js::JackClientRec* rec = nullptr;
  {
    auto& c = js::jack_clients();
    std::lock_guard lk(c.mu);
    auto it = std::find_if(c.open.begin(), c.open.end(), [&](const js::JackClientRec* r) { return r->client == client; });
    if (it != c.open.end()) {
      rec = *it;
      c.open.erase(it);
    }
  }
  if (rec && rec->epoch < js::jack_losses.load()) js::jack_await_listener(*rec);
  if (rec) js::jack_hold_listener(client, *rec);
  const int res = real ? real(client) : -1;
  delete rec;  // the close has joined the thread that runs the shutdown callback
  return res;
}

// A shutdown callback that RtAudio sets is kept from libjack (see
// jack_client_lost); any other owner's is called after the loss is noted.
extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg) {
  using Fn = void (*)(jack_client_t*, JackShutdownCallback, void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_on_shutdown"));
  namespace js = engine::jack_stand_ins;
  js::JackClientRec* rec = js::jack_find_client(client);
  if (!rec) {
    if (real) real(client, callback, arg);
    return;
  }
  if (js::jack_from_rtaudio(reinterpret_cast<void*>(callback))) {
    auto* info = static_cast<CallbackInfo*>(arg);
    rec->rtaudio.store(info);
    // its server's loss may be known already
    if (rec->epoch < js::jack_losses.load()) js::mark_stream_lost(info);
    return;
  }
  rec->owner_arg.store(arg);
  rec->owner_fn.store(callback);
}

// RtAudio's process callback runs behind jack_rtaudio_process, which keeps
// cycles of another period from it; every other goes straight through.
extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* arg) {
  using Fn = int (*)(jack_client_t*, JackProcessCallback, void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_set_process_callback"));
  namespace js = engine::jack_stand_ins;
  if (!real) return -1;
  js::JackClientRec* rec = js::jack_find_client(client);
  if (!rec || !js::jack_from_rtaudio(reinterpret_cast<void*>(callback))) return real(client, callback, arg);
  rec->rtaudio_process = callback;
  rec->rtaudio_process_arg = arg;
  // RtAudio has just read the period it sets its stream up for.
  rec->rtaudio_frames = jack_get_buffer_size(client);
  return real(client, &js::jack_rtaudio_process, rec);
}

// The audio output ports of each client are known, so that a cycle kept
// from RtAudio can play silence on them.
extern "C" jack_port_t* jack_port_register(jack_client_t* client, const char* name, const char* type,
                                           unsigned long flags, unsigned long size) {
  using Fn = jack_port_t* (*)(jack_client_t*, const char*, const char*, unsigned long, unsigned long);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_port_register"));
  namespace js = engine::jack_stand_ins;
  if (!real) return nullptr;
  jack_port_t* port = real(client, name, type, flags, size);
  if (!port || !(flags & JackPortIsOutput) || !type || std::strcmp(type, JACK_DEFAULT_AUDIO_TYPE) != 0) return port;
  if (js::JackClientRec* rec = js::jack_find_client(client)) {
    const std::size_t at = rec->output_count.load(std::memory_order_relaxed);
    if (at < js::JackClientRec::kMaxPorts) {
      rec->outputs[at].store(port, std::memory_order_relaxed);
      rec->output_count.store(at + 1, std::memory_order_release);
    }
  }
  return port;
}

// libjack's notification threads read the server's notices with read()
// (see JackListener); every other read goes straight through.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "read"));
  namespace js = engine::jack_stand_ins;
  if (js::jack_listener_self == nullptr) return real(fd, buf, count);
  return js::jack_listener_read(*js::jack_listener_self, real, fd, buf, count);
}

// libjack keeps JACK's shared metadata in a Berkeley DB store, which a
// server removes when it stops; the store then prints its complaints to
// stderr on its own, once per open or close of this process's first or
// last client. Like libjack's messages, they are dropped.
extern "C" int db_env_create(DB_ENV** env, u_int32_t flags) {
  using Fn = int (*)(DB_ENV**, u_int32_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "db_env_create"));
  if (!real) return ENOENT;
  const int res = real(env, flags);
  if (res == 0 && env && *env) {
    (*env)->set_errcall(*env, [](const DB_ENV*, const char*, const char*) {});
    (*env)->set_msgcall(*env, [](const DB_ENV*, const char*) {});
  }
  return res;
}
