#include "bridge/event_hub.h"

#include <gtest/gtest.h>

#include <thread>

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
      std::string want = "event: image_generated\ndata: [{\"file_path\":\"/out/x.png\",\"job_id\":\"job\",\"task_id\":\"task-" +
                         std::to_string(i) + "\",\"task_index\":" + std::to_string(i) + "}]\n\n";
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

}  // namespace
}  // namespace pictavo
