/*
 * End-to-end tests of the three pipelines: image generation, image transform and video generation.
 * They share one JobManager, EventService, ImageApiService, UploadService and ImageResizer and run
 * against the test server standin_ from RemoteTest. Prompts carry bracketed directives such as
 * [size:WxH], [delay:...], [format:...] and [polls:N], which shape the server's answers. Each test
 * starts a batch, waits for the service's jobs, then checks the output folder, the job and task
 * records, the recorded events, the server's request statistics and, in some tests, the job
 * journal and the generation details embedded in results. Retry tests script each endpoint's next
 * answers.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "backend/batch_runner.h"
#include "backend/event_service.h"
#include "backend/generation_details.h"
#include "backend/image_generation_service.h"
#include "backend/image_transform_service.h"
#include "backend/img_resizer.h"
#include "backend/job_journal.h"
#include "backend/job_manager.h"
#include "backend/media_utils.h"
#include "backend/upload_service.h"
#include "backend/video_generation_service.h"
#include "bridge/bound_services.h"
#include "platform/base64.h"
#include "platform/bounded_text.h"
#include "platform/files.h"
#include "platform/log.h"
#include "remote_fixture.h"

namespace pictavo {
namespace {

using namespace std::chrono_literals;
using testing::InstantClock;
using testing::RecordingSink;

// Crop to the aspect ratio only when `crop` is set; resize only for a positive height, so the
// default 0 leaves the size alone.
ClientTaskSettings output(const std::string& prefix, std::int64_t index, bool crop = false, std::int64_t height = 0) {
  ClientTaskSettings s;
  s.FilenamePrefix = prefix;
  s.TaskIndex = index;
  s.AspectRatioCorrectionEnabled = crop;
  s.ImgResizeEnabled = height > 0;
  s.ResizeHeight = height;
  return s;
}

// Sets GoogleParams from the prompt and ratio with seed 0; callers change Provider to exercise
// other paths.
ImageGenerationTask googleTask(const std::string& prompt, const std::string& ratio, ClientTaskSettings settings) {
  ImageGenerationTask t;
  t.Provider = "google_fx";
  t.GoogleParams = GoogleGenerateParams{prompt, 0, ratio};
  t.ClientSettings = std::move(settings);
  return t;
}

// GetMedia always succeeds with whatever `media` holds; grid-lookup tests fill it.
class NoMedia final : public MediaCatalog {
 public:
  Result<std::vector<MediaFile>> GetMedia() override { return media; }
  std::vector<MediaFile> media;
};

// Remembers every result it is told of.
class RecordingObserver final : public ResultObserver {
 public:
  // Workers report concurrently, hence the lock.
  void resultSaved(const std::string& path) override {
    std::lock_guard lock(mutex_);
    paths_.push_back(path);
  }
  // Returns a sorted copy, so assertions do not depend on which worker finished first; duplicates
  // are kept.
  std::vector<std::string> paths() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> sorted = paths_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// The three pipelines wired as the application wires them, against the stand-in.
class PipelineTest : public testing::RemoteTest {
 protected:
  // Members initialise in declaration order, so the services, declared last, receive a built
  // jobs_, api_, upload_ and resizer_. All three pipelines share jobs_, so one running job blocks
  // the others. Results go to dir_/out, which is not created here. Every service reports to the
  // same observer.
  PipelineTest()
      : events_(&sink_),
        jobs_(&events_, nullptr),
        api_(*config_, standin_.url(), clock_),
        upload_(standin_.url(), *config_, &sink_),
        images_(api_, *config_, jobs_, &sink_, resizer_, clock_),
        transforms_(api_, *config_, catalog_, jobs_, &sink_, resizer_, &upload_, clock_),
        videos_(api_, *config_, jobs_, &sink_, &upload_, clock_) {
    EXPECT_TRUE(config_->SetOutputDirectory(dir_.file("out")));
    images_.setResultObserver(&observer_);
    transforms_.setResultObserver(&observer_);
    videos_.setResultObserver(&observer_);
  }

  std::string out(const std::string& name) const { return dir_.file("out/" + name); }
  // Waits until the event service has delivered everything queued, so names include events emitted
  // just as a job ended.
  std::vector<std::string> eventNames() {
    events_.waitIdle();
    return sink_.names();
  }
  std::size_t count(const std::string& name) {
    auto names = eventNames();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
  // On a read failure the test records a failure and returns 0x0, so the caller's comparison fails
  // too.
  std::pair<std::int64_t, std::int64_t> size(const std::string& path) {
    auto d = resizer_.GetImageDimensions(path);
    EXPECT_TRUE(d) << path;
    return d ? std::pair<std::int64_t, std::int64_t>{d->width, d->height} : std::pair<std::int64_t, std::int64_t>{0, 0};
  }
  // Waits (without a time assertion) until the stand-in is working on `n` requests.
  void waitForInFlight(int n) {
    while (standin_.stats()["in_flight"].get<int>() < n) std::this_thread::sleep_for(10ms);
  }
  // Task i of the current job; at() throws if the job has fewer tasks.
  const Task& task(std::size_t i) { return *jobs_.GetCurrentJob()->Tasks.at(i); }

  // The pipelines' clock: fixes createdAt in the details, and its recorded sleeps show the retry
  // waits.
  InstantClock clock_;
  RecordingSink sink_;
  EventService events_;
  JobManager jobs_;
  ImageApiService api_;
  ImageResizer resizer_{90};
  UploadService upload_;
  NoMedia catalog_;
  RecordingObserver observer_;
  ImageGenerationService images_;
  ImageTransformService transforms_;
  VideoGenerationService videos_;
};

// Six tasks: four sizes and crops, one with an unknown provider that fails before any request, and
// one with an impossible resize height. The job ends "completed" with five successes and one
// failure, because the refused resize still counts as success.
TEST_F(PipelineTest, ImageBatchLandsAsNamedFilesCroppedThenResized) {
  std::vector<ImageGenerationTask> tasks = {
      googleTask("wide [size:1600x1000]", "IMAGE_ASPECT_RATIO_LANDSCAPE", output("wide", 0, true, 540)),
      googleTask("tall [size:300x600] [format:jpeg]", "IMAGE_ASPECT_RATIO_PORTRAIT", output("tall", 1, true)),
      googleTask("square [size:200x200] [format:webp]", "IMAGE_ASPECT_RATIO_SQUARE", output("square", 2, true)),
      googleTask("as is [size:320x180]", "IMAGE_ASPECT_RATIO_LANDSCAPE", output("plain", 3)),
  };
  ImageGenerationTask unknown = googleTask("x", "", output("never", 4));
  unknown.Provider = "midjourney";
  tasks.push_back(unknown);
  // A typo in the height: the resize is refused and the task keeps the image as saved.
  tasks.push_back(googleTask("typo [size:64x36]", "", output("typo", 5, false, 108000)));
  ASSERT_TRUE(images_.ProcessImageGenerationTasks(tasks));
  images_.waitForJobs();

  // Crop first (1600x1000 -> 1600x900), then resize to 540: exactly 960x540. The other order gives 864x486.
  EXPECT_EQ(size(out("wide.png")), (std::pair<std::int64_t, std::int64_t>{960, 540}));
  // The portrait crop keeps the width: 300*16/9 = 533.33, cut to 533. No resize follows.
  EXPECT_EQ(size(out("tall.jpg")), (std::pair<std::int64_t, std::int64_t>{300, 533}));
  EXPECT_EQ(size(out("square.webp")), (std::pair<std::int64_t, std::int64_t>{200, 200})) << "square is never cropped";
  EXPECT_EQ(size(out("plain.png")), (std::pair<std::int64_t, std::int64_t>{320, 180}));
  EXPECT_FALSE(std::filesystem::exists(out("never.png")));
  // The refused resize leaves the saved 64x36 untouched.
  EXPECT_EQ(size(out("typo.png")), (std::pair<std::int64_t, std::int64_t>{64, 36}));

  auto job = jobs_.GetCurrentJob();
  EXPECT_EQ(job->Status, "completed");
  EXPECT_EQ(job->Statistics.SuccessTasks, 5);
  EXPECT_EQ(job->Statistics.FailedTasks, 1);
  // The provider is refused while the request is built, so no request is sent for it.
  EXPECT_EQ(task(4).Error, "failed to build API request: unsupported provider: midjourney");
  EXPECT_EQ(task(0).FilePath, out("wide.png"));
  EXPECT_EQ(count("image_generated"), 5u);
  EXPECT_EQ(eventNames().back(), "job_completed");
}

// Each service refuses an empty list with its own text before a job exists. Because all three
// share jobs_, a running batch makes both image and video starts answer "generation already in
// progress". Only one job_started is emitted.
TEST_F(PipelineTest, RefusalsStartNoJob) {
  auto empty = images_.ProcessImageGenerationTasks({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "no image generation tasks provided");
  EXPECT_EQ(transforms_.ProcessImageTasks({}).error().text(), "no processing tasks provided");
  EXPECT_EQ(videos_.ProcessVideoGenerationTasks({}).error().text(), "no video generation tasks provided");
  EXPECT_FALSE(jobs_.GetCurrentJob());

  // The 800ms delay keeps this job running while the next calls are made.
  ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask("[delay:800ms] [size:8x8]", "", output("a", 0))}));
  auto again = images_.ProcessImageGenerationTasks({googleTask("x", "", output("b", 0))});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "generation already in progress");
  EXPECT_EQ(videos_.ProcessVideoGenerationTasks({VideoGenerationTask{}}).error().text(), "generation already in progress")
      << "this test shares one engine between the services";
  images_.waitForJobs();
  EXPECT_EQ(count("job_started"), 1u);
}

// For each limit, ten 150ms requests must reach exactly `concurrent` at once. Equality also shows
// the limit is used in full. reset() clears the server's counters between rounds.
TEST_F(PipelineTest, NeverMoreThanConcurrentRequestsInFlight) {
  for (std::int64_t concurrent : {1, 3}) {
    SCOPED_TRACE(concurrent);
    standin_.reset();
    auto settings = config_->GetImageGeneratorSettings();
    settings.Concurrent = concurrent;
    ASSERT_TRUE(config_->UpdateImageGeneratorSettings(settings));
    std::vector<ImageGenerationTask> tasks;
    for (int i = 0; i < 10; ++i) tasks.push_back(googleTask("[delay:150ms] [size:8x8]", "", output("c" + std::to_string(i), i)));
    ASSERT_TRUE(images_.ProcessImageGenerationTasks(tasks));
    images_.waitForJobs();
    auto stats = standin_.stats();
    EXPECT_EQ(stats["max_in_flight"], concurrent);
    EXPECT_EQ(stats["requests"]["POST /api/v2/images"], 10);
    EXPECT_EQ(jobs_.GetCurrentJob()->Statistics.SuccessTasks, 10);
  }
}

// With two workers and 700ms answers, cancelling once both are in flight lets those two finish,
// but their results are dropped. The other four are never sent. Every task stays pending, and no
// image_generated event is emitted.
TEST_F(PipelineTest, CancellingLetsRequestsInFlightFinishAndSavesNothing) {
  auto settings = config_->GetImageGeneratorSettings();
  settings.Concurrent = 2;
  ASSERT_TRUE(config_->UpdateImageGeneratorSettings(settings));
  std::vector<ImageGenerationTask> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(googleTask("[delay:700ms] [size:8x8]", "", output("k" + std::to_string(i), i)));
  ASSERT_TRUE(images_.ProcessImageGenerationTasks(tasks));
  waitForInFlight(2);
  ASSERT_TRUE(images_.CancelImageGeneration());
  images_.waitForJobs();

  EXPECT_EQ(standin_.stats()["requests"]["POST /api/v2/images"], 2) << "tasks not started do nothing";
  // The output folder may be absent or empty, since nothing was saved.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("out")) && !std::filesystem::is_empty(dir_.file("out")));
  auto job = jobs_.GetCurrentJob();
  EXPECT_EQ(job->Status, "cancelled");
  for (const auto& t : job->Tasks) EXPECT_EQ(t->Status, "pending");
  EXPECT_EQ(count("image_generated"), 0u);
  EXPECT_EQ(count("job_cancelled"), 1u);
}

// Declared here so the cancellation test further down can use it before its definition.
VideoGenerationTask promptVideo(const std::string& prompt, const std::string& prefix, std::int64_t index);

// The page may ask for the job at any moment, workers reporting meanwhile.
TEST_F(PipelineTest, BoundCurrentJobIsReadableWhileWorkersReport) {
  // The page's view, through the bridge registry, while four workers update 40 tasks. Every reply
  // must parse as JSON and list all 40 tasks. The loop ends on the first reply that is no longer
  // "running". Every third task gets a 60-character unknown provider, so error texts are written
  // concurrently with reads.
  BridgeRegistry registry;
  bindImageGenerationService(registry, images_);
  auto settings = config_->GetImageGeneratorSettings();
  settings.Concurrent = 4;
  ASSERT_TRUE(config_->UpdateImageGeneratorSettings(settings));
  constexpr std::size_t kTasks = 40;
  std::vector<ImageGenerationTask> tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    // Long names and error texts, so a torn read of a record being rewritten cannot go unnoticed.
    auto task = googleTask("[size:8x8]", "", output(std::string(40, 'p') + std::to_string(i), static_cast<std::int64_t>(i)));
    if (i % 3 == 0) task.Provider = std::string(60, 'x');
    tasks.push_back(task);
  }
  ASSERT_TRUE(images_.ProcessImageGenerationTasks(tasks));
  nlohmann::json job;
  do {
    auto text = registry.call("ImageGenerationService", "GetCurrentJob", nlohmann::json::array());
    ASSERT_TRUE(text);
    job = nlohmann::json::parse(*text);
    // A record read while half rewritten would break the parse or this count.
    ASSERT_EQ(job["tasks"].size(), kTasks);
  } while (job["status"] == "running");
  images_.waitForJobs();
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["statistics"]["completed_tasks"], kTasks);
  // The whole task record, as before: the data is the task as the page sent it.
  EXPECT_EQ(job["tasks"][1]["data"]["google_params"]["prompt"], "[size:8x8]");
  EXPECT_EQ(job["tasks"][1]["file_path"], out(std::string(40, 'p') + "1.png"));
  // Task 0's error keeps the whole 60-character provider.
  EXPECT_EQ(job["tasks"][0]["error"], "failed to build API request: unsupported provider: " + std::string(60, 'x'));
}

// The page reads the current job a page at a time through any of the pipelines' bound methods;
// a call without arguments still answers the first page.
TEST_F(PipelineTest, BoundCurrentJobAnswersPages) {
  // Before any job every service answers "null". Afterwards each service returns the same shared
  // job: task 0 failed, tasks 1 and 2 completed.
  BridgeRegistry registry;
  bindImageGenerationService(registry, images_);
  bindImageTransformService(registry, transforms_);
  bindVideoGenerationService(registry, videos_);
  const char* services[] = {"ImageGenerationService", "ImageTransformService", "VideoGenerationService"};
  for (const char* service : services)
    EXPECT_EQ(registry.call(service, "GetCurrentJob", nlohmann::json::array()), "null") << service;

  std::vector<ImageGenerationTask> tasks = {googleTask("x", "", output("never", 0)),
                                            googleTask("[size:8x8]", "", output("one", 1)),
                                            googleTask("[size:8x8]", "", output("two", 2))};
  tasks[0].Provider = "midjourney";
  ASSERT_TRUE(images_.ProcessImageGenerationTasks(tasks));
  images_.waitForJobs();

  // Arguments are offset, limit and status filter, each optional, with null meaning the default.
  // {1,1} returns task 1 of 3, and next_offset 2 since more remain. "failed" leaves task 0 with a
  // total of 1. "completed" with null offset and limit gives tasks 1 and 2. An empty status means
  // no filter. A limit past the end gives next_offset null.
  struct Case {
    nlohmann::json args;
    std::vector<std::int64_t> indexes;  // of the page's tasks
    std::int64_t total;
    nlohmann::json next;
  } cases[] = {
      {nlohmann::json::array(), {0, 1, 2}, 3, nullptr},
      {{1, 1}, {1}, 3, 2},
      {{0, 1000, "failed"}, {0}, 1, nullptr},
      {{nullptr, nullptr, "completed"}, {1, 2}, 2, nullptr},
      {{0, 5000, ""}, {0, 1, 2}, 3, nullptr},
  };
  for (const char* service : services) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(service) + " " + c.args.dump());
      auto text = registry.call(service, "GetCurrentJob", c.args);
      ASSERT_TRUE(text) << text.error().text();
      auto job = nlohmann::json::parse(*text);
      EXPECT_EQ(job["status"], "completed");
      EXPECT_EQ(job["statistics"]["total_tasks"], 3);
      std::vector<std::int64_t> indexes;
      for (const auto& t : job["tasks"]) indexes.push_back(t["task_index"]);
      EXPECT_EQ(indexes, c.indexes);
      EXPECT_EQ(job["task_total"], c.total);
      EXPECT_EQ(job["next_offset"], c.next);
    }
    // Each bad page is refused with a text naming the bad value. A fourth argument fails the
    // bridge's own argument count, which names the service and method.
    struct Bad {
      nlohmann::json args;
      std::string error;
    } bad[] = {
        {{-1}, "invalid page: offset -1 is negative"},
        {{0, 0}, "invalid page: limit 0 is below 1"},
        {{0, 10, "done"}, "invalid page: unknown status \"done\" (use pending, completed or failed)"},
        {{0, 10, "", 1}, std::string(service) + ".GetCurrentJob expects 0 to 3 arguments, got 4"},
    };
    for (const auto& b : bad) {
      auto text = registry.call(service, "GetCurrentJob", b.args);
      ASSERT_FALSE(text) << *text;
      EXPECT_EQ(text.error().text(), b.error);
    }
  }
}

// Cancelling a batch and at once starting the next: the cancelled batch saves nothing, however late
// its coordinator gets to run. (A request it had already sent may still be answered; the answer is
// dropped.)
TEST_F(PipelineTest, ACancelledBatchSavesNothingWhenTheNextStartsAtOnce) {
  // The input is a "file:" reference rather than a path or data URI.
  auto transform = [](const std::string& prompt, const std::string& prefix) {
    ImageProcessingTask t;
    t.Provider = "google_fx";
    t.Operation = "transform";
    t.GoogleTransform = GoogleTransformParams{"file:0123456789abcdef0123456789abcdef", prompt};
    t.ClientSettings = output(prefix, 0);
    return t;
  };
  // The cancelled tasks' answers come late, so the cancellation is always seen before they could save.
  const std::string slow = "[delay:200ms] [size:8x8] [polls:0]";
  constexpr int kRounds = 10;
  // Ten rounds, each cancelling and at once restarting all three pipelines. Afterwards only "new-"
  // files may be in the folder.
  for (int round = 0; round < kRounds; ++round) {
    std::string r = std::to_string(round);
    ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask(slow, "", output("old-image" + r, 0))}));
    ASSERT_TRUE(images_.CancelImageGeneration());
    ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("new-image" + r, 0))}));
    images_.waitForJobs();  // the services share one engine here

    ASSERT_TRUE(transforms_.ProcessImageTasks({transform(slow, "old-transform" + r)}));
    ASSERT_TRUE(transforms_.CancelImageProcessing());
    ASSERT_TRUE(transforms_.ProcessImageTasks({transform("[size:8x8]", "new-transform" + r)}));
    transforms_.waitForJobs();

    ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo(slow, "old-video" + r, 0)}));
    ASSERT_TRUE(videos_.CancelVideoGeneration());
    ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo("[polls:0]", "new-video" + r, 0)}));
    videos_.waitForJobs();
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("out")))
    EXPECT_TRUE(entry.path().filename().string().starts_with("new-")) << entry.path();
  EXPECT_TRUE(std::filesystem::exists(out("new-image0.png")));
  EXPECT_TRUE(std::filesystem::exists(out("new-video0.mp4")));
}

// buildAPIRequest turns a task into JSON parameters. Empty strings and seeds of zero or below are
// left out, while avoid_text appears even when false. Missing provider parameters and an empty
// prompt are refused. For video: reference images must number one to three, start_image is
// required, and a path that does not exist fails with its 1-based position. An unknown operation
// type is refused.
TEST_F(PipelineTest, RequestParameterMaps) {
  ImageGenerationTask recraft;
  recraft.Provider = "recraft";
  recraft.RecraftParams = RecraftGenerateParams{"p", "", "16:9", "", "", "", false, "png"};
  ImageGenerationTask google = googleTask("p", "", output("g", 0));
  ImageGenerationTask noParams;
  noParams.Provider = "recraft";
  ImageGenerationTask emptyPrompt = googleTask("", "", output("e", 0));
  struct Case {
    const ImageGenerationTask& task;
    std::string want;
  } cases[] = {
      {recraft, R"({"aspect_ratio":"16:9","avoid_text":false,"prompt":"p"})"},
      {google, R"({"prompt":"p"})"},
      {noParams, "recraft parameters required for recraft provider"},
      {emptyPrompt, "prompt is required"},
  };
  for (const auto& c : cases) {
    auto got = ImageGenerationService::buildAPIRequest(c.task);
    EXPECT_EQ(got ? got->dump() : got.error().text(), c.want);
  }

  auto video = [](std::string op) {
    VideoGenerationTask t;
    t.Provider = "google_fx";
    t.OperationType = std::move(op);
    return t;
  };
  VideoGenerationTask fromPrompt = video(video_operation::FromPrompt);
  fromPrompt.FromPrompt = GoogleVideoFromPromptParams{"p", "VIDEO_ASPECT_RATIO_PORTRAIT", -5};
  VideoGenerationTask fourRefs = video(video_operation::FromIngredients);
  fourRefs.FromIngredients = GoogleVideoFromIngredientsParams{"p", {"file:a", "file:b", "file:c", "file:d"}, 0};
  VideoGenerationTask noRefs = video(video_operation::FromIngredients);
  noRefs.FromIngredients = GoogleVideoFromIngredientsParams{"p", {}, 7};
  VideoGenerationTask refs = video(video_operation::FromIngredients);
  refs.FromIngredients = GoogleVideoFromIngredientsParams{"p", {"file:a", "file:b"}, 7};
  VideoGenerationTask startOnly = video(video_operation::StartEnd);
  startOnly.StartEnd = GoogleVideoStartEndParams{"p", "file:s", "", "", 0};
  VideoGenerationTask noStart = video(video_operation::StartEnd);
  noStart.StartEnd = GoogleVideoStartEndParams{"p", "", "file:e", "", 0};
  VideoGenerationTask badRef = video(video_operation::FromIngredients);
  badRef.FromIngredients = GoogleVideoFromIngredientsParams{"p", {"file:a", dir_.file("missing.png")}, 0};
  struct VideoCase {
    const VideoGenerationTask& task;
    std::string want;
  } videoCases[] = {
      {fromPrompt, R"({"aspect_ratio":"VIDEO_ASPECT_RATIO_PORTRAIT","prompt":"p"})"},
      {fourRefs, "maximum 3 reference images allowed"},
      {noRefs, "at least one reference image is required"},
      {refs, R"({"prompt":"p","reference_images":["file:a","file:b"],"seed":7})"},
      {startOnly, R"({"prompt":"p","start_image":"file:s"})"},
      {noStart, "start_image is required"},
      {badRef, "failed to prepare reference image 2: image file does not exist: " + dir_.file("missing.png")},
      {video("animate"), "unsupported video operation type: animate"},
  };
  for (const auto& c : videoCases) {
    auto got = videos_.buildAPIRequest(c.task);
    EXPECT_EQ(got ? got->dump() : got.error().text(), c.want);
  }
}

// A prompt-only video task with no aspect ratio and seed 0, saved as prefix.mp4.
VideoGenerationTask promptVideo(const std::string& prompt, const std::string& prefix, std::int64_t index) {
  VideoGenerationTask t;
  t.Provider = "google_fx";
  t.OperationType = video_operation::FromPrompt;
  t.FromPrompt = GoogleVideoFromPromptParams{prompt, "", 0};
  t.ClientSettings = output(prefix, index);
  return t;
}

// One video succeeds at over 1000 bytes. The two error prompts fail their tasks, and each error
// keeps the JSON body the server sent, with or without translations. Only the success emits
// video_generated, and its payload carries the saved path.
TEST_F(PipelineTest, VideosArePolledToTheirEnd) {
  ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo("a river", "river", 0),
                                                   promptVideo("[video-error]", "blocked", 1),
                                                   promptVideo("[video-error-plain]", "plain", 2)}));
  videos_.waitForJobs();
  EXPECT_TRUE(std::filesystem::file_size(out("river.mp4")) > 1000);
  EXPECT_EQ(task(0).Status, "completed");
  EXPECT_EQ(task(1).Error,
            R"({"error":"Generation blocked by safety filters","translations":{"en":"Generation blocked by safety filters","ru":"Генерация заблокирована фильтрами безопасности"}})");
  EXPECT_EQ(task(2).Error, R"({"error":"Generation blocked by safety filters"})");
  EXPECT_EQ(count("video_generated"), 1u);
  auto payload = sink_.events();
  auto it = std::find_if(payload.begin(), payload.end(), [](auto& e) { return e.name == "video_generated"; });
  EXPECT_EQ(it->payload()["file_path"], out("river.mp4"));
}

// What other programs show of a file: exiv2's "key value" lines, ffprobe's container tags.
std::string exiv2Value(const std::string& path, const std::string& key) {
  std::string tags = testing::commandOutput("exiv2 -q -Pkv '" + path + "' 2>/dev/null");
  for (std::size_t at = 0; (at = tags.find(key + " ", at)) != std::string::npos; ++at) {
    if (at != 0 && tags[at - 1] != '\n') continue;
    // The value starts after the key and its run of spaces and ends at the line break.
    std::size_t start = tags.find_first_not_of(' ', at + key.size());
    return tags.substr(start, tags.find('\n', start) - start);
  }
  return "<none>";
}
// Parsing without exceptions yields a non-object on bad output, which becomes an empty json.
nlohmann::json ffprobeTags(const std::string& path) {
  auto format = nlohmann::json::parse(testing::commandOutput("ffprobe -v error -show_format -of json '" + path + "' 2>/dev/null"),
                                      nullptr, false);
  return format.is_object() ? format["format"]["tags"] : nlohmann::json();
}

// Every result carries what made it, written after its crop and resize, and every result is announced.
TEST_F(PipelineTest, ResultsCarryTheirGenerationDetails) {
  // The check fails rather than skips when either tool is missing.
  ASSERT_EQ(std::system("exiv2 --version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1"), 0)
      << "exiv2 and ffprobe are needed: run scripts/bootstrap";
  // 160x100 cropped to 16:9 is 160x90; resized to height 54 that is 160*54/90 = 96, so 96x54.
  ImageGenerationTask wide = googleTask("a lighthouse [size:160x100]", "IMAGE_ASPECT_RATIO_LANDSCAPE", output("wide", 0, true, 54));
  wide.GoogleParams->Seed = 42;
  ImageGenerationTask recraft;
  recraft.Provider = "recraft";
  recraft.RecraftParams = RecraftGenerateParams{"a harbour [format:jpeg] [size:64x48]", "fog", "16:9"};
  recraft.ClientSettings = output("harbour", 1);
  ASSERT_TRUE(images_.ProcessImageGenerationTasks({wide, recraft}));
  images_.waitForJobs();
  std::string imageJob = jobs_.GetCurrentJob()->ID;
  ASSERT_EQ(task(1).Status, "completed") << task(1).Error;

  // Expected record for the first result: seed and ratio as sent, this batch's job ID, and no
  // negative prompt.
  GenerationDetails want;
  want.prompt = "a lighthouse [size:160x100]";
  want.provider = "google_fx";
  want.seed = 42;
  want.aspectRatio = "IMAGE_ASPECT_RATIO_LANDSCAPE";
  want.taskIndex = 0;
  want.jobId = imageJob;
  want.program = "Pictavo";
  want.programVersion = "3.0.1";
  want.createdAt = "2027-01-15T08:00:00Z";  // the pipeline's clock
  auto read = readGenerationDetails(out("wide.png"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or(GenerationDetails{}), want);
  EXPECT_EQ(size(out("wide.png")), (std::pair<std::int64_t, std::int64_t>{96, 54})) << "cropped and resized, then written";
  EXPECT_EQ(exiv2Value(out("wide.png"), "Xmp.iptcExt.DigitalSourceType"), kTrainedAlgorithmicMedia);

  // The second result shares program, version, time and job ID, and changes only its own fields.
  // The recraft task sets no seed, so it is reset.
  want.prompt = "a harbour [format:jpeg] [size:64x48]";
  want.negativePrompt = "fog";
  want.provider = "recraft";
  want.seed.reset();
  want.aspectRatio = "16:9";
  want.taskIndex = 1;
  read = readGenerationDetails(out("harbour.jpg"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or(GenerationDetails{}), want);
  // For the JPEG, the prompt is also exposed as the EXIF image description.
  EXPECT_EQ(exiv2Value(out("harbour.jpg"), "Exif.Image.ImageDescription"), want.prompt);

  // Makes an input picture by asking the API directly and decoding the data URI it returns.
  dir_.write("in.png", std::string(ParseDataURI(api_.GenerateImage("google_fx", {{"prompt", "[size:40x40]"}}).value())->bytes));
  ImageProcessingTask transform;
  transform.Provider = "google_fx";
  transform.Operation = "transform";
  transform.GoogleTransform = GoogleTransformParams{dir_.file("in.png"), "make it night [size:40x40]"};
  transform.ClientSettings = output("night", 0);
  ASSERT_TRUE(transforms_.ProcessImageTasks({transform}));
  transforms_.waitForJobs();
  read = readGenerationDetails(out("night.png"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->sourceFile, "in.png") << "the file name only";
  EXPECT_EQ((*read)->prompt, "make it night [size:40x40]");
  EXPECT_EQ((*read)->jobId, jobs_.GetCurrentJob()->ID);

  VideoGenerationTask video = promptVideo("a river at dawn", "river", 0);
  video.FromPrompt->Seed = 7;
  video.FromPrompt->AspectRatio = "16:9";
  ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({video}));
  videos_.waitForJobs();
  read = readGenerationDetails(out("river.mp4"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->seed, 7);
  EXPECT_EQ((*read)->aspectRatio, "16:9");
  // For video, the prompt also appears as the container's comment tag.
  EXPECT_EQ(ffprobeTags(out("river.mp4"))["comment"], "a river at dawn");

  // All four saved results reached the observer.
  EXPECT_EQ(observer_.paths(), (std::vector<std::string>{out("harbour.jpg"), out("night.png"), out("river.mp4"), out("wide.png")}));
}

// With embedding off, readGenerationDetails succeeds but finds no record, the video gets no
// comment tag, and the observer still hears of both files.
TEST_F(PipelineTest, WithTheSettingOffResultsCarryNothingButAreStillAnnounced) {
  ASSERT_TRUE(config_->UpdateEmbedGenerationDetails(false));
  ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask("plain [size:32x32]", "", output("plain", 0))}));
  images_.waitForJobs();
  ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo("a river", "river", 0)}));
  videos_.waitForJobs();
  for (const char* name : {"plain.png", "river.mp4"}) {
    auto read = readGenerationDetails(out(name));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_FALSE(read->has_value()) << name;
  }
  EXPECT_FALSE(ffprobeTags(out("river.mp4")).contains("comment"));
  EXPECT_EQ(observer_.paths(), (std::vector<std::string>{out("plain.png"), out("river.mp4")}));
}

// A result whose details cannot be written is saved without them; the job logs it once.
TEST_F(PipelineTest, AFailedDetailsWriteIsLoggedOncePerJobAndKeepsTheResult) {
  // Uses a ResultFinisher directly. The GIF is saved but cannot take details. Each DetailsWriteLog
  // stands for one job: two failed writes under job-1 log one line, job-2 logs its own, and
  // job-1's PNG still gets its details.
  ResultFinisher finisher(*config_, clock_);
  finisher.setObserver(&observer_);
  // A GIF signature followed by zeros, enough to be saved as a.gif.
  std::string gif = std::string("GIF89a\x05\x00\x03\x00", 10) + std::string(20, '\0');
  std::string gifURI = "data:image/gif;base64," + base64Encode(gif);
  std::string pngURI = api_.GenerateImage("google_fx", {{"prompt", "[size:8x8]"}}).value();
  testing::LogCapture log;
  DetailsWriteLog job1, job2;
  auto save = [&](const std::string& uri, const std::string& name, const std::string& jobID, DetailsWriteLog& once) {
    auto saved = finisher.saveImage(uri, dir_.file("out"), name, resizer_, {}, {.prompt = "x"}, jobID, once,
                                    /*embedDetails=*/true);
    EXPECT_TRUE(saved) << saved.error().text();
  };
  save(gifURI, "a", "job-1", job1);
  save(gifURI, "b", "job-1", job1);
  save(pngURI, "c", "job-1", job1);
  save(gifURI, "a", "job-2", job2);
  std::size_t lines = 0;
  for (const auto& line : log.lines()) lines += line.find("generation details could not be written for job ") != std::string::npos;
  EXPECT_EQ(lines, 2u) << "once for each job";
  EXPECT_TRUE(log.contains("generation details could not be written for job job-1: unsupported file type: a.gif"));
  EXPECT_EQ(readFile(out("a.gif")).value(), gif) << "the result is kept whole";
  EXPECT_TRUE(readGenerationDetails(out("c.png")).value().has_value());
  // "a" was saved twice, once per job, so its path is reported twice.
  EXPECT_EQ(observer_.paths(), (std::vector<std::string>{out("a.gif"), out("a.gif"), out("b.gif"), out("c.png")}));
}

