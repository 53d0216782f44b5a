#include "engine/io/audio_jack.h"

#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <RtAudio.h>
#include <db.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <fmt/format.h>
#include <jack/jack.h>
#include <jack/thread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "base/threads.h"
#include "engine/core/midi.h"

namespace engine::audio_jack {

namespace {

using audio_layer::ErrorKind;
using audio_layer::StreamError;

void jack_quiet_message(const char*) {}

// libjack prints to stderr on its own when a client cannot reach a server;
// with recovery retrying every 2 s that would flood the log. Its messages are
// dropped, and no JACK call may start a server.
void jack_quiet() {
  jack_set_error_function(&jack_quiet_message);
  jack_set_info_function(&jack_quiet_message);
}

// The prefix of every JACK client this process opens, so that its own
// streams never show up as devices.
const std::string& jack_own_prefix() {
  static const std::string prefix = fmt::format("zelvo-studio-{}", ::getpid());
  return prefix;
}

bool jack_is_own(const std::string& client) { return client.rfind(jack_own_prefix(), 0) == 0; }

ErrorKind jack_classify(RtAudioError::Type type) {
  switch (type) {
    case RtAudioError::NO_DEVICES_FOUND:
    case RtAudioError::INVALID_DEVICE: return ErrorKind::DeviceNotAvailable;
    case RtAudioError::INVALID_PARAMETER:
    case RtAudioError::INVALID_USE: return ErrorKind::InvalidArgument;
    case RtAudioError::MEMORY_ERROR: return ErrorKind::ResourceLimit;
    case RtAudioError::UNSPECIFIED:
    case RtAudioError::DRIVER_ERROR:
    case RtAudioError::SYSTEM_ERROR:
    case RtAudioError::THREAD_ERROR: return ErrorKind::BackendError;
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING: break;
  }
  return ErrorKind::Other;
}

// RtAudio's error callback is a plain function pointer without user data.
// Each stream takes one of a fixed set of trampolines while it lives; the
// trampoline's slot routes the error to that stream. An error raised inside
// a call this thread makes (starting a stream) is kept for that call instead.
constexpr std::size_t kJackSlots = 16;

struct JackErrorSlots {
  std::mutex mu;
  std::array<audio_layer::ErrorFn, kJackSlots> fns;
  std::array<bool, kJackSlots> used{};
};

JackErrorSlots& jack_slots() {
  static JackErrorSlots s;
  return s;
}

thread_local std::optional<StreamError>* jack_sync_error = nullptr;

void jack_route(std::size_t slot, RtAudioError::Type type, const std::string& text) {
  StreamError e{jack_classify(type), text.empty() ? std::nullopt : std::optional<std::string>(text)};
  if (jack_sync_error) {
    if (!*jack_sync_error && type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING)
      *jack_sync_error = std::move(e);
    return;
  }
  audio_layer::ErrorFn fn;
  {
    std::lock_guard lk(jack_slots().mu);
    fn = jack_slots().fns[slot];
  }
  if (fn) fn(e);
}

template <std::size_t I>
void jack_trampoline(RtAudioError::Type type, const std::string& text) {
  jack_route(I, type, text);
}

template <std::size_t... I>
constexpr std::array<RtAudioErrorCallback, kJackSlots> jack_trampolines(std::index_sequence<I...>) {
  return {&jack_trampoline<I>...};
}
constexpr auto kJackTrampolines = jack_trampolines(std::make_index_sequence<kJackSlots>());

std::optional<std::size_t> jack_take_slot(audio_layer::ErrorFn fn) {
  auto& s = jack_slots();
  std::lock_guard lk(s.mu);
  for (std::size_t i = 0; i < kJackSlots; ++i)
    if (!s.used[i]) {
      s.used[i] = true;
      s.fns[i] = std::move(fn);
      return i;
    }
  return std::nullopt;
}

void jack_free_slot(std::size_t i) {
  audio_layer::ErrorFn old;
  auto& s = jack_slots();
  std::lock_guard lk(s.mu);
  std::swap(old, s.fns[i]);
  s.used[i] = false;
}

dsp::Result<std::unique_ptr<RtAudio>> jack_rtaudio() {
  std::vector<RtAudio::Api> apis;
  RtAudio::getCompiledApi(apis);
  if (std::find(apis.begin(), apis.end(), RtAudio::UNIX_JACK) == apis.end())
    return dsp::Error{"this RtAudio has no JACK support"};
  try {
    auto rt = std::make_unique<RtAudio>(RtAudio::UNIX_JACK);
    rt->showWarnings(false);
    jack_quiet();  // RtAudio sets its own error function; ours also silences the info messages
    if (rt->getCurrentApi() != RtAudio::UNIX_JACK) return dsp::Error{"RtAudio did not open its JACK API"};
    return rt;
  } catch (const RtAudioError& e) {
    return dsp::Error{e.getMessage()};
  }
}

// The server's audio clients as one probe client sees them. RtAudio
// numbers its devices by runs of consecutive ports of one client, and asks
// the server anew, with a client of its own, for each count and each
// device; on a busy machine each of those opens took a second or more, so
// the whole listing comes from one client here, numbered as RtAudio would.
struct JackListing {
  std::vector<std::string> runs;             // RtAudio's device number -> client name
  std::vector<RtAudio::DeviceInfo> devices;  // one per client, the engine's own left out
};

JackListing jack_list() {
  JackListing out;
  jack_status_t status{};
  jack_client_t* client = jack_client_open(probe_client_name().c_str(), JackNoStartServer, &status);
  if (!client) return out;  // no server, no devices
  const unsigned rate = jack_get_sample_rate(client);
  const char** ports = jack_get_ports(client, nullptr, JACK_DEFAULT_AUDIO_TYPE, 0);
  for (std::size_t i = 0; ports && ports[i]; ++i) {
    // a port that left since the listing counts for nothing
    jack_port_t* handle = jack_port_by_name(client, ports[i]);
    if (!handle) continue;
    const std::string port = ports[i];
    const auto colon = port.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = port.substr(0, colon);
    if (out.runs.empty() || out.runs.back() != name) out.runs.push_back(name);
    auto it = std::find_if(out.devices.begin(), out.devices.end(),
                           [&](const RtAudio::DeviceInfo& d) { return d.name == name; });
    if (it == out.devices.end()) {
      RtAudio::DeviceInfo info;
      info.probed = true;
      info.name = name;
      info.sampleRates = {rate};
      info.preferredSampleRate = rate;
      info.nativeFormats = RTAUDIO_FLOAT32;
      // JACK has no default device: the first client stands for one.
      info.isDefaultOutput = info.isDefaultInput = out.runs.size() == 1;
      out.devices.push_back(std::move(info));
      it = out.devices.end() - 1;
    }
    // A port the server reads from is a channel the device plays.
    const int flags = jack_port_flags(handle);
    if (flags & JackPortIsInput) ++it->outputChannels;
    if (flags & JackPortIsOutput) ++it->inputChannels;
  }
  if (ports) jack_free(ports);
  jack_client_close(client);
  std::erase_if(out.devices, [](const RtAudio::DeviceInfo& d) { return jack_is_own(d.name); });
  for (auto& d : out.devices) {
    d.isDefaultOutput = d.isDefaultOutput && d.outputChannels > 0;
    d.isDefaultInput = d.isDefaultInput && d.inputChannels > 0;
    if (d.outputChannels > 0 && d.inputChannels > 0) d.duplexChannels = std::min(d.outputChannels, d.inputChannels);
  }
  return out;
}

std::optional<unsigned> jack_index_of(const std::string& name) {
  const auto runs = jack_list().runs;
  const auto it = std::find(runs.begin(), runs.end(), name);
  if (it == runs.end()) return std::nullopt;
  return static_cast<unsigned>(it - runs.begin());
}

// What the real-time callback and the server watch share with a stream.
struct JackStreamCtx {
  audio_layer::OutputFn data;   // output streams
  audio_layer::InputFn input;   // input streams
  audio_layer::SampleFormat format = audio_layer::SampleFormat::F32;
  audio_layer::ErrorFn error;
  std::size_t channels = 2;
  std::uint64_t latency_ns = 0;
  double rate = 48000.0;
  std::atomic<bool> server_gone{false};
  // The device's client, whose ports the stream reads or plays to: once
  // that client leaves the server, the stream hears or plays nothing until
  // it is rebuilt.
  std::string source;
  std::atomic<bool> source_gone{false};
  // The stream's client, known once the stream is open; its cycle gives
  // each input buffer's frame and time.
  std::atomic<jack_client_t*> client{nullptr};
  // The cycle of the input buffer that the next callback gets; the
  // callback's own.
  bool copied = false;
  std::uint32_t copied_frame = 0;
  std::uint64_t copied_start_ns = 0;
  // libjack cancels the client's process thread wherever it is when the
  // client closes (its threads are asynchronously cancellable): cancelled
  // inside the callback, it would leave the core locked for ever. Once a
  // close begins the callback touches nothing, and the close waits for the
  // one in flight.
  audio_layer::CallbackGate gate;
};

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
  // RtAudio's stream context when RtAudio opened it, and the shutdown
  // callback of any other owner that set one.
  std::atomic<CallbackInfo*> rtaudio{nullptr};
  std::atomic<JackShutdownCallback> owner_fn{nullptr};
  std::atomic<void*> owner_arg{nullptr};
  // The thread that reads the server's notifications.
  std::shared_ptr<JackListener> listener;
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

// Tells the RtAudio stream behind a shutdown registration, if any, that its
// server is gone. Atomics only: it runs on threads libjack may cancel.
void mark_stream_lost(const CallbackInfo* info) {
  if (info && info->userData) static_cast<JackStreamCtx*>(info->userData)->server_gone.store(true);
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
bool jack_servers_answer() {
  std::vector<JackClientRec*> open;
  {
    auto& c = jack_clients();
    std::lock_guard lk(c.mu);
    open = c.open;
  }
  for (auto* r : open)
    if (!jack_server_answers(r->client)) {
      jack_note_loss(*r);
      return false;
    }
  return true;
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

// The client RtAudio opened for the stream whose context is `ctx`: the
// one whose shutdown registration carries it.
jack_client_t* jack_client_of(const JackStreamCtx* ctx) {
  auto& c = jack_clients();
  std::lock_guard lk(c.mu);
  for (auto* r : c.open) {
    const CallbackInfo* info = r->rtaudio.load();
    if (info && info->userData == ctx) return r->client;
  }
  return nullptr;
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
  const std::string name = jack_own_prefix() + "-anchor";
  a.client = server ? jack_client_open(name.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                       &status, server)
                    : jack_client_open(name.c_str(), JackNoStartServer, &status);
  a.opening = false;
}

int jack_output_callback(void* out, void*, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (!ctx->gate.enter()) {
    std::fill_n(static_cast<float*>(out), static_cast<std::size_t>(frames) * ctx->channels, 0.0f);
    return 0;
  }
  const std::uint64_t now = midi::now_ns();
  if (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) ctx->error(StreamError{ErrorKind::Xrun, {}});
  const auto cycle = cycle_of(ctx->client.load(std::memory_order_relaxed));
  ctx->data(static_cast<float*>(out), static_cast<std::size_t>(frames) * ctx->channels,
            audio_layer::OutputTime{now, now + ctx->latency_ns, cycle ? cycle->start_ns : 0});
  ctx->gate.leave();
  return 0;
}

// An input buffer's first frame was captured the port's latency before the
// start of its cycle; JACK's capture latency already counts the buffer
// itself, and without one the buffer's length stands in. RtAudio copies the
// ports after the callback returns, so a callback gets the buffer of the
// cycle before its own: its frame and start are those the server gave that
// cycle, read as its callback began. No later cycle runs the graph while
// this client is still in one, so a callback that overruns its cycle still
// copies that cycle's buffer.
int jack_input_callback(void*, void* in, unsigned int frames, double, RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (!ctx->gate.enter()) return 0;
  const std::uint64_t now = midi::now_ns();
  jack_client_t* const client = ctx->client.load(std::memory_order_acquire);
  jack_nframes_t cycle_frame = 0;
  std::uint64_t cycle_start = now;
  if (client) {
    jack_time_t cycle_us = 0, next_us = 0;
    float period_us = 0.0f;
    if (jack_get_cycle_times(client, &cycle_frame, &cycle_us, &next_us, &period_us) == 0) {
      const jack_time_t jack_now = jack_get_time();
      const std::uint64_t since = jack_now > cycle_us ? (jack_now - cycle_us) * 1000 : 0;
      cycle_start = now > since ? now - since : 0;
    } else {
      cycle_frame = jack_last_frame_time(client);
    }
  }
  if (status & (RTAUDIO_OUTPUT_UNDERFLOW | RTAUDIO_INPUT_OVERFLOW)) ctx->error(StreamError{ErrorKind::Xrun, {}});
  const std::uint64_t back =
      ctx->latency_ns > 0 ? ctx->latency_ns : static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / ctx->rate);
  audio_layer::InputTime time{now, now > back ? now - back : 0, std::nullopt};
  if (ctx->copied) {
    time.frame = ctx->copied_frame;
    time.capture_ns = ctx->copied_start_ns > back ? ctx->copied_start_ns - back : 0;
  }
  // The first callback's buffer was never copied from the ports.
  if (ctx->copied || !client)
    ctx->input(audio_layer::InputBuffer{ctx->format, in, static_cast<std::size_t>(frames) * ctx->channels}, time);
  if (client) {
    ctx->copied = true;
    ctx->copied_frame = cycle_frame;
    ctx->copied_start_ns = cycle_start;
  }
  ctx->gate.leave();
  return 0;
}

// A client leaving the server, told on the notification thread of a
// stream's client. libjack may cancel that thread anywhere: it only
// sets a flag, which the stream's watcher reads.
void jack_client_registered(const char* name, int registered, void* user) {
  auto* ctx = static_cast<JackStreamCtx*>(user);
  if (!registered && name && ctx->source == name) ctx->source_gone.store(true);
}

std::optional<RtAudioFormat> jack_rt_format(audio_layer::SampleFormat f) {
  using F = audio_layer::SampleFormat;
  switch (f) {
    case F::I8: return RTAUDIO_SINT8;
    case F::I16: return RTAUDIO_SINT16;
    case F::I24: return RTAUDIO_SINT24;
    case F::I32: return RTAUDIO_SINT32;
    case F::F32: return RTAUDIO_FLOAT32;
    case F::F64: return RTAUDIO_FLOAT64;
    default: break;
  }
  return std::nullopt;
}

// Every JACK client this process opens or closes (RtAudio's and our own)
// goes through this gate, one at a time, so that libjack never sees two
// closes at once.
std::recursive_mutex& jack_gate() {
  static std::recursive_mutex mu;
  return mu;
}

// A callback in flight ends within a period or so; on a busy machine it may
// be held up much longer, and past this it is taken to be stuck.
constexpr auto kJackCallbackEnd = std::chrono::seconds(2);

class JackStream final : public audio_layer::Stream {
 public:
  JackStream(std::unique_ptr<RtAudio> rt, std::unique_ptr<JackStreamCtx> ctx, std::size_t slot)
      : rt_(std::move(rt)), ctx_(std::move(ctx)), slot_(slot) {}

  ~JackStream() override {
    stop_watch_ = true;
    if (watcher_.joinable()) watcher_.join();
    ctx_->gate.stop(kJackCallbackEnd);
    auto gate = enter_gate();
    std::optional<StreamError> ignored;
    jack_sync_error = &ignored;
    try {
      // Closing without a stop: RtAudio's stop waits for a drain that a dead
      // server never signals. The context outlives the client, whose
      // shutdown callback may still be running until the close has joined it.
      if (rt_->isStreamOpen()) rt_->closeStream();
    } catch (const RtAudioError&) {
    }
    rt_.reset();
    jack_sync_error = nullptr;
    jack_free_slot(slot_);
  }

  dsp::Result<void> play() override {
    auto gate = enter_gate();
    std::optional<StreamError> err;
    jack_sync_error = &err;
    try {
      rt_->startStream();
    } catch (const RtAudioError& e) {
      err = StreamError{jack_classify(e.getType()), e.getMessage()};
    }
    jack_sync_error = nullptr;
    if (!err && !rt_->isStreamRunning()) err = StreamError{ErrorKind::BackendError, std::nullopt};
    if (err) return dsp::Error{err->message.value_or(std::string(audio_layer::describe(err->kind)))};
    return {};
  }

  // A thread of ours reports the server's loss once the shutdown callback
  // has noted it, and the device's client leaving, as a device that went
  // away. No client of ours watches the server: closing such a
  // client once its server has died is one more close to order.
  void watch_server() {
    watcher_ = threads::spawn("jack-watch", [this] {
      while (!stop_watch_) {
        if (ctx_->server_gone.load()) {
          ctx_->error(StreamError{ErrorKind::DeviceNotAvailable, std::string("the JACK server has shut down")});
          return;
        }
        if (ctx_->source_gone.load() && server_still_answers()) {
          ctx_->error(StreamError{ErrorKind::DeviceNotAvailable,
                                  fmt::format("JACK client '{}' is gone", ctx_->source), true});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

 private:
  // A server that shuts down removes its clients before it goes: the source
  // counts as gone only while the server answers, and the server's loss is
  // told instead when it does not. The gate is only tried, as the stream's
  // owner may hold it while it waits for this thread to end.
  bool server_still_answers() {
    std::unique_lock gate(jack_gate(), std::try_to_lock);
    if (!gate.owns_lock() || ctx_->server_gone.load()) return false;
    jack_client_t* client = ctx_->client.load();
    if (!client) return true;
    if (jack_server_answers(client)) return true;
    if (JackClientRec* rec = jack_find_client(client)) jack_note_loss(*rec);
    return false;
  }

  std::unique_ptr<RtAudio> rt_;
  std::unique_ptr<JackStreamCtx> ctx_;
  std::size_t slot_;
  std::atomic<bool> stop_watch_{false};
  std::thread watcher_;
};

class JackDevice final : public audio_layer::Device {
 public:
  explicit JackDevice(RtAudio::DeviceInfo info) : info_(std::move(info)) {}

  std::optional<std::string> id() const override { return info_.name; }
  dsp::Result<std::string> name() const override { return info_.name; }
  bool has_outputs() const override { return info_.outputChannels > 0; }
  bool has_inputs() const override { return info_.inputChannels > 0; }

  dsp::Result<audio_layer::DefaultConfig> default_output_config() const override {
    return config(info_.outputChannels);
  }
  dsp::Result<std::vector<audio_layer::ConfigRange>> output_ranges() const override {
    return ranges(info_.outputChannels);
  }
  dsp::Result<audio_layer::DefaultConfig> default_input_config() const override { return config(info_.inputChannels); }
  dsp::Result<std::vector<audio_layer::ConfigRange>> input_ranges() const override {
    return ranges(info_.inputChannels);
  }

  dsp::Result<std::unique_ptr<audio_layer::Stream>> build_output(const audio_layer::StreamConfig& cfg,
                                                                 audio_layer::OutputFn data,
                                                                 audio_layer::ErrorFn error) override {
    auto ctx = std::make_unique<JackStreamCtx>();
    ctx->data = std::move(data);
    return open(cfg, RTAUDIO_FLOAT32, std::move(ctx), std::move(error));
  }

  dsp::Result<std::unique_ptr<audio_layer::Stream>> build_input(const audio_layer::StreamConfig& cfg,
                                                                audio_layer::SampleFormat format,
                                                                audio_layer::InputFn data,
                                                                audio_layer::ErrorFn error) override {
    const auto rt_format = jack_rt_format(format);
    if (!rt_format)
      return dsp::Error{fmt::format("sample format {} is not supported", audio_layer::format_name(format))};
    auto ctx = std::make_unique<JackStreamCtx>();
    ctx->input = std::move(data);
    ctx->format = format;
    return open(cfg, *rt_format, std::move(ctx), std::move(error));
  }

 private:
  // Opens one direction of the client: input when the context has an input
  // callback. The stream watches the server from then on.
  dsp::Result<std::unique_ptr<audio_layer::Stream>> open(const audio_layer::StreamConfig& cfg, RtAudioFormat format,
                                                         std::unique_ptr<JackStreamCtx> ctx,
                                                         audio_layer::ErrorFn error) {
    const bool input = static_cast<bool>(ctx->input);
    auto gate = enter_gate();
    auto made = jack_rtaudio();
    if (!made) return dsp::Error{made.error()};
    std::unique_ptr<RtAudio> rt = std::move(*made);
    const auto index = jack_index_of(info_.name);
    if (!index) return dsp::Error{fmt::format("JACK client '{}' is gone", info_.name)};

    ctx->error = error;
    ctx->source = info_.name;
    ctx->channels = std::max<std::size_t>(cfg.channels, 1);
    ctx->rate = cfg.rate > 0 ? cfg.rate : 48000.0;
    const auto slot = jack_take_slot(std::move(error));
    if (!slot) return dsp::Error{"too many audio streams are open"};

    RtAudio::StreamParameters params;
    params.deviceId = *index;
    params.nChannels = static_cast<unsigned>(ctx->channels);
    RtAudio::StreamOptions options;
    options.streamName = jack_own_prefix() + (input ? "-in" : "-out");
    // JACK runs every client at the server's buffer size; a request is only
    // a wish here.
    unsigned frames = cfg.buffer.value_or(0);
    try {
      rt->openStream(input ? nullptr : &params, input ? &params : nullptr, format, cfg.rate, &frames,
                     input ? &jack_input_callback : &jack_output_callback, ctx.get(), &options,
                     kJackTrampolines[*slot]);
      ctx->client.store(jack_client_of(ctx.get()));
      const long latency = rt->getStreamLatency();
      if (latency > 0 && cfg.rate > 0)
        ctx->latency_ns = static_cast<std::uint64_t>(latency) * 1000000000ull / cfg.rate;
    } catch (const RtAudioError& e) {
      jack_free_slot(*slot);
      return dsp::Error{e.getMessage()};
    }
    jack_quiet();
    // Set before the stream starts: libjack takes callbacks only from an
    // inactive client.
    jack_client_t* client = ctx->client.load();
    const bool watched =
        client && jack_set_client_registration_callback(client, &jack_client_registered, ctx.get()) == 0;
    auto stream = std::make_unique<JackStream>(std::move(rt), std::move(ctx), *slot);
    if (!watched) return dsp::Error{fmt::format("JACK client '{}' cannot be watched", info_.name)};
    stream->watch_server();
    return std::unique_ptr<audio_layer::Stream>(std::move(stream));
  }

  dsp::Result<audio_layer::DefaultConfig> config(unsigned channels) const {
    if (channels == 0) return dsp::Error{fmt::format("JACK client '{}' has no ports in that direction", info_.name)};
    audio_layer::DefaultConfig c;
    c.channels = static_cast<std::uint16_t>(std::min<unsigned>(channels, 0xffff));
    c.rate = info_.preferredSampleRate ? info_.preferredSampleRate
                                       : (info_.sampleRates.empty() ? 0 : info_.sampleRates.front());
    if (c.rate == 0) return dsp::Error{fmt::format("JACK client '{}' reports no sample rate", info_.name)};
    return c;
  }
  dsp::Result<std::vector<audio_layer::ConfigRange>> ranges(unsigned channels) const {
    std::vector<audio_layer::ConfigRange> out;
    if (channels == 0) return out;
    for (unsigned r : info_.sampleRates)
      out.push_back({static_cast<std::uint16_t>(std::min<unsigned>(channels, 0xffff)), r, r});
    return out;
  }

  RtAudio::DeviceInfo info_;
};

class JackHost final : public audio_layer::Host {
 public:
  std::string name() const override { return RtAudio::getApiName(RtAudio::UNIX_JACK); }

  dsp::Result<std::vector<audio_layer::DevicePtr>> devices() override {
    auto gate = enter_gate();
    auto rt = jack_rtaudio();
    if (!rt) return dsp::Error{rt.error()};
    std::vector<audio_layer::DevicePtr> out;
    for (auto& info : jack_list().devices) out.push_back(std::make_shared<JackDevice>(std::move(info)));
    return out;
  }

  dsp::Result<audio_layer::DevicePtr> default_output() override { return default_of(true); }
  dsp::Result<audio_layer::DevicePtr> default_input() override { return default_of(false); }

  std::uint64_t now_ns() const override { return midi::now_ns(); }

 private:
  // RtAudio marks the server's first client as the default; when that is
  // one without ports of the direction, the first that has some.
  dsp::Result<audio_layer::DevicePtr> default_of(bool output) {
    auto gate = enter_gate();
    auto rt = jack_rtaudio();
    if (!rt) return dsp::Error{rt.error()};
    const auto infos = jack_list().devices;
    const RtAudio::DeviceInfo* pick = nullptr;
    for (const auto& i : infos)
      if (output ? i.isDefaultOutput : i.isDefaultInput) {
        pick = &i;
        break;
      }
    for (const auto& i : infos) {
      if (pick) break;
      if ((output ? i.outputChannels : i.inputChannels) > 0) pick = &i;
    }
    if (!pick) return audio_layer::DevicePtr{};
    return audio_layer::DevicePtr(std::make_shared<JackDevice>(*pick));
  }
};

}  // namespace

std::unique_lock<std::recursive_mutex> enter_gate() { return std::unique_lock(jack_gate()); }

std::optional<Cycle> cycle_of(jack_client_t* client) {
  jack_nframes_t frames = 0;
  jack_time_t start = 0, next = 0;
  float period = 0.0f;
  if (!client || jack_get_cycle_times(client, &frames, &start, &next, &period) != 0) return std::nullopt;
  const jack_nframes_t rate = jack_get_sample_rate(client);
  if (rate == 0) return std::nullopt;
  // JACK's clock against ours: the closest of a few back-to-back readings,
  // so that a preemption between two reads does not shift the cycle.
  std::int64_t offset = 0;
  std::uint64_t best = ~std::uint64_t{0};
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t a = midi::now_ns();
    const jack_time_t j = jack_get_time();
    const std::uint64_t b = midi::now_ns();
    if (b - a >= best) continue;
    best = b - a;
    offset = static_cast<std::int64_t>(a + (b - a) / 2) - static_cast<std::int64_t>(j * 1000);
  }
  const std::int64_t at = static_cast<std::int64_t>(start * 1000) + offset;
  return Cycle{static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)), static_cast<double>(rate)};
}

bool client_answers(jack_client_t* client) {
  JackClientRec* rec = jack_find_client(client);
  if (!rec || rec->epoch < jack_losses.load()) return false;
  if (jack_server_answers(client)) return true;
  jack_note_loss(*rec);
  return false;
}

const std::string& probe_client_name() {
  static const std::string name = jack_own_prefix() + "-probe";
  return name;
}

std::shared_ptr<audio_layer::Host> host() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    jack_quiet();
  });
  return std::make_shared<JackHost>();
}

}  // namespace engine::audio_jack

