#include "engine/control/control.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_clean.h"
#include "base/threads.h"
#include "dsp/sample_data.h"
#include "engine/compile/compile.h"
#include "engine/control/stop_signals.h"
#include "engine/core/program.h"
#include "engine/io/audio.h"
#include "engine/io/hardware_ctl.h"
#include "engine/io/record_ctl.h"
#include "engine/media/samples.h"
#include "engine/protocol/protocol.h"
#include "engine/render/render.h"
#include "pluginclient/manager.h"

namespace engine::control {

using nlohmann::json;
using namespace std::chrono_literals;

void exit_now(int status, protocol::Out* out) {
  // Held until the end: no other thread can start a line that would be cut.
  // A writer stuck on a reader that stopped reading must not keep the
  // process alive, so the wait ends once its line stops moving; that writer
  // holds standard output, which is then not flushed (every line was).
  const bool held = out && out->lock_while_moving();
  if (!out || held) std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void Answer::ok(json data) { out_->ok_once(id_ ? *id_ : json(nullptr), std::move(data), given_); }

void Answer::err(std::string_view message) { out_->err_once(id_ ? *id_ : json(nullptr), message, given_); }

namespace {

// How long the end of a session waits for requests still running on other
// threads before it answers them itself.
constexpr auto kAnswersAtEnd = 2s;

// The "stdin" thread: one Line per input line, then StdinClosed once.
void read_stdin(channel::Sender<Msg> tx) {
  std::vector<char> buf(1 << 16);
  std::string pending;
  std::vector<Msg> batch;
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Bytes already held have no line feed: a long line is scanned once.
    const size_t scanned = pending.size();
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = pending.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      // Bytes that are not UTF-8 go on too: framing refuses that one line.
      batch.emplace_back(Line{std::string(pending.data() + start, end - start)});
      start = nl + 1;
    }
    if (!batch.empty() && !tx.send_all(batch)) return;
    batch.clear();
    pending.erase(0, start);
  }
  // A last line without a line feed is delivered whole.
  if (!pending.empty()) {
    if (!tx.send(Line{std::move(pending)})) return;
  }
  tx.send(StdinClosed{});
}

}  // namespace

std::unique_ptr<Engine> Engine::create(StartItems it) {
  auto e = std::unique_ptr<Engine>(new Engine());
  e->devices_ = std::move(it.devices);
  e->out_ = std::move(it.out);
  e->exit_process = [out = e->out_](int status) { exit_now(status, out.get()); };
  e->factories_ = it.factories;
  e->cache_ = std::move(it.cache);
  e->shared_ = std::move(it.shared);
  e->core_ = std::move(it.core);
  e->cmds_ = std::move(it.cmds);
  e->garbage_ = std::move(it.garbage);
  e->names_ = std::move(it.names);
  e->telemetry_port_ = it.telemetry_port;
  e->telemetry_token_ = std::move(it.telemetry_token);
  e->factory_dir_ = std::move(it.factory_dir);
  e->packs_dir_ = std::move(it.packs_dir);

  // 1. control channel
  auto [msg_tx, msg_rx] = channel::unbounded<Msg>();
  e->msg_tx_ = std::move(msg_tx);
  e->msg_rx_ = std::move(msg_rx);

  // 2-3. sample loader
  auto [load_tx, load_rx] = channel::unbounded<std::string>();
  threads::spawn_detached("sample-loader", [rx = load_rx, cache = e->cache_, tx = e->msg_tx_]() mutable {
    while (auto path = rx.recv()) {
      cache->preload(*path);
      tx.send(SampleLoaded{std::move(*path)});
    }
  });

  // 4. job workers
  auto [job_tx, job_rx] = channel::unbounded<Job>();
  e->job_tx_ = std::move(job_tx);
  for (int i = 0; i < 2; ++i) {
    threads::spawn_detached(fmt::format("worker-{}", i),
                            [rx = job_rx, in_flight = e->jobs_in_flight_]() mutable {
                              while (auto job = rx.recv()) {
                                try {
                                  job->run();
                                } catch (...) {
                                  // One reply per request, even from a job that faulted.
                                  try {
                                    if (job->answer)
                                      job->answer->err(fmt::format("Internal engine error while handling '{}'",
                                                                   job->answer->cmd()));
                                  } catch (...) {
                                  }
                                }
                                job.reset();
                                in_flight->fetch_sub(1);
                              }
                            });
  }

  // 5. stretch workers
  auto [var_tx, var_rx] = channel::unbounded<variants::VariantJob>();
  for (int i = 0; i < 2; ++i) {
    threads::spawn_detached(fmt::format("stretch-{}", i), [rx = var_rx, cache = e->cache_, tx = e->msg_tx_]() mutable {
      while (auto job = rx.recv()) {
        auto outcome = variants::run_job(cache->variants(), *job);
        if (!tx.send(VariantDone{job->key, std::move(outcome)})) return;
      }
    });
  }

  // 6. controllers
  auto sink = it.live.sink;
  e->launcher_ = launcher::LauncherCtl::create(e->shared_->launch, sink);
  e->hardware_ = hardware_ctl::HardwareCtl::create(e->shared_->clock, sink);
  e->live_ = record_ctl::LiveControl::create(std::move(it.live), e->out_);

  // 7. compiler session
  auto rate = static_cast<float>(e->shared_->device_rate.load(std::memory_order_relaxed));
  e->session_ = std::make_unique<compile::Session>(e->factories_, e->cache_, e->factory_dir_, load_tx, rate);
  e->session_->set_packs_dir(e->packs_dir_);
  e->session_->set_variant_sender(var_tx);

  // 8. timers and last-seen values
  auto now = Clock::now();
  e->last_xrun_event_ = e->last_prune_ = e->last_latency_ = now;
  return e;
}