// Each pipeline tells the journal when a worker takes a task up, so its attempts are counted.
TEST_F(PipelineTest, EveryPipelineRecordsItsTasksInTheJournal) {
  // A journal-backed JobManager with its own services. After one batch per pipeline, flush()
  // writes the rows before they are read. listJobs returns the video job first and the generation
  // job last. The empty-prompt task fails after one attempt.
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  ASSERT_TRUE(journal->enabled());
  JobManager jobs(&events_, nullptr, systemClock(), journal.get());
  ImageGenerationService images(api_, *config_, jobs, &sink_, resizer_);
  ImageTransformService transforms(api_, *config_, catalog_, jobs, &sink_, resizer_, &upload_);
  VideoGenerationService videos(api_, *config_, jobs, &sink_, &upload_);

  ASSERT_TRUE(images.ProcessImageGenerationTasks({googleTask("one [size:8x8]", "", output("one", 0)),
                                                  googleTask("", "", output("empty", 1))}));
  images.waitForJobs();
  dir_.write("in.png", std::string(ParseDataURI(api_.GenerateImage("google_fx", {{"prompt", "[size:8x8]"}}).value())->bytes));
  ImageProcessingTask transform;
  transform.Provider = "google_fx";
  transform.Operation = "transform";
  transform.GoogleTransform = GoogleTransformParams{dir_.file("in.png"), "[size:8x8]"};
  transform.ClientSettings = output("changed", 0);
  ASSERT_TRUE(transforms.ProcessImageTasks({transform}));
  transforms.waitForJobs();
  ASSERT_TRUE(videos.ProcessVideoGenerationTasks({promptVideo("a river", "river", 0)}));
  videos.waitForJobs();
  journal->flush();

  auto listed = journal->listJobs();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  std::vector<std::string> got;
  for (const auto& job : *listed) {
    auto detail = journal->getJob(job.ID);
    ASSERT_TRUE(detail);
    // Error and file name are joined without a space; a task carries one or the other.
    for (const auto& t : detail->Tasks)
      got.push_back(format("%s %s %d %s%s", job.Type, t.Status, t.Attempts, t.Error,
                           std::filesystem::path(t.FilePath).filename().string()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"video_generation completed 1 river.mp4",
                                           "image_processing completed 1 changed.png",
                                           "image_generation completed 1 one.png",
                                           "image_generation failed 1 failed to build API request: prompt is required"}));
}

