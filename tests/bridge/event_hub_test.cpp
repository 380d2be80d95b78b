#include "bridge/event_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/event_service.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;

TEST(EventHub, EveryStreamGetsEveryEventInOrder) {
  EventHub hub;
  auto a = hub.subscribe();
  auto b = hub.subscribe();
  EventService events(&hub);
  for (int i = 0; i < 50; ++i) events.EmitImageGeneratedEvent("job", "task-" + std::to_string(i), "/out/x.png", i);
  events.waitIdle();
  for (auto* stream : {&a, &b}) {
    for (int i = 0; i < 50; ++i) {
      auto message = (*stream)->next(1s);
      ASSERT_TRUE(message);
      // The members in their documented order, not sorted by name.
      std::string want = "event: image_generated\ndata: [{\"job_id\":\"job\",\"task_id\":\"task-" + std::to_string(i) +
                         "\",\"file_path\":\"/out/x.png\",\"task_index\":" + std::to_string(i) + "}]\n\n";
      EXPECT_EQ(*message, want);
    }
  }
  EXPECT_FALSE(a->next(0ms)) << "nothing further";
}

TEST(EventHub, UnsubscribedAndClosedStreams) {
  EventHub hub;
  auto gone = hub.subscribe();
  auto stays = hub.subscribe();
  hub.unsubscribe(gone);
  hub.emit("job_started", "[{}]");
  EXPECT_FALSE(gone->next(0ms));
  EXPECT_TRUE(stays->next(0ms));
  std::thread closer([&] { hub.close(); });
  EXPECT_FALSE(stays->next(5s)) << "a waiting stream wakes when the hub closes";
  closer.join();
  EXPECT_TRUE(stays->closed());
}

// A large batch sends a progress report, holding the whole job, for every finished task; a stream
// that reads slower than that must not pile up stale copies, nor pay for building them.
TEST(EventHub, ANewerProgressReportReplacesTheOneStillWaiting) {
  EventHub hub;
  auto stream = hub.subscribe();
  auto other = hub.subscribe();
  std::vector<std::string> built;
  auto report = [&](const std::string& key, const std::string& data) {
    hub.emitReplacing("job_progress", key, [&built, data] {
      built.push_back(data);
      return data;
    });
  };
  report("job_progress a", "[1]");
  hub.emit("task_failed", "[2]");
  report("job_progress a", "[3]");
  report("job_progress b", "[4]");
  report("job_progress a", "[5]");
  EXPECT_TRUE(built.empty()) << "nothing is built before a stream sends it";
  for (const auto& s : {stream, other}) {
    for (const auto& want : {EventHub::sseMessage("task_failed", "[2]"), EventHub::sseMessage("job_progress", "[4]"),
                             EventHub::sseMessage("job_progress", "[5]")}) {
      auto message = s->next(0ms);
      ASSERT_TRUE(message);
      EXPECT_EQ(*message, want);
    }
    EXPECT_FALSE(s->next(0ms));
    EXPECT_EQ(s->replaced(), 2u);
    EXPECT_EQ(s->dropped(), 0u);
  }
  EXPECT_EQ(built, (std::vector<std::string>{"[4]", "[5]"})) << "each report sent is built once for all streams";

  // Once sent, a report is not replaced: the next one is delivered as well.
  report("job_progress a", "[6]");
  EXPECT_EQ(stream->next(0ms), EventHub::sseMessage("job_progress", "[6]"));
}

// Reports that replace one another leave nothing behind in a stream's queue: however many come
// while the page reads slowly, they never push out a failure or a result still to send.
TEST(EventHub, ReplacedReportsNeverPushOutEventsStillToSend) {
  EventHub hub;
  auto stream = hub.subscribe();
  hub.emit("task_failed", "[1]");
  const std::size_t reports = EventHub::kMaxQueued + 5;
  for (std::size_t i = 0; i < reports; ++i)
    hub.emitReplacing("job_progress", "job_progress a", [i] { return "[" + std::to_string(i) + "]"; });
  EXPECT_EQ(stream->next(0ms), EventHub::sseMessage("task_failed", "[1]"));
  EXPECT_EQ(stream->next(0ms), EventHub::sseMessage("job_progress", "[" + std::to_string(reports - 1) + "]"));
  EXPECT_FALSE(stream->next(0ms));
  EXPECT_EQ(stream->dropped(), 0u);
  EXPECT_EQ(stream->replaced(), reports - 1);

  // Events that are each to be sent still lose the oldest past the bound.
  for (std::size_t i = 0; i <= EventHub::kMaxQueued; ++i) hub.emit("image_generated", "[" + std::to_string(i) + "]");
  EXPECT_EQ(stream->next(0ms), EventHub::sseMessage("image_generated", "[1]"));
  EXPECT_EQ(stream->dropped(), 1u);
}

TEST(EventHub, AReportThatCannotBeBuiltIsPassedOver) {
  EventHub hub;
  auto stream = hub.subscribe();
  hub.emitReplacing("job_progress", "job_progress a", []() -> std::string { throw std::runtime_error("bad text"); });
  hub.emit("job_completed", "[7]");
  EXPECT_EQ(stream->next(0ms), EventHub::sseMessage("job_completed", "[7]"));
}

TEST(EventHub, ProgressReportsOfALargeJobDoNotPileUpForASlowStream) {
  EventHub hub;
  auto stream = hub.subscribe();
  EventService events(&hub);
  JobSnapshot job{"job", "image_generation", "running", {}, {}};
  for (int i = 0; i < 100; ++i) {
    job.Statistics.CompletedTasks = i + 1;
    events.EmitImageGeneratedEvent("job", "task-" + std::to_string(i), "/out/x.png", i);
    events.EmitJobEvent("job_progress", job, "task-" + std::to_string(i), "", "/out/x.png", i);
  }
  events.waitIdle();
  std::vector<std::string> names;
  std::string lastProgress;
  while (auto message = stream->next(0ms)) {
    names.push_back(message->substr(7, message->find('\n') - 7));
    if (names.back() == "job_progress") lastProgress = *message;
  }
  ASSERT_EQ(names.size(), 101u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "image_generated"), 100);
  EXPECT_EQ(names.back(), "job_progress");
  EXPECT_NE(lastProgress.find("\"completed_tasks\":100,"), std::string::npos) << lastProgress;
  // Replaced in the event queue or in the stream's, wherever they waited.
}

}  // namespace
}  // namespace pictavo