Engine::~Engine() = default;

void Engine::run() {
  threads::spawn_detached("stdin", [tx = msg_tx_] { read_stdin(tx); });
  while (step(Clock::now() + 10ms)) {
  }
}

bool Engine::step(Clock::time_point deadline) {
  if (ended_) return false;
  if (const int sig = stop_signals::take()) {
    on_stop_signal(sig);
    return false;
  }
  if (inbox_.empty() && msg_rx_.recv_all_until(deadline, inbox_) == channel::RecvStatus::Closed) {
    ended_ = true;
    return false;
  }
  if (!inbox_.empty()) {
    Msg msg = std::move(inbox_.front());
    inbox_.pop_front();
    handle(msg);
    if (ended_) return false;
  }
  duties();
  return true;
}

void Engine::handle_line(std::string_view line) {
  json value, id;
  auto framed = protocol::frame(line, value, id);
  if (std::holds_alternative<protocol::Ignored>(framed)) return;
  if (auto* refused = std::get_if<protocol::Refused>(&framed)) {
    out_->err(id, refused->message);
    return;
  }
  const std::string& cmd = std::get<protocol::Framed>(framed).cmd;
  current_line_ = dsp::json_clean::trim(line);  // the text that was parsed
  try {
    dispatch(id, cmd, value);
  } catch (...) {
    out_->err(id, fmt::format("Internal engine error while handling '{}'", cmd));
  }
  current_line_ = {};
}

void Engine::handle(Msg& msg) {
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Line>) {
          handle_line(m.text);
        } else if constexpr (std::is_same_v<T, StdinClosed>) {
          on_stdin_closed();
        } else if constexpr (std::is_same_v<T, SampleLoaded>) {
          session_->sample_loaded(m.path);
          dirty_ = true;
        } else if constexpr (std::is_same_v<T, VariantDone>) {
          session_->variant_done(m.key);
          if (auto* done = std::get_if<variants::Done>(&m.outcome)) {
            if (done->seconds > 0)
              out_->log("info", fmt::format("Time-stretched {} in {:.2f} s", m.key.describe(), done->seconds));
            dirty_ = true;
          } else if (std::holds_alternative<variants::Failed>(m.outcome)) {
            dirty_ = true;
          }
        } else if constexpr (std::is_same_v<T, PreviewReady>) {
          if (!m.sample) {
            m.answer->err(m.sample.error());
            return;
          }
          auto sample = *m.sample;
          double frames = sample->channels.empty() ? 0.0 : static_cast<double>(sample->channels.front().size());
          double rate = std::max<double>(sample->sample_rate, 1.0);
          // Only the latest request plays: a preview that a later one or a
          // stop overtook while it decoded is answered but never started.
          if (m.request == preview_requests_) {
            auto p = std::make_unique<core::Preview>();
            p->sample = sample;
            p->gain = m.gain;
            push(core::Cmd::preview(std::move(p)));
          }
          m.answer->ok(json{{"durationSec", dsp::json_clean::f64(frames / rate)}});
        } else if constexpr (std::is_same_v<T, RenderDone>) {
          answer_render(m);
        }
      },
      msg);
}