TEST_F(PipelineTest, CancellingEndsTheWaitForAVideo) {
  // The API polls on a ManualClock. Once the poll sleeps between status requests, cancelling ends
  // the wait: the task stays pending and no file appears.
  testing::ManualClock slow;
  ImageApiService api(*config_, standin_.url(), slow);
  VideoGenerationService videos(api, *config_, jobs_, &sink_, &upload_);
  ASSERT_TRUE(videos.ProcessVideoGenerationTasks({promptVideo("[polls:1000]", "late", 0)}));
  slow.waitForSleepCalls(1);  // the poll is waiting between two status requests
  ASSERT_TRUE(videos.CancelVideoGeneration());
  videos.waitForJobs();
  EXPECT_EQ(task(0).Status, "pending") << "no final status after a cancelled wait";
  EXPECT_FALSE(std::filesystem::exists(out("late.mp4")));
}

// The 10-minute limit of a video wait is a span of time: setting the system clock does not end it.
TEST_F(PipelineTest, SettingTheSystemTimeDoesNotEndAVideoWait) {
  // setWallBy moves wall time 11 minutes, past the 10-minute limit, while advance(3s) moves only
  // the time the poll sleeps on. The video must still complete.
  testing::ManualClock slow;
  ImageApiService api(*config_, standin_.url(), slow);
  VideoGenerationService videos(api, *config_, jobs_, &sink_, &upload_);
  ASSERT_TRUE(videos.ProcessVideoGenerationTasks({promptVideo("[polls:1]", "jumped", 0)}));
  slow.waitForSleepCalls(1);  // the first status answer said "pending"
  slow.setWallBy(11min);
  slow.advance(3s);  // the next status answer is the video
  videos.waitForJobs();
  EXPECT_EQ(task(0).Status, "completed") << task(0).Error;
  EXPECT_TRUE(std::filesystem::exists(out("jumped.mp4")));
}