// These take the place of libjack's own for the whole process, so that
// every client's open and close is known (see JackClientRec above).

extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  using Fn = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  using OnShutdown = void (*)(jack_client_t*, JackShutdownCallback, void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_client_open"));
  static const OnShutdown on_shutdown = reinterpret_cast<OnShutdown>(::dlsym(RTLD_NEXT, "jack_on_shutdown"));
  namespace aj = engine::audio_jack;
  const auto refuse = [status] {
    if (status) *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    return nullptr;
  };
  auto gate = aj::enter_gate();
  aj::jack_release_lost_anchor();
  // Refused as if no server answered, until the owners of a lost server's
  // clients have closed them; libjack would free those clients under them.
  if (!real || !on_shutdown || aj::jack_lost_client_open() || !aj::jack_servers_answer())
    return refuse();
  const char* server = nullptr;
  if (options & JackServerName) {
    va_list ap;
    va_start(ap, status);
    server = va_arg(ap, const char*);
    va_end(ap);
  }
  // RtAudio's probes have fixed names, and a client's notification socket
  // is named after the client alone, whatever its server: two processes
  // probing at once, each on a server of its own, would take each other's
  // notices. A probe here goes by this process's own name.
  if (name && (std::strcmp(name, "RtApiJackCount") == 0 || std::strcmp(name, "RtApiJackInfo") == 0))
    name = aj::probe_client_name().c_str();
  static std::once_flag creator;
  std::call_once(creator, [] { jack_set_thread_creator(&aj::jack_thread_create); });
  auto* rec = new aj::JackClientRec();
  rec->epoch = aj::jack_losses.load();
  aj::jack_opening = rec;
  jack_client_t* client = server ? real(name, options, status, server) : real(name, options, status);
  aj::jack_opening = nullptr;
  if (rec->listener) rec->listener->opening.store(false);
  if (!client) {
    delete rec;
    return nullptr;
  }
  rec->client = client;
  on_shutdown(client, &aj::jack_client_lost, rec);
  {
    auto& c = aj::jack_clients();
    std::lock_guard lk(c.mu);
    c.open.push_back(rec);
  }
  // A server that went before the callback was set never calls it.
  if (!aj::jack_server_answers(client)) {
    aj::jack_note_loss(*rec);
    jack_client_close(client);
    return refuse();
  }
  aj::jack_await_listeners();
  aj::jack_hold_anchor(server);
  return client;
}