void Engine::on_stdin_closed() {
  std::fputs("[engine] stdin closed; exiting\n", stderr);
  end_session();
}

void Engine::on_stop_signal(int sig) {
  const char* name = sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "a signal";
  std::fprintf(stderr, "[engine] %s received; exiting\n", name);
  end_session();
}

std::function<void()> Engine::take_finisher(std::chrono::milliseconds limit) const {
  // The two waits share the limit: the orderly end first, then the take in
  // progress finished on its own.
  const auto own = std::min<std::chrono::milliseconds>(limit, 1s);
  return [end = end_done_, takes = live_->take_finisher(own), first = limit - own] {
    {
      std::unique_lock lk(end->mu);
      if (end->cv.wait_for(lk, first, [&] { return end->done; })) return;
    }
    takes();
  };
}

void Engine::end_session() {
  finish_render();
  finish_answers();
  refuse_waiting_lines();
  live_->shutdown();
  live_->end_takes(*session_);
  {
    std::lock_guard lk(end_done_->mu);
    end_done_->done = true;
  }
  end_done_->cv.notify_all();
  hardware_->shutdown();
  devices_->shutdown();
  ended_ = true;
}

void Engine::finish_render() {
  if (!render_cancel_) return;
  render_cancel_->store(true);
  // A cancelled render ends within a block, or after the file it is
  // writing; a device stuck inside it must not keep the process alive.
  const auto give_up = Clock::now() + 30s;
  auto done = [&] {
    return std::find_if(inbox_.begin(), inbox_.end(), [](const Msg& m) { return std::holds_alternative<RenderDone>(m); });
  };
  // What else arrives meanwhile waits: the session is ending.
  while (done() == inbox_.end() && msg_rx_.recv_all_until(give_up, inbox_) == channel::RecvStatus::Item) {
  }
  if (auto it = done(); it != inbox_.end()) {
    Msg m = std::move(*it);
    inbox_.erase(it);
    answer_render(std::get<RenderDone>(m));
    return;
  }
  out_->err(*render_id_, "Render cancelled");
  forget_render();
}

void Engine::answer_render(RenderDone& done) {
  // None runs when the end of the session has answered it already.
  if (!render_id_) return;
  const JsonPtr id = render_id_;
  // Free first: an application that sends the next render as soon as it
  // reads this reply finds the slot empty.
  forget_render();
  if (done.data) out_->ok(*id, *done.data);
  else out_->err(*id, done.error);
}

void Engine::forget_render() {
  render_cancel_.reset();
  render_id_.reset();
}

std::shared_ptr<Answer> Engine::open_answer(const json& id, std::string cmd) {
  std::erase_if(open_answers_, [](const auto& a) { return a->given(); });
  return open_answers_.emplace_back(std::make_shared<Answer>(std::make_shared<const json>(id), std::move(cmd), out_));
}

void Engine::finish_answers() {
  const auto give_up = Clock::now() + kAnswersAtEnd;
  for (;;) {
    // Previews are answered here; the other jobs answer on their threads.
    for (auto it = inbox_.begin(); it != inbox_.end();) {
      if (!std::holds_alternative<PreviewReady>(*it)) {
        ++it;
        continue;
      }
      Msg m = std::move(*it);
      it = inbox_.erase(it);
      handle(m);
    }
    std::erase_if(open_answers_, [](const auto& a) { return a->given(); });
    const auto now = Clock::now();
    if (open_answers_.empty() || now >= give_up) break;
    msg_rx_.recv_all_until(std::min(give_up, now + 10ms), inbox_);
  }
  // A reply still going out to a slow reader is waited for while it moves;
  // to a reader that stopped reading, no refusal could go out either.
  if (!open_answers_.empty()) {
    if (!out_->lock_while_moving()) {
      open_answers_.clear();
      return;
    }
    out_->line_lock.unlock();
  }
  for (const auto& a : open_answers_) a->err(fmt::format("The engine shut down before '{}' finished", a->cmd()));
  open_answers_.clear();
}

