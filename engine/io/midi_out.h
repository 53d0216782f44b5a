#pragma once
// MIDI output: the "midi-out" thread opens and closes the enabled ports and
// reports the list; the "midi-clock" thread writes user messages and the
// clock messages the audio thread schedules, each at its due time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/core/channel.h"
#include "engine/core/clock.h"
#include "engine/io/midi_manager.h"
#include "engine/io/midi_ports.h"

namespace engine::midi_out {

using Message = std::vector<std::uint8_t>;
using MidiOutputInfo = midi::PortInfo;
using OutputList = std::vector<MidiOutputInfo>;

// An open output port.
class OutPort {
 public:
  virtual ~OutPort() = default;
  // Nothing, or why the message did not go out.
  virtual std::optional<std::string> send(std::span<const std::uint8_t> bytes) = 0;
  // The message leaves at `due_ns` (nanoseconds since the MIDI epoch), or
  // as soon after as it can; a port without timing sends at once.
  virtual std::optional<std::string> send_at(std::span<const std::uint8_t> bytes, std::uint64_t due_ns) {
    (void)due_ns;
    return send(bytes);
  }
  // How long before its due time a message must reach send_at to leave on
  // time; 0 for a port that sends at once.
  virtual std::uint64_t lead_ns() const { return 0; }
  // False while a message of `size` bytes must wait for the port to pass on
  // what it already holds.
  virtual bool has_room(std::size_t size) const {
    (void)size;
    return true;
  }
  // False once the destination's connection is gone (it went away, even if
  // it has come back since): the port is reopened by the next scan.
  virtual bool connected() const { return true; }
  // How far the messages of send() have gone (see midi_ports::Passing), and
  // the withdrawal of those still waiting; a port that sends at once has
  // nothing waiting.
  virtual midi_ports::Passing passing() const { return {}; }
  virtual std::uint64_t withdraw(std::uint64_t through) { return through; }
};

// An output port of the machine's MIDI service; closes on destruction.
class PortOut final : public OutPort {
 public:
  explicit PortOut(std::unique_ptr<midi_ports::Output> port) : port_(std::move(port)) {}
  std::optional<std::string> send(std::span<const std::uint8_t> bytes) override;
  std::optional<std::string> send_at(std::span<const std::uint8_t> bytes, std::uint64_t due_ns) override;
  std::uint64_t lead_ns() const override { return port_->lead_ns(); }
  bool has_room(std::size_t size) const override { return port_->has_room(size); }
  bool connected() const override { return port_->connected(); }
  midi_ports::Passing passing() const override { return port_->passing(); }
  std::uint64_t withdraw(std::uint64_t through) override { return port_->withdraw(through); }

 private:
  std::unique_ptr<midi_ports::Output> port_;
};

// (name shown, name the service listed) pairs in the service's order; an
// unreadable name is shown after its place.
using PortNames = std::vector<std::pair<std::string, std::string>>;
using ListFn = std::function<dsp::Result<PortNames>()>;

// Why a port did not open. A destination that went away meanwhile, or a
// client the service would not open just now, is no failure of the port to
// remember: the next scan tries again.
struct OpenError {
  std::string message;
  bool for_now = false;
};
using OpenResult = dsp::Result<std::unique_ptr<OutPort>, OpenError>;
// Opens the destination listed as `listed`, the `rank`-th (from 0) of those
// listed under that name, as the scan's own listing gave it.
using OpenFn = std::function<OpenResult(const std::string& listed, std::size_t rank, const std::string& id)>;

// The machine's destinations, and opening one of them.
dsp::Result<PortNames> list_ports();
OpenResult open_port(const std::string& listed, std::size_t rank, const std::string& id);
// The same over another port service.
ListFn list_with(std::shared_ptr<midi_ports::Layer> ports);
OpenFn open_with(std::shared_ptr<midi_ports::Layer> ports);

// Nothing for a well-formed message, else why not.
std::optional<std::string> valid_message(std::span<const std::uint8_t> bytes);

// The sender's time source: nanoseconds since the MIDI epoch, and a sleep
// of `ns` that, given a wake, ends early once its sequence is no longer
// `seen` (a command or a queued clock message).
struct SenderClock {
  std::function<std::uint64_t()> now;
  std::function<void(std::uint64_t ns, const clock::Wake* wake, std::uint32_t seen)> sleep;
  static SenderClock real();
};

// Sleeps in short steps toward a due time, leaving a spin window sized by
// how far sleeps have overshot.
struct Waiter {
  double estimate_ns = 1'000'000.0;

  std::uint64_t window() const;
  // True when the target is already within the window (nothing slept). A
  // sleep that a wake ends early teaches nothing.
  bool sleep_toward(std::uint64_t target, std::uint64_t longest, const SenderClock& clk,
                    const clock::Wake* wake = nullptr, std::uint32_t seen = 0);
  // Takes in one sleep: `asked` ns were wanted, `slept` passed.
  void learn(std::uint64_t asked, std::uint64_t slept);
};

// (due, sent) of every clock message sent, for measurements.
struct TimingList {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
};

class MidiOutManager {
 public:
  struct MgrCmd;
  struct SendCmd;
  struct OpenPorts;

  static MidiOutManager start_with(std::shared_ptr<clock::ClockShared> clock, channel::Sender<OutputList> notify,
                                   ListFn list, OpenFn open, std::shared_ptr<TimingList> timing = nullptr,
                                   SenderClock clk = SenderClock::real());

  // The enabled set: failures are forgotten, the ports rescanned. Waits 5 s.
  dsp::Result<OutputList> set_enabled(std::vector<std::string> ids);
  dsp::Result<OutputList> rescan();
  // The port is open and still connected to its destination.
  bool is_open(const std::string& id) const;
  OutputList outputs() const { return outputs_->get(); }

  // Without waiting: messages for a port, the clock targets and offset, the
  // messages a port sends when it closes (empty: none).
  void send(std::string id, std::vector<Message> messages);
  // Messages for a port; once they have gone out, `gone_out` is told how
  // many did, on the sending thread. The rest could not: the port was gone
  // or took nothing for 2 s (a stalled server), and they never go out.
  void send_then(std::string id, std::vector<Message> messages, std::function<void(std::size_t)> gone_out);
  void set_clock(std::vector<std::string> ports, std::int64_t offset_ns);
  void set_at_close(std::string id, std::vector<Message> messages);

  // Stops the sender, closes every port (at-close messages first, waiting at
  // most 1.5 s) and ends the manager thread.
  void shutdown();

 private:
  channel::Sender<MgrCmd> commands_;
  channel::Sender<SendCmd> sends_;
  std::shared_ptr<midi::PortList> outputs_;
  std::shared_ptr<OpenPorts> open_;
  std::shared_ptr<clock::ClockShared> clock_;  // its wake tells the sender of each command
};

}  // namespace engine::midi_out
