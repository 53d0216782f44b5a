#pragma once
// A private JACK server for tests: jackd on its dummy driver under a name of
// its own, so that no test ever touches the machine's default server. Spawned
// programs reach it through JACK_DEFAULT_SERVER. It is stopped and restarted
// by its process id only.

#include <string>
#include <utility>

#include <sys/types.h>

#include "support/proc.h"

namespace testsupport {

struct JackServerOptions {
  unsigned rate = 48000;
  unsigned period = 256;
  unsigned capture = 2;   // -C
  unsigned playback = 2;  // -P
  unsigned client_timeout_ms = 0;  // -t; 0: 5 s, scaled
  std::string log{};  // where the server's messages go (appended); none: nowhere
};

// Removes JACK's metadata database. A client killed mid-test can leave it
// locked, and every later client open then waits on it; nothing here uses
// metadata.
void clear_jack_metadata();

// Frees the registry entries that killed test servers left behind.
void reclaim_jack_registry();

class JackServer {
 public:
  // Starts `jackd -n NAME -t TIMEOUT -d dummy -r RATE -p PERIOD -C c -P p` and waits for
  // it with `jack_wait -w`. running() tells whether that worked.
  explicit JackServer(JackServerOptions o = {});
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // jackd and jack_wait are both on this machine.
  static bool available();

  const std::string& name() const { return name_; }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Starts the server again under the same name; false when it did not come up.
  bool start();
  // The rate of the next start, as a server that comes back at another one.
  void set_rate(unsigned rate) { opt_.rate = rate; }
  unsigned rate() const { return opt_.rate; }
  // Sends `sig` to the server's process and reaps it.
  void kill(int sig = 9);

  // The environment a spawned program needs to use this server.
  std::pair<std::string, std::string> env() const { return {"JACK_DEFAULT_SERVER", name_}; }
  ProcOptions proc_options() const;

 private:
  bool start_once();

  JackServerOptions opt_;
  std::string name_;
  pid_t pid_ = -1;
  bool stale_ = false;  // the last server died without unregistering itself
};

}  // namespace testsupport