void Engine::refuse_waiting_lines() {
  msg_rx_.recv_all_until(Clock::now(), inbox_);
  for (auto it = inbox_.begin(); it != inbox_.end();) {
    const auto* line = std::get_if<Line>(&*it);
    if (!line) {
      ++it;
      continue;
    }
    json value, id;
    auto framed = protocol::frame(line->text, value, id);
    if (auto* refused = std::get_if<protocol::Refused>(&framed)) {
      out_->err(id, refused->message);
    } else if (auto* request = std::get_if<protocol::Framed>(&framed)) {
      out_->err(id, fmt::format("The engine shut down before running '{}'", request->cmd));
    }
    it = inbox_.erase(it);
  }
}

void Engine::push(core::Cmd cmd) {
  if (backlog_.empty() && cmds_ && cmds_.try_push(cmd)) return;
  backlog_.push_back(std::move(cmd));
}

void Engine::push_launch(const std::vector<launcher::LaunchCmd>& cmds) {
  for (const auto& c : cmds) {
    if (launcher::starts_transport(c)) playing_ = true;
    push(core::Cmd::launcher(c));
  }
}

void Engine::rebuild(bool full) {
  auto rate = shared_->device_rate.load(std::memory_order_relaxed);
  session_->build_sample_rate = static_cast<float>(std::max<std::uint32_t>(rate, 8000));
  auto batch = session_->build(full);
  if (batch) batch->latency_moves = seen_latency_moves_;
  {
    std::vector<std::string> refs = render::sample_refs(session_->model);
    std::lock_guard lk(played_refs_->mu);
    played_refs_->refs = std::move(refs);
  }
  {
    compile::Names copy = session_->names;
    std::lock_guard lk(names_->mu);
    names_->names = std::move(copy);
  }
  for (auto& [level, text] : std::exchange(session_->log, {})) out_->log(level, text);
  push(core::Cmd::install(std::move(batch)));
  if (session_->waiting_channels != announced_waiting_) {
    announced_waiting_ = session_->waiting_channels;
    if (!out_->quiet)
      out_->line(json{{"event", "stretch"}, {"pending", announced_waiting_.size()}, {"channels", announced_waiting_}});
  }
}

void Engine::spawn_job(Job job) {
  jobs_in_flight_->fetch_add(1);
  if (!job_tx_.send(std::move(job))) jobs_in_flight_->fetch_sub(1);
}

