// The job runner with a stand-in handler whose jobs run until the test lets
// them finish: slot pools, cancellation, duplicate ids, unexpected failures,
// thread names and stacks, shutdown and the end of input.

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "analyzer/runner.h"

namespace runner_test {

using namespace analyzer;
using namespace analyzer::runner;
using namespace std::chrono_literals;
using nlohmann::json;

// Jobs are extract jobs whose "path" says how they behave: "hold" runs until
// released (or cancelled), "stubborn" ignores its flag until released,
// "throw" fails unexpectedly. Separate jobs hold like "hold".
class Fake : public Handler {
 public:
  // The hello answer in the last test must repeat this list.
  std::vector<std::string> devices() override { return {"cpu"}; }

  // Runs on the job's own thread. It records the id, thread name and stack size, reports progress
  // once, then waits in a loop until it is released or, unless stubborn, sees its cancel flag.
  JobResult<json> run(Job job, const JobCtx& ctx) override {
    // Index 1 is the separate job, so this depends on the order of the types in Job. Anything else
    // must be an extract job, or std::get throws.
    std::string how = job.index() == 1 ? "hold" : std::get<protocol::ExtractArgs>(job).path;
    {
      std::lock_guard lock(mu_);
      running_.insert(ctx.id);
      ran_.insert(ctx.id);
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      names_[ctx.id] = name;
      pthread_attr_t attr;
      size_t stack = 0;
      // Asks for the attributes the running thread really has. If the call fails the size stays 0
      // and the stack test fails.
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      }
      stacks_[ctx.id] = stack;
    }
    // Wakes wait_running once the block above has given up mu_, so that the waiter can take it at
    // once.
    cv_.notify_all();
    ctx.progress("working", 0.5f);
    if (how == "throw") {
      // Takes the id out of running_ before throwing. wait_running compares whole sets, so a
      // leftover id would make every later wait fail.
      finish(ctx.id);
      throw std::runtime_error("boom");
    }
    std::unique_lock lock(mu_);
    // Release is looked at before the flag, so a job that is released finishes its work even if it
    // has been cancelled as well.
    while (!released_.count(ctx.id)) {
      if (how != "stubborn" && ctx.cancelled()) {
        running_.erase(ctx.id);
        return JobResult<json>::fail(JobError::cancelled());
      }
      // Setting the cancel flag does not notify cv_, so the loop wakes every 5 ms to look at it.
      cv_.wait_for(lock, 5ms);
    }
    running_.erase(ctx.id);
    return json{{"job", ctx.id}};
  }

  // An id may be released before its job starts; it stays in the set and the job then ends at
  // once.
  void release(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      released_.insert(id);
    }
    cv_.notify_all();
  }
  // Takes mu_ itself, so it must not be called with the lock held.
  void finish(uint64_t id) {
    std::lock_guard lock(mu_);
    running_.erase(id);
  }
  // Waits for exactly this set, so a job too many fails as surely as one too few. The set is
  // compared again when a job starts, when one is released, and at the timeout.
  bool wait_running(std::set<uint64_t> want, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == want; });
  }
  std::set<uint64_t> running() {
    std::lock_guard lock(mu_);
    return running_;
  }
  // Ids are never taken out of ran_, so this stays true after the job has ended.
  bool ran(uint64_t id) {
    std::lock_guard lock(mu_);
    return ran_.count(id) > 0;
  }
  // An unknown id gives an empty name, and operator[] then adds an entry, which is why the lock is
  // needed here too.
  std::string name(uint64_t id) {
    std::lock_guard lock(mu_);
    return names_[id];
  }
  size_t stack(uint64_t id) {
    std::lock_guard lock(mu_);
    return stacks_[id];
  }

 private:
  // Guards all the sets and maps below, which the job threads and the test thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<uint64_t> running_, ran_, released_;
  std::map<uint64_t, std::string> names_;
  std::map<uint64_t, size_t> stacks_;
};

