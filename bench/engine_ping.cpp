// "ping" through the engine's real pipes: requests per second and the 99th
// percentile reply latency, with a window of requests in flight (as a busy
// application keeps) and one at a time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// Starts the engine as a child process on two pipes and measures how fast it answers numbered ping
// lines. One Engine serves a warm-up and then three timed runs. In each run the calling thread
// sends batches while a reader thread collects replies, and the count of replies passes back under
// a mutex to open room for more requests. A run returns only after its reader has ended, which
// lets the next one start its ids at 0 again.
struct Engine {
  pid_t pid = -1;
  int in = -1, out = -1;
  Engine() {
    int a[2], b[2];
    // Close-on-exec drops the original descriptors in the child, while the dup2 copies stay open.
    // Without it the engine would hold the write end of its own stdin and never see end of input.
    if (pipe2(a, O_CLOEXEC) || pipe2(b, O_CLOEXEC)) std::exit(1);
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 0);
      dup2(b[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      std::string exe = std::string(ZELVO_BIN_DIR) + "/zelvo-studio-engine";
      execl(exe.c_str(), exe.c_str(), "--no-audio", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
  }
  ~Engine() {
    // Closed before waitpid, since end of input is the only signal to stop sent from here.
    close(in);
    int st;
    waitpid(pid, &st, 0);
    close(out);
  }
};

struct Result {
  double per_second;
  double p50_us, p99_us;
};

// Sends `n` pings keeping at most `window` unanswered; replies carry the
// request index as their id.
Result run(Engine& e, int n, int window) {
  // Indexed by request id. The sender fills `sent`, the reader fills `got`, and `got` is read only
  // after the join, so only `answered` needs the lock.
  std::vector<Clock::time_point> sent(n), got(n);
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  std::thread reader([&] {
    std::string buf;
    char chunk[1 << 16];
    int count = 0;
    while (count < n) {
      ssize_t r = read(e.out, chunk, sizeof chunk);
      if (r <= 0) break;
      // One time for the whole chunk, so parsing does not add to the latency of later lines.
      auto now = Clock::now();
      buf.append(chunk, static_cast<size_t>(r));
      size_t pos = 0, nl;
      while ((nl = buf.find('\n', pos)) != std::string::npos) {
        std::string_view line(buf.data() + pos, nl - pos);
        pos = nl + 1;
        auto k = line.find("\"id\":");
        if (k == std::string_view::npos || line.find("\"ok\":true") == std::string_view::npos) continue;
        int id = std::atoi(line.data() + k + 5);
        if (id >= 0 && id < n) got[id] = now;
        ++count;
        std::lock_guard lk(mu);
        answered = count;
        cv.notify_one();
      }
      // Keeps an unfinished last line for the next read to complete.
      buf.erase(0, pos);
    }
  });
  auto t0 = Clock::now();
  std::string batch;
  for (int i = 0; i < n;) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return i - answered < window; });
    }
    int room;
    {
      std::lock_guard lk(mu);
      // With window 16, i = 16 and 3 answered, 13 are in flight and room is 3.
      room = std::min(n - i, window - (i - answered));
    }
    batch.clear();
    auto now = Clock::now();
    for (int k = 0; k < room; ++k, ++i) {
      sent[i] = now;
      batch += "{\"id\":" + std::to_string(i) + ",\"cmd\":\"ping\"}\n";
    }
    // A pipe may accept only part of a batch.
    for (size_t off = 0; off < batch.size();) {
      ssize_t w = write(e.in, batch.data() + off, batch.size() - off);
      if (w <= 0) std::exit(1);
      off += static_cast<size_t>(w);
    }
  }
  reader.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> lat(n);
  for (int i = 0; i < n; ++i) lat[i] = std::chrono::duration<double, std::micro>(got[i] - sent[i]).count();
  std::sort(lat.begin(), lat.end());
  return {n / secs, lat[n / 2], lat[std::min(n - 1, n * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  // Makes a write to a dead engine return an error, which run() turns into exit code 1.
  signal(SIGPIPE, SIG_IGN);
  int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  Engine e;
  run(e, 2000, 64);  // warm-up
  for (int window : {256, 16, 1}) {
    int count = window == 1 ? std::min(n, 20000) : n;
    Result r = run(e, count, window);
    std::printf("ping, %3d in flight: %9.0f requests/s   p50 %7.1f us   p99 %7.1f us   (%d requests)\n", window,
                r.per_second, r.p50_us, r.p99_us, count);
  }
  return 0;
}