// One input given three ways. A path is uploaded and sent as "file:" plus its MD5. A data URI is
// sent as the same reference. A reference is passed through. With crop on and no ratio, a square
// result is cropped to 9:16 and a landscape one to 16:9.
TEST_F(PipelineTest, TransformInputsPathDataURIAndFileReference) {
  dir_.write("in.png", std::string(ParseDataURI(api_.GenerateImage("google_fx", {{"prompt", "[size:40x40]"}}).value())->bytes));
  std::string inputPath = dir_.file("in.png");
  auto transform = [](const std::string& input, const std::string& prompt, ClientTaskSettings settings) {
    ImageProcessingTask t;
    t.Provider = "google_fx";
    t.Operation = "transform";
    t.GoogleTransform = GoogleTransformParams{input, prompt};
    t.ClientSettings = std::move(settings);
    return t;
  };
  // The reference a path upload should produce: "file:" plus the MD5 HashFile computes from the
  // file's bytes.
  std::string md5 = upload_.HashFile(inputPath).value();
  auto check = [&](ImageProcessingTask t, const std::string& wantInputPrefix) {
    ASSERT_TRUE(transforms_.ProcessImageTasks({std::move(t)}));
    transforms_.waitForJobs();
    EXPECT_EQ(task(0).Status, "completed") << task(0).Error;
    auto body = standin_.stats()["last_bodies"]["images"];
    EXPECT_TRUE(body["parameters"]["input_image"].get<std::string>().starts_with(wantInputPrefix)) << body.dump().substr(0, 200);
  };
  check(transform(inputPath, "[size:200x200]", output("t1", 0, true)), "file:" + md5);
  // 200*9/16 = 112.5, cut to 112.
  EXPECT_EQ(size(out("t1.png")), (std::pair<std::int64_t, std::int64_t>{112, 200})) << "a square result is cropped to 9:16";
  check(transform(LoadImageAsDataURI(inputPath).value(), "[size:30x20]", output("t2", 0, true)), "file:" + md5);
  // 30*9/16 = 16.875, cut to 16.
  EXPECT_EQ(size(out("t2.png")), (std::pair<std::int64_t, std::int64_t>{30, 16})) << "a landscape result is cropped to 16:9";
  check(transform("file:" + md5, "[size:8x8]", output("t3", 0)), "file:" + md5);
  // The storage service failing: the picture goes inline.
  standin_.reset();
  // With the storage check answering 500, the transform still runs, sending the picture inline as
  // a data URI.
  standin_.script("exists", {{{"status", 500}}});
  ASSERT_TRUE(transforms_.ProcessImageTasks({transform(inputPath, "[size:8x8]", output("t4", 0))}));
  transforms_.waitForJobs();
  EXPECT_TRUE(standin_.stats()["last_bodies"]["images"]["parameters"]["input_image"].get<std::string>().starts_with(
      "data:image/png;base64,"));
  EXPECT_EQ(std::filesystem::is_empty(dir_.file("tmp")), true) << "temporary upload files are removed";

  // An unsupported operation and an empty input each fail only their own task, with a "processing
  // failed: " text.
  ImageProcessingTask upscale = transform(inputPath, "x", output("u", 0));
  upscale.Operation = "upscale";
  ImageProcessingTask noInput = transform("", "x", output("n", 1));
  ASSERT_TRUE(transforms_.ProcessImageTasks({upscale, noInput}));
  transforms_.waitForJobs();
  EXPECT_EQ(task(0).Error, "processing failed: unsupported processing operation: upscale");
  EXPECT_EQ(task(1).Error, "processing failed: input_image is required");
}