// Feeds request lines to serve() on its own thread and collects its output.
// The streams live in a shared state, so a job thread that outlives the test
// still writes somewhere valid.
class Harness {
 public:
  // mu guards the queue, the flag and the output. The one condition variable serves both
  // directions: new input wakes the reader, new output wakes answer().
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> in;
    bool closed = false;
    std::vector<std::string> out;
  };

  Harness() {
    auto st = st_;
    // The sink holds its own shared pointer to the state and does not refer to the Harness, so it
    // can outlive it.
    auto sink = std::make_shared<const std::function<void(std::string_view)>>([st](std::string_view line) {
      {
        std::lock_guard lock(st->mu);
        st->out.emplace_back(line);
      }
      st->cv.notify_all();
    });
    shared_ = std::make_shared<Shared>(sink, fake_);
    // Started last, when the state and shared_ exist. The thread writes ending_, which is read
    // only after the join and so needs no lock.
    loop_ = std::thread([this, st] {
      ending_ = serve(shared_, [st](std::string& line) {
        std::unique_lock lock(st->mu);
        st->cv.wait(lock, [&] { return st->closed || !st->in.empty(); });
        // Reached with an empty queue only when the input is closed. Lines queued before close()
        // are therefore still served before the end.
        if (st->in.empty()) return false;
        line = std::move(st->in.front());
        st->in.pop_front();
        return true;
      });
    });
  }
  // Closing first lets serve() return, so the join can end; finish() may have joined already. A
  // stubborn job can outlive serve() and would loop for ever, so ids 0 to 99 are released at the
  // end. Job ids in tests must stay below 100.
  ~Harness() {
    close();
    if (loop_.joinable()) loop_.join();
    for (uint64_t id = 0; id < 100; ++id) fake_->release(id);
  }

  void send(const std::string& line) {
    {
      std::lock_guard lock(st_->mu);
      st_->in.push_back(line);
    }
    st_->cv.notify_all();
  }
  // The path carries the behaviour that Fake::run reads; the output name is only there because the
  // request needs one.
  void job(uint64_t id, const std::string& how = "hold") {
    send(json{{"cmd", "extract"}, {"id", id}, {"args", {{"path", how}, {"out", "o.wav"}}}}.dump());
  }
  void separate(uint64_t id) {
    send(json{{"cmd", "separate"}, {"id", id}, {"args", {"p", "htdemucs", "m", "o"}}}.dump());
  }
  // The cancel request has an id of its own and gets its own answer, apart from that of the
  // target.
  void cancel(uint64_t id, uint64_t target) {
    send(json{{"cmd", "cancel"}, {"id", id}, {"args", {{"target", target}}}}.dump());
  }
  void close() {
    {
      std::lock_guard lock(st_->mu);
      st_->closed = true;
    }
    st_->cv.notify_all();
  }
  // Blocks until serve() returns, so a shutdown request or close() must come first. It can be
  // called only once.
  Ending finish() {
    loop_.join();
    return ending_;
  }

  // The answer line for `id` (the raw text); waits for it.
  std::optional<std::string> answer(uint64_t id, std::chrono::milliseconds timeout = 10000ms) {
    std::unique_lock lock(st_->mu);
    // The comma after the number keeps id 1 from matching id 10, and event lines begin with
    // another key.
    std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    std::optional<std::string> found;
    // Gives the first matching line and leaves it in place, so a repeated call returns the same
    // one. Tests that expect a second answer use count_answers instead.
    st_->cv.wait_for(lock, timeout, [&] {
      for (auto& l : st_->out) {
        if (l.rfind(prefix, 0) == 0) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // Counts what has been written so far and does not wait.
  size_t count_answers(uint64_t id) {
    std::lock_guard lock(st_->mu);
    std::string prefix = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    size_t n = 0;
    for (auto& l : st_->out) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(st_->mu);
    return st_->out;
  }

  std::shared_ptr<Fake> fake_ = std::make_shared<Fake>();

 private:
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::shared_ptr<Shared> shared_;
  std::thread loop_;
  Ending ending_ = Ending::EndOfInput;
};

TEST(Runner, TwoGeneralJobsAndOneSeparationRunAtOnce) {
  Harness h;
  h.job(1);
  h.job(2);
  h.separate(4);
  // Started one after the other, so which job waits is certain.
  ASSERT_TRUE(h.fake_->wait_running({1, 2, 4}));
  h.job(3);
  h.separate(5);
  // Jobs 3 and 5 must not start. That cannot be waited for, so they get 200 ms in which a wrong
  // start would show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.fake_->running(), (std::set<uint64_t>{1, 2, 4}));
  h.fake_->release(1);
  EXPECT_EQ(h.answer(1), R"({"id":1,"ok":true,"data":{"job":1}})");
  ASSERT_TRUE(h.fake_->wait_running({2, 3, 4}));
  // Frees the separation slot, which job 5 takes. Jobs 2 and 3 still hold both general slots.
  h.fake_->release(4);
  ASSERT_TRUE(h.fake_->wait_running({2, 3, 5}));
  for (uint64_t id : {2, 3, 5}) h.fake_->release(id);
  for (uint64_t id : {2, 3, 4, 5}) ASSERT_TRUE(h.answer(id));
  for (uint64_t id : {1, 2, 3, 4, 5}) EXPECT_EQ(h.count_answers(id), 1u);
}

TEST(Runner, JobThreadIsNamedAndHasA16MiBStack) {
  Harness h;
  h.job(42);
  ASSERT_TRUE(h.fake_->wait_running({42}));
  EXPECT_EQ(h.fake_->name(42), "extract-42");
  // 16u << 20 is 16777216 bytes. At least that much is asked for, as the system may give more.
  EXPECT_GE(h.fake_->stack(42), 16u << 20);
  h.fake_->release(42);
  EXPECT_TRUE(h.answer(42));
}

TEST(Runner, CancelOfAWaitingJobAnswersBothAndTheJobNeverRuns) {
  Harness h;
  // Two holding jobs fill the general slots, so job 3 can only wait when the cancel reaches it.
  h.job(1);
  h.job(2);
  ASSERT_TRUE(h.fake_->wait_running({1, 2}));
  h.job(3);
  h.cancel(10, 3);
  EXPECT_EQ(h.answer(10), R"({"id":10,"ok":true,"data":null})");
  EXPECT_EQ(h.answer(3), R"({"id":3,"ok":false,"message":"Cancelled","cancelled":true})");
  EXPECT_FALSE(h.fake_->ran(3));
  // An id that has answered is no job any more.
  h.cancel(11, 3);
  EXPECT_EQ(h.answer(11), R"({"id":11,"ok":false,"message":"No such job"})");
}

TEST(Runner, CancelOfARunningJobTwiceStillGivesOneAnswer) {
  Harness h;
  // The job stays running through both cancels: it reads its flag only once
  // released, so the second cancel cannot find it already gone.
  h.job(1, "stubborn");
  ASSERT_TRUE(h.fake_->wait_running({1}));
  h.cancel(10, 1);
  h.cancel(11, 1);
  EXPECT_EQ(h.answer(10), R"({"id":10,"ok":true,"data":null})");
  EXPECT_EQ(h.answer(11), R"({"id":11,"ok":true,"data":null})");
  h.fake_->release(1);
  // A job that finishes its work anyway answers with it, once.
  EXPECT_EQ(h.answer(1), R"({"id":1,"ok":true,"data":{"job":1}})");
  // Leaves time for a wrong second answer before counting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.count_answers(1), 1u);
}

TEST(Runner, ARunningIdIsRefusedAndTheRunningJobGoesOn) {
  Harness h;
  h.job(7);
  ASSERT_TRUE(h.fake_->wait_running({7}));
  h.job(7);
  // The refusal carries the id of the running job, so two answers with id 7 are expected in all.
  // Job 7 is still held, so the first must be the refusal.
  EXPECT_EQ(h.answer(7), R"({"id":7,"ok":false,"message":"Job id 7 is already running"})");
  h.fake_->release(7);
  // Polls the count for about a second, because answer(7) would find the refusal again.
  for (int i = 0; i < 100 && h.count_answers(7) < 2; ++i) std::this_thread::sleep_for(10ms);
  auto lines = h.lines();
  EXPECT_EQ(lines.back(), R"({"id":7,"ok":true,"data":{"job":7}})");
}

TEST(Runner, ALineThatIsNotUtf8LeavesRunningJobsAlone) {
  Harness h;
  h.job(1);
  ASSERT_TRUE(h.fake_->wait_running({1}));
  h.send("{\"cmd\":\"hello\",\"id\":3,\"x\":\"caf\xe9\"}");
  EXPECT_EQ(h.answer(3), R"j({"id":3,"ok":false,"message":"Bad request: the line is not valid UTF-8 (byte 0xE9 at column 31)"})j");
  // A job sent after the refused line must still start, beside the one that was already running.
  h.job(2);
  ASSERT_TRUE(h.fake_->wait_running({1, 2}));
  h.fake_->release(1);
  EXPECT_EQ(h.answer(1), R"({"id":1,"ok":true,"data":{"job":1}})");
  h.fake_->release(2);
  EXPECT_EQ(h.answer(2), R"({"id":2,"ok":true,"data":{"job":2}})");
  EXPECT_EQ(h.count_answers(3), 1u) << "only the refusal: the line ran nothing";
}

TEST(Runner, AnUnexpectedFailureIsAnsweredAndFreesTheSlot) {
  Harness h;
  h.job(1, "throw");
  EXPECT_EQ(h.answer(1), R"({"id":1,"ok":false,"message":"Internal error in extract: boom"})");
  // Both must run at once, which takes both general slots. Had the failed job kept its slot, only
  // one would start.
  h.job(2);
  h.job(3);
  EXPECT_TRUE(h.fake_->wait_running({2, 3}));
}

TEST(Runner, ProgressEventsCarryTheJobId) {
  Harness h;
  h.job(5);
  ASSERT_TRUE(h.fake_->wait_running({5}));
  h.fake_->release(5);
  ASSERT_TRUE(h.answer(5));
  // Taken after the answer, which follows the progress event of the same job, so the event must be
  // among the lines.
  auto lines = h.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"event":"progress","id":5,"stage":"working","fraction":0.5})"),
            lines.end());
}