extern "C" int jack_client_close(jack_client_t* client) {
  using Fn = int (*)(jack_client_t*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_client_close"));
  namespace aj = engine::audio_jack;
  auto gate = aj::enter_gate();
  aj::JackClientRec* rec = nullptr;
  {
    auto& c = aj::jack_clients();
    std::lock_guard lk(c.mu);
    auto it = std::find_if(c.open.begin(), c.open.end(), [&](const aj::JackClientRec* r) { return r->client == client; });
    if (it != c.open.end()) {
      rec = *it;
      c.open.erase(it);
    }
  }
  if (rec && rec->epoch < aj::jack_losses.load()) aj::jack_await_listener(*rec);
  if (rec) aj::jack_hold_listener(client, *rec);
  const int res = real ? real(client) : -1;
  delete rec;  // the close has joined the thread that runs the shutdown callback
  return res;
}

// A shutdown callback that RtAudio sets is kept from libjack (see
// jack_client_lost); any other owner's is called after the loss is noted.
extern "C" void jack_on_shutdown(jack_client_t* client, JackShutdownCallback callback, void* arg) {
  using Fn = void (*)(jack_client_t*, JackShutdownCallback, void*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "jack_on_shutdown"));
  namespace aj = engine::audio_jack;
  aj::JackClientRec* rec = aj::jack_find_client(client);
  if (!rec) {
    if (real) real(client, callback, arg);
    return;
  }
  Dl_info where{};
  if (callback && ::dladdr(reinterpret_cast<void*>(callback), &where) != 0 && where.dli_fname &&
      std::strstr(where.dli_fname, "librtaudio") != nullptr) {
    auto* info = static_cast<CallbackInfo*>(arg);
    rec->rtaudio.store(info);
    // its server's loss may be known already
    if (rec->epoch < aj::jack_losses.load()) aj::mark_stream_lost(info);
    return;
  }
  rec->owner_arg.store(arg);
  rec->owner_fn.store(callback);
}

// libjack's notification threads read the server's notices with read()
// (see JackListener); every other read goes straight through.
extern "C" ssize_t read(int fd, void* buf, size_t count) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "read"));
  namespace aj = engine::audio_jack;
  if (aj::jack_listener_self == nullptr) return real(fd, buf, count);
  return aj::jack_listener_read(*aj::jack_listener_self, real, fd, buf, count);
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