// Both lookups search the catalog's listing by media ID and return its stored path; an unknown ID
// is refused by name.
TEST_F(PipelineTest, GridLookupByMediaId) {
  catalog_.media = {MediaFile{"6553f100_a.png", "a.png", "/out/a.png"}};
  EXPECT_EQ(transforms_.LoadImageFromGrid("6553f100_a.png").value(), "/out/a.png");
  EXPECT_EQ(transforms_.GetImagePathFromId("nope").error().text(), "image with ID nope not found");
}

// ---- retries ------------------------------------------------------------------------------------

class RetryPipelineTest : public PipelineTest {
 protected:
  // Writes the retry settings: enabled and attempt limit.
  void retries(bool enabled, std::int64_t attempts = 5) {
    ASSERT_TRUE(config_->UpdateRetrySettings({enabled, attempts, 300}));
  }
  // POSTs to the images endpoint so far, 0 before the first.
  std::int64_t imageRequests() { return standin_.stats()["requests"].value("POST /api/v2/images", 0); }
};

// Off, every failure fails its task at once with today's text, after exactly one request.
TEST_F(RetryPipelineTest, WithRetriesOffEachFailureFailsItsTaskAtOnce) {
  // Each case scripts the images endpoint's first answer. The error must begin with the shown
  // text; after the dropped connection's prefix, the rest is the connection's reason.
  struct Case {
    nlohmann::json step;
    std::string error;
  } cases[] = {
      {{{"status", 429}}, "standin error 429"},
      {{{"status", 500}}, "standin error 500"},
      {{{"status", 503}}, "standin error 503"},
      {{{"status", 400}, {"body", "bad prompt"}}, "bad prompt"},
      {{{"close", true}}, "request failed: connection: "},
  };
  retries(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step.dump());
    // reset() clears the last case's script and counters, so the one-request check is per case.
    standin_.reset();
    standin_.script("images", {c.step});
    ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("once", 0))}));
    images_.waitForJobs();
    EXPECT_EQ(task(0).Status, "failed");
    EXPECT_TRUE(task(0).Error.starts_with(c.error)) << task(0).Error;
    EXPECT_EQ(imageRequests(), 1);
  }
  // With retries off, no retry wait was slept.
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(count("job_waiting"), 0u);
}