TEST(Runner, ShutdownCancelsWaitsAndAnswersLast) {
  Harness h;
  h.job(1);              // stops when cancelled
  h.job(2, "stubborn");  // never looks at its flag
  ASSERT_TRUE(h.fake_->wait_running({1, 2}));
  h.send(R"({"cmd":"shutdown","id":9})");
  // Job 2 never ends by itself, so this returns only because the wait for cancelled jobs is
  // bounded.
  EXPECT_EQ(h.finish(), Ending::Shutdown);
  auto lines = h.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"id":9,"ok":true,"data":null})");
  EXPECT_EQ(h.count_answers(1), 1u);
  // The stubborn job is still running when serve() returns, and it is released only by the
  // destructor.
  EXPECT_EQ(h.count_answers(2), 0u);
}

TEST(Runner, EndOfInputCancelsEveryJob) {
  Harness h;
  h.job(1);
  h.job(2);
  ASSERT_TRUE(h.fake_->wait_running({1, 2}));
  h.job(3);  // waits for a slot
  h.close();
  EXPECT_EQ(h.finish(), Ending::EndOfInput);
  // serve() has returned, so the answers should be there already and a short wait is enough. Job 3
  // is answered as cancelled without having run.
  for (uint64_t id : {1, 2, 3}) {
    EXPECT_EQ(h.answer(id, 100ms), "{\"id\":" + std::to_string(id) + R"(,"ok":false,"message":"Cancelled","cancelled":true})");
  }
  EXPECT_FALSE(h.fake_->ran(3));
}

TEST(Runner, HelloIsAnsweredOnItsOwnThread) {
  Harness h;
  h.job(1);
  h.job(2);
  // Both general slots are taken and nothing is released, so the answer to hello cannot depend on
  // a free slot.
  ASSERT_TRUE(h.fake_->wait_running({1, 2}));
  h.send(R"({"cmd":"hello","id":3})");
  EXPECT_EQ(h.answer(3), R"({"id":3,"ok":true,"data":{"devices":["cpu"],"version":"0.1.0"}})");
}

}  // namespace runner_test
