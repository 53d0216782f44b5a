#pragma once
// Shared set-up of the relay's protocol tests: a private folder with
// "mcp.json", "mcp-manifest.json" and a short socket path, the relay program
// speaking over its standard streams, and a client side that reads its lines.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp-shim/fake_app.h"
#include "support/proc.h"

namespace relaytest {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Distinctive enough that any trace of it in a diagnostic is found.
inline const std::string kToken = "tok-7f3a9c-SECRET";
inline const std::string kNotRunning = "Zelvo Studio isn't running — start it and retry.";
inline const std::string kClosed = "Zelvo Studio closed while handling this request — reopen it and retry.";

inline json default_manifest() {
  return json::parse(R"({
    "legacy": {
      "initialize": {"capabilities": {"tools": {"listChanged": true}},
                     "legacyVersions": ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"],
                     "protocolVersion": "2025-06-18",
                     "serverInfo": {"name": "Zelvo Studio", "version": "0.9.0"}},
      "tools/list": {"tools": [{"description": "From the manifest", "inputSchema": {"type": "object"}, "name": "offline_tool"}]}
    },
    "modern": {
      "initialize": {"capabilities": {"tools": {"listChanged": true}}, "protocolVersion": "2026-01-01",
                     "serverInfo": {"name": "Zelvo Studio", "version": "0.9.0"}},
      "server/discover": {"capabilities": {"prompts": {"listChanged": false}, "resources": {"subscribe": true},
                                           "tools": {"listChanged": true}}},
      "tools/list": {"error": "needs the app"}
    }
  })");
}

struct Folder {
  testsupport::TempDir dir;
  std::string config = dir.file("mcp.json");
  std::string socket = dir.file("app.sock");
  std::string log = dir.file("app.log");

  Folder() {
    write_config();
    write_manifest(default_manifest());
  }
  void write_config(json extra = json::object(), const std::string& token = kToken) {
    json cfg = {{"pipe", socket}, {"token", token}};
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    write_text(config, cfg.dump());
  }
  void write_manifest(const json& m) { write_text(dir.file("mcp-manifest.json"), m.dump()); }
  static void write_text(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    std::ofstream(tmp, std::ios::binary) << text;
    std::filesystem::rename(tmp, path);
  }
  mcpfake::Options app(mcpfake::Handshake h = mcpfake::Handshake::welcome) const {
    mcpfake::Options o;
    o.socket_path = socket;
    o.token = kToken;
    o.client = "test-client";
    o.handshake = h;
    return o;
  }
  // The fake program's log: one JSON value per line.
  std::vector<json> log_events() const {
    std::vector<json> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) out.push_back(json::parse(line, nullptr, false));
    return out;
  }
  int log_count(const std::string& event) const {
    int n = 0;
    for (auto& e : log_events()) n += e.value("event", "") == event;
    return n;
  }
};

// The relay as an AI client sees it.
class Relay {
 public:
  Relay(const Folder& f, std::vector<std::string> extra_args = {}, testsupport::ProcOptions opts = {})
      : proc_(testsupport::bin_path("zelvo-studio-mcp"), args(f, std::move(extra_args)), std::move(opts)) {}
  ~Relay() {
    // Whatever the test did, the hello and the token never reach a diagnostic.
    std::string err = proc_.stderr_text();
    EXPECT_EQ(err.find(kToken), std::string::npos) << err;
    EXPECT_EQ(err.find("\"zelvo\":\"hello\""), std::string::npos) << err;
  }

  testsupport::Proc& proc() { return proc_; }
  void send(const json& m) { proc_.write_line(m.dump()); }
  void send_raw(const std::string& line) { proc_.write_line(line); }
  bool wait_stderr(const std::string& s, testsupport::Ms t = 10s) { return proc_.wait_stderr(s, t); }
  std::string stderr_text() { return proc_.stderr_text(); }

  std::optional<std::string> line(testsupport::Ms t = 10s) { return proc_.read_line(t); }
  std::optional<json> next(testsupport::Ms t = 10s) {
    auto l = line(t);
    if (!l) return std::nullopt;
    return json::parse(*l, nullptr, false);
  }
  // The message with this id; messages read on the way are kept in `others`.
  std::optional<json> wait_id(const json& id, testsupport::Ms t = 10s) {
    for (auto it = others.begin(); it != others.end(); ++it)
      if (it->is_object() && it->contains("id") && (*it)["id"] == id) {
        json m = *it;
        others.erase(it);
        return m;
      }
    auto deadline = std::chrono::steady_clock::now() + t;
    for (;;) {
      auto left = std::chrono::duration_cast<testsupport::Ms>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = next(left);
      if (!m) return std::nullopt;
      if (m->is_object() && m->contains("id") && (*m)["id"] == id) return m;
      others.push_back(*m);
    }
  }
  // The raw lines written after `line` and before the answer to a ping: what
  // the relay wrote for that line, and proof that nothing else followed.
  std::vector<std::string> exchange(const std::string& line) {
    static int seq = 0;
    std::string sentinel = "sentinel-" + std::to_string(++seq);
    send_raw(line);
    send({{"id", sentinel}, {"jsonrpc", "2.0"}, {"method", "ping"}});
    std::vector<std::string> out;
    for (;;) {
      auto l = this->line();
      if (!l) {
        ADD_FAILURE() << "no answer to the ping after " << line;
        return out;
      }
      auto m = json::parse(*l, nullptr, false);
      if (m.is_object() && m.value("id", json()) == sentinel) return out;
      out.push_back(*l);
    }
  }

  std::vector<json> others;

 private:
  static std::vector<std::string> args(const Folder& f, std::vector<std::string> extra) {
    std::vector<std::string> a = {"--config", f.config, "--client", "test-client"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  testsupport::Proc proc_;
};

inline json tool_call(const json& id, const std::string& name, json args = json::object(), json meta = nullptr) {
  json params = {{"arguments", std::move(args)}, {"name", name}};
  if (!meta.is_null()) params["_meta"] = std::move(meta);
  return {{"id", id}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", std::move(params)}};
}

inline json tool_failure(const json& id, const std::string& text, bool modern = false) {
  json result = {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", true}};
  if (modern) result["resultType"] = "complete";
  return {{"id", id}, {"jsonrpc", "2.0"}, {"result", result}};
}

inline json echo_answer(const json& id, const std::string& text) {
  return {{"id", id},
          {"jsonrpc", "2.0"},
          {"result", {{"content", json::array({{{"text", text}, {"type", "text"}}})}, {"isError", false}}}};
}

}  // namespace relaytest