// Three retryable failures (503, a dropped connection, 429), then success: four requests, one
// sleep per retry, and four attempts in the journal. Only the 429 pauses the whole job, emitting
// one job_waiting with its reason and end time.
TEST_F(RetryPipelineTest, PassingFailuresAreRetriedAndEachAttemptIsRecorded) {
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  ASSERT_TRUE(journal->enabled());
  JobManager jobs(&events_, nullptr, systemClock(), journal.get());
  ImageGenerationService images(api_, *config_, jobs, &sink_, resizer_, clock_);
  retries(true);
  standin_.script("images", {{{"status", 503}}, {{"close", true}}, {{"status", 429}}});
  ASSERT_TRUE(images.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("patient", 0))}));
  images.waitForJobs();
  journal->flush();

  auto job = jobs.GetCurrentJob();
  EXPECT_EQ(job->Tasks.at(0)->Status, "completed") << job->Tasks.at(0)->Error;
  EXPECT_TRUE(std::filesystem::exists(out("patient.png")));
  EXPECT_EQ(imageRequests(), 4);
  EXPECT_EQ(clock_.sleeps().size(), 3u);
  auto recorded = journal->getJob(job->ID);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->Tasks.at(0).Attempts, 4);

  // The rate limit paused the whole job, and the page heard when it ends and why.
  events_.waitIdle();
  std::vector<testing::RecordedEvent> waits;
  for (const auto& e : sink_.events())
    if (e.name == "job_waiting") waits.push_back(e);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].payload()["job_id"], job->ID);
  EXPECT_EQ(waits[0].payload()["reason"], "rate limited");
  EXPECT_TRUE(waits[0].payload()["until"].is_string());
}