void Engine::duties() {
  // 1. free what the audio thread retired
  if (garbage_) {
    core::Garbage g;
    while (garbage_.try_pop(g)) g = core::Garbage{};
  }
  // A device back at another rate (a JACK server restarted at it): the
  // song builds and the input is monitored at that rate from now on, as
  // after an "openDevice" there.
  const auto device_rate = static_cast<float>(std::max<std::uint32_t>(shared_->device_rate.load(), 8000));
  if (device_rate != session_->build_sample_rate) {
    session_->build_sample_rate = device_rate;
    live_->update_monitor(*session_);
  }
  // 2-4. controllers
  live_->tick(*session_);
  push_launch(launcher_->tick(*session_, *out_));
  if (auto p = hardware_->tick(*session_, *shared_, *out_)) playing_ = *p;
  if (hardware_->played_tempo(*session_)) dirty_ = true;
  // Stopped in song mode, a launch lands at once from the playhead: its
  // first pass there is made ahead.
  const bool stopped =
      !shared_->playing.load(std::memory_order_relaxed) && shared_->song_mode.load(std::memory_order_relaxed);
  const std::optional<double> stopped_at =
      stopped ? std::optional(shared_->position.load(std::memory_order_relaxed)) : std::nullopt;
  // Playing, a launch lands on the next quantum: the first passes there are
  // made ahead too.
  const bool song_plays =
      shared_->playing.load(std::memory_order_relaxed) && shared_->song_mode.load(std::memory_order_relaxed);
  const std::optional<double> playing_at =
      song_plays ? std::optional(shared_->position.load(std::memory_order_relaxed)) : std::nullopt;
  if (session_->see_launch_passes(shared_->launch, stopped_at, playing_at)) dirty_ = true;
  // 5. backlog
  while (!backlog_.empty() && cmds_ && cmds_.try_push(backlog_.front())) backlog_.pop_front();
  // 6. applied version
  auto applied = shared_->applied_version.load(std::memory_order_acquire);
  if (applied != seen_applied_) {
    seen_applied_ = applied;
    if (!out_->quiet) out_->line(json{{"event", "applied"}, {"version", applied}});
  }
  // 7. xruns, at most one event per 0.5 s
  auto now = Clock::now();
  auto xruns = shared_->xruns.load(std::memory_order_relaxed);
  if (xruns != seen_xruns_ && now - last_xrun_event_ >= 500ms) {
    seen_xruns_ = xruns;
    last_xrun_event_ = now;
    if (!out_->quiet) out_->line(json{{"event", "xrun"}, {"count", xruns}});
  }
  // 8. plug-in crash, once per rising edge
  if (shared_->plugin_crashed.load(std::memory_order_acquire)) {
    if (!crash_reported_) {
      crash_reported_ = true;
      out_->log("error", "A plugin crashed on the audio thread; output is muted. Reload the project to recover.");
    }
  } else {
    crash_reported_ = false;
  }
  // 9. retire overflow
  auto overflow = shared_->retire_overflow.load(std::memory_order_relaxed);
  if (overflow != seen_overflow_) {
    seen_overflow_ = overflow;
    out_->log("warn", fmt::format("Retire queue overflowed ({} objects leaked)", overflow));
  }
  // 10. dirty
  if (dirty_) {
    dirty_ = false;
    rebuild(false);
  }
  // 11. plug-in events
  for (auto& ev : pluginclient::manager::drain_events()) {
    auto text = [&](const char* key, const char* fallback) {
      auto it = ev.find(key);
      return it != ev.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
    };
    if (ev.is_object() && text("event", "") == "log") {
      out_->log(text("level", "info"), text("message", ""));
    } else if (!out_->quiet) {
      out_->line(ev);
    }
  }
  // 12. plug-in reload flags
  if (pluginclient::manager::g().reload_all.exchange(false)) {
    session_->forget_plugins(true);
    rebuild(false);
  } else if (pluginclient::manager::g().registry_changed.exchange(false) && !session_->master_id().empty()) {
    session_->forget_plugins(false);
    rebuild(false);
  }
  // 13. sample-cache prune, postponed while a render runs
  now = Clock::now();
  if (now - last_prune_ >= 10s && !render_cancel_) {
    last_prune_ = now;
    cache_->prune(session_->referenced_samples());
  }
  // 14. variant cache messages
  for (auto& [level, text] : cache_->variants().drain_logs()) out_->log(level, text);
  // 15. latency refresh; at once where a sounding path's latency moved, whose
  // path holds until the compensation comes
  std::uint64_t moves = shared_->latency_moves.load(std::memory_order_acquire);
  if (moves != seen_latency_moves_ || now - last_latency_ >= 250ms) {
    last_latency_ = now;
    // A move counted while the latencies were read is read again: a program
    // marked with a count must carry every move up to it, or the other paths
    // would glide without the one that holds for them.
    bool changed = false;
    for (;;) {
      changed = session_->refresh_latencies(*shared_) || changed;
      const std::uint64_t again = shared_->latency_moves.load(std::memory_order_acquire);
      if (again == moves) break;
      moves = again;
    }
    const bool moved = moves != seen_latency_moves_;
    seen_latency_moves_ = moves;
    if (changed || moved) rebuild(false);
  }
}

}  // namespace engine::control
