// How long a reply takes from the agent's last transcript line to the phone:
// a real `deskwave --headless` in a signed-in temporary home, a session file of
// each terminal agent written as the agent writes it (a prompt typed at the
// desk, the reply, and the entry that closes the turn), and the phone polling
// the local link's "/responses" every 10 ms, acknowledging each reply. The
// time runs from the moment the turn's last line is on disk to the moment the
// phone holds the reply. The mirrors poll every 2 s, so the figure is spread
// over about 0–2 s plus the work of one poll.
//
// Run: tests/system/run_isolated.sh build/bench/reply_latency_bench [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/onboarded_home.h"
#include "support/raw_http.h"
#include "support/temp_home.h"
#include "system_bench_support.h"

namespace {

using namespace deskwave;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint16_t kLocalPort = 8765;

void append(const fs::path& file, const std::vector<Json>& entries) {
  std::ofstream out(file, std::ios::app | std::ios::binary);
  for (const auto& entry : entries) out << entry.dump() << '\n';
}

// One agent's way of writing a turn: appends the whole turn with `reply` to its
// session file.
struct AgentWriter {
  std::string name;
  std::function<void(int round, const std::string& reply)> writeTurn;
};

AgentWriter claudeCode(const fs::path& home) {
  const auto folder = home / ".claude" / "projects" / "-home-dev-src-app";
  fs::create_directories(folder);
  const auto file = folder / "0b7d2c1e-5a4f-4e8b-9d3c-2f1a0e9b8c7d.jsonl";
  return {"Claude Code", [file](int round, const std::string& reply) {
            const auto base = [&](const char* type, int step) {
              return Json{{"type", type},
                          {"uuid", "u-" + std::to_string(round) + "-" + std::to_string(step)},
                          {"sessionId", "0b7d2c1e-5a4f-4e8b-9d3c-2f1a0e9b8c7d"},
                          {"cwd", "/home/dev/src/app"},
                          {"isSidechain", false},
                          {"timestamp", testing::claudeTimestampNow()}};
            };
            Json prompt = base("user", 0);
            prompt["message"] = {{"role", "user"}, {"content", "question " + std::to_string(round)}};
            Json answer = base("assistant", 1);
            answer["message"] = {{"id", "msg_" + std::to_string(round)},
                                 {"role", "assistant"},
                                 {"content", Json::array({{{"type", "text"}, {"text", reply}}})},
                                 {"stop_reason", "end_turn"}};
            Json end = base("system", 2);
            end["subtype"] = "turn_duration";
            end["durationMs"] = 1200;
            append(file, {prompt, answer, end});
          }};
}

// Codex writes each turn as response items and interface events; the turn
// ends with "task_complete" carrying its last message.
AgentWriter codex(const fs::path& home) {
  const auto folder = home / ".codex" / "sessions" / "2026" / "12" / "13";
  fs::create_directories(folder);
  const std::string id = "019b1c2d-3e4f-7a5b-8c6d-7e8f9a0b1c2d";
  const auto file = folder / ("rollout-2026-12-13T09-00-00-" + id + ".jsonl");
  append(file, {{{"timestamp", testing::claudeTimestampNow()},
                 {"type", "session_meta"},
                 {"payload",
                  {{"id", id},
                   {"cwd", "/home/dev/src/app"},
                   {"originator", "codex-tui"},
                   {"cli_version", "0.171.0"},
                   {"source", "cli"}}}}});
  return {
      "Codex", [file](int round, const std::string& reply) {
        const auto line = [](const char* type, Json payload) {
          return Json{{"timestamp", testing::claudeTimestampNow()}, {"type", type}, {"payload", std::move(payload)}};
        };
        const auto turn = "turn-" + std::to_string(round);
        const auto prompt = "question " + std::to_string(round);
        append(file,
               {line("event_msg", {{"type", "task_started"}, {"turn_id", turn}}),
                line("response_item",
                     {{"type", "message"},
                      {"role", "user"},
                      {"content", Json::array({{{"type", "input_text"}, {"text", prompt}}})},
                      {"internal_chat_message_metadata_passthrough",
                       {{"content_item_kinds", {"user.text"}},
                        {"content_item_metadata", Json::array({{{"provenance", {{"type", "user"}}}}})}}}}),
                line("event_msg", {{"type", "user_message"}, {"message", prompt}}),
                line("response_item", {{"type", "message"},
                                       {"role", "assistant"},
                                       {"phase", "final_answer"},
                                       {"content", Json::array({{{"type", "output_text"}, {"text", reply}}})}}),
                line("event_msg", {{"type", "agent_message"}, {"message", reply}}),
                line("event_msg", {{"type", "task_complete"}, {"turn_id", turn}, {"last_agent_message", reply}})});
      }};
}

// The reply's id once the phone holds `text`; polls every 10 ms for up to `timeout`.
std::optional<std::string> waitForReply(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = SteadyClock::now() + timeout;
  while (SteadyClock::now() < deadline) {
    const auto response = testing::parseResponse(testing::exchange(kLocalPort, testing::get("/responses")));
    const auto items = Json::parse(response.body, nullptr, false);
    if (items.is_array())
      for (const auto& item : items)
        if (item.value("text", "") == text) return item.value("id", "");
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void acknowledge(const std::string& id) {
  testing::exchange(kLocalPort, testing::post("/ack", Json{{"ids", {id}}}.dump()));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  if (!bench::inIsolatedSession()) {
    std::fprintf(stderr, "run this inside tests/system/run_isolated.sh (it needs port 8765 to itself)\n");
    return 2;
  }

  testing::TempHome home;
  testing::seedOnboardedHome(home.paths());
  std::vector<AgentWriter> agents = {claudeCode(home.path()), codex(home.path())};
  // Each agent's session file exists before the start, so that the mirrors
  // follow it from its end.
  for (auto& agent : agents) agent.writeTurn(0, "already there");

  bench::HeadlessDeskwave desktop(home.path());
  if (!desktop.waitUntilReady(20s)) {
    std::fprintf(stderr, "deskwave --headless did not answer /health; its log ends:\n%s", desktop.logTail(30).c_str());
    return 1;
  }
  std::this_thread::sleep_for(3s);  // the mirrors' first polls settle their starting points

  int failures = 0;
  for (auto& agent : agents) {
    std::vector<double> latencies;
    for (int round = 1; round <= rounds; ++round) {
      const auto reply = agent.name + " reply " + std::to_string(round);
      // Spread the writes over the mirror's 2 s period.
      std::this_thread::sleep_for(std::chrono::milliseconds(700 + 130 * round % 2000));
      agent.writeTurn(round, reply);
      const auto written = SteadyClock::now();
      const auto id = waitForReply(reply, 15s);
      if (!id) {
        std::fprintf(stderr, "%s: reply %d never reached the phone; the log ends:\n%s", agent.name.c_str(), round,
                     desktop.logTail(20).c_str());
        ++failures;
        continue;
      }
      latencies.push_back(bench::millisBetween(written, SteadyClock::now()));
      acknowledge(*id);
    }
    if (latencies.empty()) continue;
    std::printf("%-12s last transcript line -> phone: min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu replies)\n",
                agent.name.c_str(), *std::min_element(latencies.begin(), latencies.end()), bench::median(latencies),
                *std::max_element(latencies.begin(), latencies.end()), latencies.size());
  }
  return failures == 0 ? 0 : 1;
}