// A 401 is not worth retrying: one request and the authentication text. Then, with a limit of 3,
// three requests fail; the fourth scripted answer is never used. The error names the count and the
// last failure.
TEST_F(RetryPipelineTest, AFailureNotWorthRetryingFailsAtOnceAndGivingUpSaysAfterHowMany) {
  retries(true, 3);
  standin_.script("images", {{{"status", 401}}});
  ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("refused", 0))}));
  images_.waitForJobs();
  EXPECT_EQ(task(0).Error, "authentication failed: invalid API key");
  EXPECT_EQ(imageRequests(), 1);

  standin_.reset();
  standin_.script("images", {{{"status", 502}}, {{"status", 504}}, {{"status", 500}}, {{"status", 500}}});
  ASSERT_TRUE(images_.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("tired", 0))}));
  images_.waitForJobs();
  EXPECT_EQ(task(0).Error, "after 3 attempts: standin error 500");
  EXPECT_EQ(imageRequests(), 3);
}

// The video start keeps its own schedule for time-outs and server errors; a rate limit, which that
// schedule does not cover, is waited out.
TEST_F(RetryPipelineTest, VideoStartsAreRetriedOnlyForWhatTheirOwnScheduleLeaves) {
  // A 429 on the video start is retried by the pipeline: two starts, then success. Five 503s end
  // after four starts with the server error, so the pipeline adds no retries for server errors
  // beyond the start's own schedule.
  retries(true);
  auto videoStarts = [&] { return standin_.stats()["requests"].value("POST /api/v2/videos", 0); };
  standin_.script("videos", {{{"status", 429}}});
  ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo("a river", "river", 0)}));
  videos_.waitForJobs();
  EXPECT_EQ(task(0).Status, "completed") << task(0).Error;
  EXPECT_EQ(videoStarts(), 2);

  standin_.reset();
  standin_.script("videos", {{{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}, {{"status", 503}}});
  ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo("a lake", "lake", 0)}));
  videos_.waitForJobs();
  EXPECT_EQ(task(0).Error, "server error 503: standin error 503");
  EXPECT_EQ(videoStarts(), 4);
}

// A 503 on the transform resends the image request, two in all, while the source upload is done
// once.
TEST_F(RetryPipelineTest, TransformsResendTheRequestButUploadTheSourceOnce) {
  retries(true);
  dir_.write("in.png", std::string(ParseDataURI(api_.GenerateImage("google_fx", {{"prompt", "[size:8x8]"}}).value())->bytes));
  standin_.reset();
  standin_.script("images", {{{"status", 503}}});
  ImageProcessingTask transform;
  transform.Provider = "google_fx";
  transform.Operation = "transform";
  transform.GoogleTransform = GoogleTransformParams{dir_.file("in.png"), "[size:8x8]"};
  transform.ClientSettings = output("again", 0);
  ASSERT_TRUE(transforms_.ProcessImageTasks({transform}));
  transforms_.waitForJobs();
  EXPECT_EQ(task(0).Status, "completed") << task(0).Error;
  EXPECT_EQ(imageRequests(), 2);
  EXPECT_EQ(standin_.stats()["requests"].value("POST /upload", 0), 1);
}

// On a ManualClock the 429 puts the job into a wait. Cancelling during it ends the wait: one
// request, the task pending, nothing saved.
TEST_F(RetryPipelineTest, CancelEndsAWaitForTheServiceAtOnce) {
  testing::ManualClock slow;
  ImageGenerationService images(api_, *config_, jobs_, &sink_, resizer_, slow);
  retries(true);
  standin_.script("images", {{{"status", 429}}});
  ASSERT_TRUE(images.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("never", 0))}));
  slow.waitForSleepCalls(1);  // the job waits out the rate limit
  ASSERT_TRUE(images.CancelImageGeneration());
  images.waitForJobs();
  EXPECT_EQ(task(0).Status, "pending") << "a task cancelled while it waited has no outcome";
  EXPECT_EQ(imageRequests(), 1);
  EXPECT_FALSE(std::filesystem::exists(out("never.png")));
}

// Against a service that allows few requests a second, a batch wider than that still succeeds
// whole: the job slows down instead of failing tasks.
TEST_F(RetryPipelineTest, ABatchAgainstARateLimitedServiceSucceedsWhole) {
  // A separate server limited to 20 requests, driven by the real clock. 40 tasks, 10 workers and
  // 20 attempts must all succeed, and the server must have refused some requests.
  testing::Standin limited({"--rate-limit", "20"});
  ImageApiService api(*config_, limited.url(), systemClock());
  ImageGenerationService images(api, *config_, jobs_, &sink_, resizer_, systemClock());
  retries(true, 20);
  auto settings = config_->GetImageGeneratorSettings();
  settings.Concurrent = 10;
  ASSERT_TRUE(config_->UpdateImageGeneratorSettings(settings));
  std::vector<ImageGenerationTask> tasks;
  for (int i = 0; i < 40; ++i) tasks.push_back(googleTask("[size:8x8] [delay:50ms]", "", output("b" + std::to_string(i), i)));
  ASSERT_TRUE(images.ProcessImageGenerationTasks(tasks));
  images.waitForJobs();
  EXPECT_EQ(jobs_.GetCurrentJob()->Statistics.SuccessTasks, 40);
  EXPECT_GT(limited.rateLimited(), 0) << "the batch did meet the limit";
}

// ---- finished results, worker edges, bounded errors ---------------------------------------------

// What happened to each name in a folder, in order: "created" (opened as a new file) or "renamed in".
class FolderHistory {
 public:
  // A non-blocking inotify watch on creations, renames in, modifications and closes after writing
  // in `folder`.
  explicit FolderHistory(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE), 0);
  }
  ~FolderHistory() { ::close(fd_); }
  std::map<std::string, std::vector<std::string>> read() {
    // Each event is a header plus `len` name bytes, so the cursor steps by both. Being
    // non-blocking, read() fails once the queue is drained, which ends the loop.
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(at);
        EXPECT_FALSE(e->mask & IN_Q_OVERFLOW);
        // Events about the folder itself carry no name and are skipped. A modify or
        // close-after-write is recorded as "written".
        if (e->len > 0)
          history_[e->name].push_back(e->mask & IN_MOVED_TO ? "renamed in" : e->mask & IN_CREATE ? "created" : "written");
        at += sizeof(inotify_event) + e->len;
      }
    }
    return history_;
  }

 private:
  int fd_;
  std::map<std::string, std::vector<std::string>> history_;
};

// A transform task for the given input and prompt.
ImageProcessingTask transformOf(const std::string& input, const std::string& prompt, ClientTaskSettings settings) {
  ImageProcessingTask t;
  t.Provider = "google_fx";
  t.Operation = "transform";
  t.GoogleTransform = GoogleTransformParams{input, prompt};
  t.ClientSettings = std::move(settings);
  return t;
}

// A result takes its final name once (a rename, or a link to a file written whole), already cropped,
// resized and carrying its details: whenever the process is killed, the final name holds the
// finished result or nothing. A kill can leave only a hidden temporary file beside it, of no media
// type, which no listing shows.
TEST_F(PipelineTest, ResultsTakeTheirFinalNameOnceAndFinished) {
  ASSERT_EQ(std::system("exiv2 --version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1"), 0)
      << "exiv2 and ffprobe are needed: run scripts/bootstrap";
  dir_.write("in.png", std::string(ParseDataURI(api_.GenerateImage("google_fx", {{"prompt", "[size:40x40]"}}).value())->bytes));
  // The folder must exist before the watch is placed, ahead of any result.
  std::filesystem::create_directories(out(""));
  FolderHistory history(out(""));

  ASSERT_TRUE(images_.ProcessImageGenerationTasks(
      {googleTask("wide [size:1600x1000]", "IMAGE_ASPECT_RATIO_LANDSCAPE", output("wide", 0, true, 540)),
       googleTask("tall [size:300x600] [format:jpeg]", "IMAGE_ASPECT_RATIO_PORTRAIT", output("tall", 1, true, 320))}));
  images_.waitForJobs();
  ASSERT_TRUE(transforms_.ProcessImageTasks({transformOf(dir_.file("in.png"), "night [size:300x200]", output("night", 0, true, 90))}));
  transforms_.waitForJobs();
  ASSERT_TRUE(videos_.ProcessVideoGenerationTasks({promptVideo("a river at dawn", "river", 0)}));
  videos_.waitForJobs();

  const std::vector<std::string> finals = {"night.png", "river.mp4", "tall.jpg", "wide.png"};
  // Read after every job has finished, so all events are queued.
  auto seen = history.read();
  // Renamed in, or a new name linked to a file written whole beforehand: the name appears once and
  // is never written to.
  for (const auto& name : finals)
    EXPECT_TRUE(seen[name] == std::vector<std::string>{"renamed in"} || seen[name] == std::vector<std::string>{"created"})
        << name << ": " << ::testing::PrintToString(seen[name]);
  std::vector<std::string> present;
  for (const auto& entry : std::filesystem::directory_iterator(out(""))) present.push_back(entry.path().filename());
  std::sort(present.begin(), present.end());
  EXPECT_EQ(present, finals) << "no temporary file is left behind";

  EXPECT_EQ(size(out("wide.png")), (std::pair<std::int64_t, std::int64_t>{960, 540}));
  // 300x600 cropped to 9:16 is 300x533; resized to 320 that is 300*320/533 = 180.1, so 180.
  EXPECT_EQ(size(out("tall.jpg")), (std::pair<std::int64_t, std::int64_t>{180, 320}));
  // 300x200 cropped to 16:9 is 300x168 (168.75 cut); resized to 90 that is 300*90/168 = 160.7, so
  // 160.
  EXPECT_EQ(size(out("night.png")), (std::pair<std::int64_t, std::int64_t>{160, 90}));
  for (const char* name : {"wide.png", "tall.jpg", "night.png"})
    EXPECT_EQ(exiv2Value(out(name), "Xmp.iptcExt.DigitalSourceType"), kTrainedAlgorithmicMedia) << name;
  EXPECT_EQ(exiv2Value(out("tall.jpg"), "Exif.Image.ImageDescription"), "tall [size:300x600] [format:jpeg]");
  EXPECT_EQ(ffprobeTags(out("river.mp4"))["comment"], "a river at dawn");
}

// A source picture's file name may hold any bytes; its details then carry U+FFFD in their place.
TEST_F(PipelineTest, ATransformOfASourceWhoseNameIsNotUTF8Completes) {
  // Bytes 0xff and 0xfe never occur in UTF-8, so each becomes one U+FFFD in the details.
  const std::string name = "in-\xff\xfe.png";
  dir_.write(name, std::string(ParseDataURI(api_.GenerateImage("google_fx", {{"prompt", "[size:8x8]"}}).value())->bytes));
  ASSERT_TRUE(transforms_.ProcessImageTasks({transformOf(dir_.file(name), "[size:8x8]", output("odd", 0))}));
  transforms_.waitForJobs();
  ASSERT_EQ(task(0).Status, "completed") << task(0).Error;
  auto read = readGenerationDetails(out("odd.png"));
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->sourceFile, "in-\uFFFD\uFFFD.png");
}

// An exception escaping a task fails that task with its text; the worker and the process go on.
TEST_F(PipelineTest, AWorkerWhoseTaskThrowsFailsThatTaskAndGoesOn) {
  // Runs a job directly through runJobTasks with one worker. Task 0 throws a std::exception and
  // task 1 an int: each fails with "task failed: " plus the message or "unknown exception", and
  // the log names the task. Task 2 still completes. JobThreads logs an exception that ends a
  // coordinator.
  auto job = jobs_.StartJob(job_type::ImageGeneration,
                            toTaskItems(std::vector<ImageGenerationTask>{googleTask("a", "", output("a", 0)),
                                                                         googleTask("b", "", output("b", 1)),
                                                                         googleTask("c", "", output("c", 2))}),
                            nullptr);
  ASSERT_TRUE(job) << job.error().text();
  testing::LogCapture log;
  runJobTasks(**job, 1, {}, jobs_, [&](const Task& t) {
    if (t.TaskIndex == 0) throw std::runtime_error("details: invalid UTF-8 byte at index 3");
    if (t.TaskIndex == 1) throw 42;
    jobs_.UpdateTaskProgress(t.ID, task_status::Completed, "", out("c.png"), t.TaskIndex);
  });
  EXPECT_EQ(task(0).Status, "failed");
  EXPECT_EQ(task(0).Error, "task failed: details: invalid UTF-8 byte at index 3");
  EXPECT_EQ(task(1).Error, "task failed: unknown exception");
  EXPECT_EQ(task(2).Status, "completed");
  EXPECT_TRUE(log.contains("worker: task 0 threw: details: invalid UTF-8 byte at index 3"));

  JobThreads coordinators;
  coordinators.start([] { throw std::logic_error("coordinator broke"); });
  coordinators.waitAll();
  EXPECT_TRUE(log.contains("job thread ended by an exception: coordinator broke"));
}

// A service's error page of megabytes is kept as a few KiB, in the task, its journal row and the log.
TEST_F(RetryPipelineTest, AHugeErrorPageIsKeptAndLoggedBounded) {
  // A 2 MiB error page must be cut to at most kErrorTextCap, keeping its start and ending with
  // kCutMark. The journal row holds the same text, and no log line reaches twice the cap.
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  ASSERT_TRUE(journal->enabled());
  JobManager jobs(&events_, nullptr, systemClock(), journal.get());
  ImageGenerationService images(api_, *config_, jobs, &sink_, resizer_, clock_);
  std::string page = "<html><body>";
  while (page.size() < 2 * 1024 * 1024) page += "<p>Bad gateway — the upstream is unavailable.</p>";
  retries(false);
  standin_.script("images", {{{"status", 502}, {"body", page}}});
  testing::LogCapture log;
  ASSERT_TRUE(images.ProcessImageGenerationTasks({googleTask("[size:8x8]", "", output("gone", 0))}));
  images.waitForJobs();
  journal->flush();

  std::string error = jobs.GetCurrentJob()->Tasks.at(0)->Error;
  EXPECT_LE(error.size(), kErrorTextCap);
  EXPECT_TRUE(error.starts_with("<html><body><p>Bad gateway")) << error.substr(0, 100);
  EXPECT_TRUE(error.ends_with(kCutMark));
  auto recorded = journal->getJob(jobs.GetCurrentJob()->ID);
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->Tasks.at(0).Error, error);
  std::size_t longest = 0;
  for (const auto& line : log.lines()) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 2 * kErrorTextCap);
}

}  // namespace
}  // namespace pictavo
