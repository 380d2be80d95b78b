// The batch commands: option parsing, the prompts file and the task records as units, then the
// built program run as a child process against the stand-in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "backend/config_manager.h"
#include "backend/file_marks.h"
#include "backend/api_service.h"
#include "backend/image_generation_service.h"
#include "backend/img_resizer.h"
#include "backend/job_history_service.h"
#include "backend/job_manager.h"
#include "backend/job_journal.h"
#include "cli/batch_follower.h"
#include "cli/batch_tasks.h"
#include "cli/options.h"
#include "cli/progress_report.h"
#include "cli/prompts_file.h"
#include "platform/image.h"
#include "support/standin.h"
#include "support/test_support.h"

// The Child constructor walks this array to pass this process's environment on to the program,
// after the test's own entries.
extern char** environ;

namespace pictavo::cli {
namespace {

using namespace std::chrono_literals;
using pictavo::testing::Standin;
using pictavo::testing::TempDir;

// ---- Units ------------------------------------------------------------------------------------

TEST(PromptsFile, ReadsOnePromptPerLine) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> prompts;
  };
  // Lines are trimmed, including a carriage return before the line end. Blank lines and lines
  // whose first non-blank character is # are dropped, while a # later in a line stays part of the
  // prompt. A leading byte-order mark is removed. An empty or all-comment text gives an empty list
  // here, not an error.
  const Case cases[] = {
      {"plain lines", "a cat\na dog\n", {"a cat", "a dog"}},
      {"no final line end", "a cat\na dog", {"a cat", "a dog"}},
      {"blank and white-space lines skipped", "\n  \na cat\n\t\n\na dog\n\n", {"a cat", "a dog"}},
      {"comments skipped, also indented", "# heading\na cat\n   # note\na dog # not a comment\n",
       {"a cat", "a dog # not a comment"}},
      {"Windows line ends and surrounding blanks", "  a cat \r\na dog\r\n", {"a cat", "a dog"}},
      {"byte-order mark", "\xEF\xBB\xBF" "a cat\n", {"a cat"}},
      {"only comments", "# one\n#two\n", {}},
      {"empty", "", {}},
      {"other scripts kept whole", "Кот в сапогах\n猫\n", {"Кот в сапогах", "猫"}},
  };
  for (const auto& c : cases) EXPECT_EQ(promptsFromText(c.text), c.prompts) << c.name;
}

TEST(PromptsFile, FailsWithTheReason) {
  TempDir dir;
  dir.write("comments.txt", "# nothing here\n\n");
  dir.write("good.txt", "a cat\n");
  struct Case {
    std::string path;
    std::string stdinText;
    std::string error;  // empty: succeeds
  };
  // "-" means the given stream; for a real path the stream is ignored, as the last case shows with
  // text that is never read. Errors are matched by substring, so the system's wording after the
  // path may vary. Unlike promptsFromText, a source with no prompts is an error naming the file or
  // standard input.
  const Case cases[] = {
      {dir.file("missing.txt"), "", "cannot read the prompts file " + dir.file("missing.txt") + ": No such file"},
      {dir.path(), "", "it is a folder"},
      {dir.file("comments.txt"), "", "no prompts in " + dir.file("comments.txt")},
      {"-", "  \n# only a comment\n", "no prompts in standard input"},
      {"-", "from stdin\n", ""},
      {dir.file("good.txt"), "ignored\n", ""},
  };
  for (const auto& c : cases) {
    std::istringstream input(c.stdinText);
    auto read = readPromptsFile(c.path, input);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().text();
      // The first prompt tells which source was read: the stream's line for "-", the file's line
      // otherwise.
      EXPECT_EQ(read->at(0), c.path == "-" ? "from stdin" : "a cat");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
    }
  }
}

TEST(CommandLine, ParsesEachCommandsOptions) {
  // Options follow the positional prompts file here. Each value is the next argument, and --crop
  // and --json take none.
  auto parsed = parseCommandLine({"generate", "p.txt", "--count", "3", "--aspect", "portrait", "--seed", "42",
                                  "--concurrency", "4", "--crop", "--resize", "720", "--out", "o", "--prefix", "x",
                                  "--json"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  const auto& g = *parsed.options;
  EXPECT_EQ(g.command, Command::Generate);
  EXPECT_EQ(g.promptsFile, "p.txt");
  EXPECT_EQ(g.count, 3);
  EXPECT_EQ(g.aspect, "portrait");
  EXPECT_EQ(g.seed, 42);
  EXPECT_EQ(g.concurrency, 4);
  EXPECT_EQ(g.crop, true);
  EXPECT_EQ(g.resize, 720);
  EXPECT_EQ(g.out, "o");
  EXPECT_EQ(g.prefix, "x");
  EXPECT_TRUE(g.json);

  // Options not given stay unset: the settings decide them later.
  parsed = parseCommandLine({"video", "-"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->command, Command::Video);
  EXPECT_EQ(parsed.options->promptsFile, "-");
  // count is the one option here with a default, 1. The other options tested are all empty or
  // false when not given.
  EXPECT_EQ(parsed.options->count, 1);
  EXPECT_FALSE(parsed.options->aspect || parsed.options->seed || parsed.options->concurrency ||
               parsed.options->out || parsed.options->prefix || parsed.options->json);

  // Options and positional image paths may be mixed: --prompt comes before the images and
  // --no-crop after them, and the images keep their order.
  parsed = parseCommandLine({"transform", "--prompt", "make it blue", "a.png", "b.jpg", "--no-crop"});
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_EQ(parsed.options->command, Command::Transform);
  EXPECT_EQ(parsed.options->prompt, "make it blue");
  EXPECT_EQ(parsed.options->images, (std::vector<std::string>{"a.png", "b.jpg"}));
  EXPECT_EQ(parsed.options->crop, false);
  // resize stays unset on transform when --resize is absent.
  EXPECT_FALSE(parsed.options->resize);
}

TEST(CommandLine, RefusesBadUsageAndAnswersHelp) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // in the help (exit 0) or the error
  };
  const Case cases[] = {
      {{"generate", "--help"}, kExitOk, "--concurrency"},
      {{"transform", "--help"}, kExitOk, "--prompt"},
      {{"video", "--help"}, kExitOk, "--aspect"},
      {{"generate"}, kExitUsage, "PROMPTS_FILE"},
      {{"generate", "p.txt", "--count", "0"}, kExitUsage, "--count"},
      {{"generate", "p.txt", "--concurrency", "11"}, kExitUsage, "--concurrency"},
      {{"generate", "p.txt", "--aspect", "wide"}, kExitUsage, "--aspect"},
      {{"generate", "p.txt", "--seed", "-1"}, kExitUsage, "--seed"},
      {{"generate", "p.txt", "--resize", "9000"}, kExitUsage, "--resize"},
      {{"generate", "p.txt", "--crop", "--no-crop"}, kExitUsage, "crop"},
      {{"generate", "p.txt", "--prefix", "a/b"}, kExitUsage, "--prefix"},
      {{"generate", "p.txt", "--prefix", "a\\b"}, kExitUsage, "--prefix: invalid file name"},
      {{"generate", "p.txt", "--prefix", ".."}, kExitUsage, "--prefix"},
      {{"generate", "p.txt", "--seed", "2147483648"}, kExitUsage, "--seed"},
      {{"video", "p.txt", "--seed", "99999999999999999999"}, kExitUsage, "--seed"},
      {{"generate", "p.txt", "--unknown"}, kExitUsage, "--unknown"},
      {{"video", "p.txt", "--aspect", "square"}, kExitUsage, "--aspect"},
      {{"video", "p.txt", "--crop"}, kExitUsage, "--crop"},
      {{"transform", "a.png"}, kExitUsage, "--prompt"},
      {{"transform", "--prompt", "x"}, kExitUsage, "IMAGE"},
      {{"transform", "--prompt", "  ", "a.png"}, kExitUsage, "--prompt"},
      {{"transform", "--prompt", "x", "a.png", "--seed", "1"}, kExitUsage, "--seed"},
  };
  for (const auto& c : cases) {
    auto parsed = parseCommandLine(c.args);
    // Labels a failure by up to the first three arguments.
    std::string label = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "") +
                        (c.args.size() > 2 ? " " + c.args[2] : "");
    EXPECT_FALSE(parsed.options) << label;
    EXPECT_EQ(parsed.exitCode, c.exitCode) << label;
    // Help text goes to output and errors go to error, so the expected words are looked for in the
    // stream that matches the exit code.
    const std::string& text = c.exitCode == kExitOk ? parsed.output : parsed.error;
    EXPECT_NE(text.find(c.says), std::string::npos) << label << ": " << text;
  }
}

TEST(BatchTasks, SlugsPromptsAsThePageDoes) {
  struct Case {
    std::string prompt, slug;
  };
  // As the cases show, runs of spaces and punctuation between words become one underscore and
  // vanish at either end. A leading "prompt" is dropped whatever its letter case, even inside a
  // longer word. Letters of any script are kept and an invalid byte is removed. The result is cut
  // to 30 characters counted as characters, not bytes: four ten-letter words give 10 + 1 + 10 + 1
  // + 8.
  const Case cases[] = {
      {"A red cat, on a mat!", "A_red_cat_on_a_mat"},
      {"  many   spaces\tand\nlines  ", "many_spaces_and_lines"},
      {"Prompt: A cat", "_A_cat"},  // the leading word goes, its separator stays
      {"promptly done", "ly_done"},
      {"!!! ???", ""},
      {"Кот в сапогах", "Кот_в_сапогах"},
      {"猫と犬", "猫と犬"},
      {"a cat [size:64x36]", "a_cat_size_64x36"},
      {"abcdefghij abcdefghij abcdefghij abcdefghij", "abcdefghij_abcdefghij_abcdefgh"},
      {"ёёёёёёёёёёёёёёёёёёёёёёёёёёёёёёёёё", "ёёёёёёёёёёёёёёёёёёёёёёёёёёёёёё"},  // counted in characters
      {"bad \xFF byte", "bad_byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(promptSlug(c.prompt), c.slug) << c.prompt;
}

TEST(BatchTasks, BuildsTheRecordsOfThePageForms) {
  // One set of choices feeds all three builders; count 2 makes two tasks per prompt or per image.
  BatchChoices choices;
  choices.count = 2;
  choices.aspectRatio = "IMAGE_ASPECT_RATIO_PORTRAIT";
  int drawn = 0;
  // Each task draws a seed of its own, in task order, so the four images get 100 to 103.
  choices.seed.draw = [&drawn] { return 100 + drawn++; };
  choices.crop = true;
  choices.resizeHeight = 720;
  choices.stamp = "20260102030405";

  // Tasks are prompt-major. A name holds the prompt number, the copy number, the seed, the prompt
  // slug and the stamp, so the second prompt's second copy starts 2_2_103. Its slug keeps the
  // underscore left after "Prompt", which gives the double underscore.
  auto images = generationTasks({"a cat", "Prompt: a dog"}, choices);
  ASSERT_EQ(images.size(), 4u);
  EXPECT_EQ(images[0].ClientSettings.FilenamePrefix, "1_1_100_a_cat_20260102030405");
  EXPECT_EQ(images[1].ClientSettings.FilenamePrefix, "1_2_101_a_cat_20260102030405");
  EXPECT_EQ(images[3].ClientSettings.FilenamePrefix, "2_2_103__a_dog_20260102030405");
  for (std::size_t i = 0; i < images.size(); ++i) {
    EXPECT_EQ(images[i].ClientSettings.TaskIndex, static_cast<std::int64_t>(i));
    EXPECT_EQ(images[i].Provider, "google_fx");
    EXPECT_EQ(images[i].GoogleParams->AspectRatio, "IMAGE_ASPECT_RATIO_PORTRAIT");
    EXPECT_EQ(images[i].GoogleParams->Seed, 100 + static_cast<int>(i));
    EXPECT_TRUE(images[i].ClientSettings.AspectRatioCorrectionEnabled);
    EXPECT_TRUE(images[i].ClientSettings.ImgResizeEnabled);
    EXPECT_EQ(images[i].ClientSettings.ResizeHeight, 720);
  }
  // The prompt itself is sent as written; only the slug in the name loses its leading word.
  EXPECT_EQ(images[2].GoogleParams->Prompt, "Prompt: a dog");

  // A fixed seed takes the place of drawing, so both video tasks use 7. A prefix takes the place
  // of the slug in the name.
  choices.seed.fixed = 7;
  choices.prefix = "mine";
  choices.aspectRatio = "VIDEO_ASPECT_RATIO_LANDSCAPE";
  auto videos = videoTasks({"waves"}, choices);
  ASSERT_EQ(videos.size(), 2u);
  EXPECT_EQ(videos[1].ClientSettings.FilenamePrefix, "1_2_7_mine_20260102030405");
  EXPECT_EQ(videos[1].ClientSettings.TaskIndex, 1);
  EXPECT_EQ(videos[1].OperationType, "generate_video_from_prompt");
  EXPECT_EQ(videos[1].FromPrompt->Seed, 7);
  EXPECT_EQ(videos[1].FromPrompt->AspectRatio, "VIDEO_ASPECT_RATIO_LANDSCAPE");

  // Transform names carry no seed: image number, copy number, then the slug of the shared prompt.
  // A resize height of 0 turns resizing off.
  choices.prefix.reset();
  choices.resizeHeight = 0;
  auto transforms = transformTasks({"/in/a.png", "/in/b.png"}, "make it blue", choices);
  ASSERT_EQ(transforms.size(), 4u);
  // Index 2 is the second image's first copy, so transform tasks are image-major.
  EXPECT_EQ(transforms[2].ClientSettings.FilenamePrefix, "2_1_make_it_blue_20260102030405");
  EXPECT_EQ(transforms[2].ClientSettings.TaskIndex, 2);
  EXPECT_EQ(transforms[2].GoogleTransform->InputImage, "/in/b.png");
  EXPECT_EQ(transforms[2].Operation, "transform");
  EXPECT_FALSE(transforms[2].ClientSettings.ImgResizeEnabled);
}

// The command counts finished tasks from their own events: a progress report, which may hold a
// job's whole task list, is never built for it.
TEST(BatchFollower, NeverBuildsAProgressReport) {
  // emitReplacing is given a builder for the progress report, and the expectation below shows the
  // follower never calls it. Outcomes come only from image_generated and task_failed, each taking
  // its index from task_index. job_progress adds nothing, and job_completed sets the end.
  BatchFollower follower;
  bool built = false;
  follower.emitReplacing("job_progress", "job_progress j", [&] {
    built = true;
    return std::string(R"([{"type":"job_progress","job_id":"j"}])");
  });
  follower.emit("image_generated", R"([{"job_id":"j","task_id":"j-0","file_path":"/out/a.png","task_index":3}])");
  follower.emit("task_failed", R"([{"type":"task_failed","job_id":"j","task_id":"j-1","error":"boom","task_index":4}])");
  follower.emit("job_progress", R"([{"type":"job_progress","job_id":"j"}])");
  follower.emit("job_completed", R"([{"type":"job_completed","job_id":"j"}])");
  EXPECT_FALSE(built);
  // A zero wait returns what is already queued without blocking.
  auto [outcomes, end] = follower.next(0ms);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].index, 3);
  EXPECT_TRUE(outcomes[0].ok);
  EXPECT_EQ(outcomes[0].file, "/out/a.png");
  EXPECT_EQ(outcomes[1].index, 4);
  EXPECT_FALSE(outcomes[1].ok);
  EXPECT_EQ(outcomes[1].error, "boom");
  EXPECT_EQ(end, BatchEnd::Completed);
}

TEST(ProgressReport, WritesOneParsableObjectPerTask) {
  // jsonLine escapes quotes in the prompt, and a prompt with an invalid byte still gives a line
  // that nlohmann::json::parse accepts. An absent file or error is written as null.
  auto ok = nlohmann::json::parse(ProgressReport::jsonLine({3, true, "/o/x.png", ""}, "a \"cat\""));
  EXPECT_EQ(ok["index"], 3);
  EXPECT_EQ(ok["prompt"], "a \"cat\"");
  EXPECT_EQ(ok["status"], "completed");
  EXPECT_EQ(ok["file"], "/o/x.png");
  EXPECT_TRUE(ok["error"].is_null());
  auto failed = nlohmann::json::parse(ProgressReport::jsonLine({0, false, "", "boom"}, "bad \xFF"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_TRUE(failed["file"].is_null());
  EXPECT_EQ(failed["error"], "boom");

  // The bar is 24 marks wide and filled by the first count: 2 of 4 gives 12. With 60 seconds, 2
  // finished makes 2.0/min, and the remaining 2 take 1m00s. 4 in 30 seconds is 8.0/min, with no
  // time left shown. With zero seconds no rate is shown.
  EXPECT_EQ(ProgressReport::barLine(0, 0, 4, 0), "[------------------------] 0/4 done, 0 failed");
  EXPECT_EQ(ProgressReport::barLine(2, 1, 4, 60), "[############------------] 2/4 done, 1 failed, 2.0/min, 1m00s left");
  EXPECT_EQ(ProgressReport::barLine(4, 0, 4, 30), "[########################] 4/4 done, 0 failed, 8.0/min");
}

// ---- The program against the stand-in ----------------------------------------------------------

struct Finished {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// The built program as a child process, in a folder of its own that holds its settings file.
class Child {
 public:
  // Builds argv and envp before fork, so the child calls only dup2, chdir, execve and _exit before
  // the new program replaces it.
  Child(const std::vector<std::string>& args, const std::string& cwd, const std::vector<std::string>& env,
        const std::string& input) {
    // O_CLOEXEC keeps every pipe end out of the program except the three copies dup2 puts on 0, 1
    // and 2, which do not carry the flag. A leftover write end of the input pipe would keep
    // standard input from ever reaching end of file.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    // argv[0] is the built program's path from PICTAVO_BINARY_PATH, which execve also uses as the
    // file to run.
    std::vector<std::string> argStore{PICTAVO_BINARY_PATH};
    argStore.insert(argStore.end(), args.begin(), args.end());
    // argv and envp point into argStore and envStore, so those vectors must stay unchanged until
    // execve.
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The test's variables, then the rest of this process's environment.
    std::vector<std::string> envStore = env;
    // The name keeps its '=', so "HOME=" never matches "HOMEDIR=". An entry without '=' gives npos
    // + 1, which wraps to 0, and so an empty name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // An inherited variable is passed on only when the test gives no entry of that name. A test
      // value with nothing after '=', such as PICTAVO_PROXY=, therefore masks the parent's value.
      if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return nameOf(v) == nameOf(entry); }))
        envStore.push_back(entry);
    }
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // A failed chdir or execve ends the child with 127, which finish reports as its status.
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // out_ and err_ are the only pipe ends this object keeps. The input's write end is closed
    // right after the input is written, so the program sees end of file once it has read it.
    out_ = out[0];
    err_ = err[0];
    // Small inputs fit the pipe; closing it ends standard input.
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  }
  // A Child whose finish never ran still holds its pid, so it is killed and reaped here and no
  // process outlives the test.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  void interrupt(int signal = SIGINT) const { ::kill(pid_, signal); }

  // Reads everything it writes until it ends; killed when it takes longer than `limit`.
  Finished finish(std::chrono::seconds limit = 60s) {
    Finished f;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool outOpen = true, errOpen = true;
    // Both pipes are drained together until each reaches end of file, so the program never blocks
    // on a full stderr while stdout is being read. The 200 ms poll timeout lets the deadline be
    // checked even when nothing is written.
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, 200) <= 0) continue;
      char buffer[4096];
      for (int i = 0; i < 2; ++i) {
        // POLLHUP is handled too: the read then returns 0, which marks that pipe closed.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
        else (i == 0 ? f.out : f.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    // Only a program still writing at the deadline is killed; waitpid reaps it either way.
    if (outOpen || errOpen) ::kill(pid_, SIGKILL);
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    // Setting pid_ to -1 keeps the destructor from signalling or waiting on a process already
    // reaped.
    pid_ = -1;
    // An exit code is kept as it is, while a death by signal becomes 128 plus the signal number,
    // so a SIGKILL at the deadline gives 137.
    f.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    EXPECT_FALSE(outOpen || errOpen) << "the program did not end within its time; stderr:\n" << f.err;
    return f;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

class CommandLineRun : public ::testing::Test {
 protected:
  // Each test starts from a settings file holding the Standin server's key and an output folder
  // named library. It also gets a private tmp folder that start passes as TMPDIR.
  CommandLineRun() {
    auto config = ConfigManager::NewAt(settingsPath()).value();
    EXPECT_TRUE(config->UpdateAPIKey(Standin::kApiKey));
    EXPECT_TRUE(config->SetOutputDirectory(dir_.file("library")));
    ::mkdir(dir_.file("tmp").c_str(), 0700);
  }

  // The settings file sits in the test folder, which is also the program's working directory.
  std::string settingsPath() const { return dir_.file("pictavo.config"); }
  // out() is the results folder, and out(name) is a path inside it.
  std::string out(const std::string& name = "") const { return dir_.file("out") + (name.empty() ? "" : "/" + name); }

  // HOME and TMPDIR point into the test folder and both service URLs point at the Standin server.
  // PICTAVO_PROXY is set empty to mask any inherited value.
  std::unique_ptr<Child> start(const std::vector<std::string>& args, const std::string& input = "") {
    return std::make_unique<Child>(args, dir_.path(),
                                   std::vector<std::string>{"HOME=" + dir_.path(), "TMPDIR=" + dir_.file("tmp"),
                                                            "PICTAVO_API_URL=" + standin_.url(),
                                                            "PICTAVO_STORAGE_URL=" + standin_.url(), "PICTAVO_PROXY="},
                                   input);
  }
  // Starts the program and waits for it, with finish's default limit of 60 seconds.
  Finished run(const std::vector<std::string>& args, const std::string& input = "") {
    return start(args, input)->finish();
  }

  // The file names in a folder, sorted.
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form of directory_iterator turns a missing folder into an empty list instead
    // of an exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::pair<std::int64_t, std::int64_t> size(const std::string& path) const {
    auto d = resizer_.GetImageDimensions(path);
    EXPECT_TRUE(d) << path;
    // An undecodable file has already failed the test above; {0, 0} only lets the caller go on.
    if (!d) return {0, 0};
    return {d->width, d->height};
  }
  std::string read(const std::string& path) const {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }

  TempDir dir_;
  Standin standin_;
  ImageResizer resizer_{90};
};

TEST_F(CommandLineRun, WritesResultsUnderThePageNamesAndSizes) {
  // After the comment and the blank line two prompts remain, each with a size tag, and count 2
  // makes four requests.
  dir_.write("prompts.txt", "# two pictures each\na red cat [size:640x360]\n\nPrompt: tall dog [size:360x640]\n");
  std::string settingsBefore = read(settingsPath());
  auto r = run({"generate", "prompts.txt", "--count", "2", "--seed", "42", "--resize", "180", "--out", out(),
                "--concurrency", "3"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto names = files(out());
  ASSERT_EQ(names.size(), 4u) << r.err;
  // A name is prompt number, copy number, seed 42, slug and a 14-digit stamp. The check below ties
  // prompt 1 to the red cat.
  const std::regex pattern(R"(([12])_([12])_42_(a_red_cat_size_640x360|_tall_dog_size_360x640)_\d{14}\.png)");
  for (const auto& name : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, pattern)) << name;
    EXPECT_EQ(m[3] == "a_red_cat_size_640x360", m[1] == "1") << name;
    // Cropped to the requested 16:9 (as the generation form always does), then 180 pixels high.
    EXPECT_EQ(size(out(name)), (std::pair<std::int64_t, std::int64_t>{320, 180})) << name;
  }
  // Progress goes to standard error; without --json, standard output stays empty.
  EXPECT_NE(r.err.find("ok   4/4"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  // The folder and concurrency of the command are not the user's settings.
  EXPECT_EQ(read(settingsPath()), settingsBefore);
  EXPECT_EQ(standin_.generationRequests(), 4);

  // Recorded like the page's jobs, so the History lists it.
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  auto jobs = journal->listJobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).Type, "image_generation");
  EXPECT_EQ(jobs->at(0).Status, "completed");
  EXPECT_EQ(jobs->at(0).SucceededTasks, 4);
}

TEST_F(CommandLineRun, CropsAndResizesAsAsked) {
  struct Case {
    std::string prompt;
    std::vector<std::string> options;
    std::pair<std::int64_t, std::int64_t> size;
  };
  // A 360x640 result cropped to 16:9 and brought to 180 high is 320x180. 640x360 cropped to 9:16
  // and brought to 180 high is 180 * 9 / 16 = 101.25, so 101 wide. --no-crop with --resize 0 keeps
  // 640x360, and --no-crop with 90 scales it to 160x90.
  const Case cases[] = {
      {"tall [size:360x640]", {"--aspect", "landscape", "--resize", "180"}, {320, 180}},
      {"wide [size:640x360]", {"--aspect", "portrait", "--resize", "180"}, {101, 180}},
      {"wide [size:640x360]", {"--aspect", "portrait", "--no-crop", "--resize", "0"}, {640, 360}},
      {"wide [size:640x360]", {"--no-crop", "--resize", "90"}, {160, 90}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string folder = dir_.file("sizes" + std::to_string(++n));
    // Each case reads its one prompt from standard input through "-" and writes into a folder of
    // its own, so exactly one file is expected.
    std::vector<std::string> args{"generate", "-", "--out", folder};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto r = run(args, c.prompt + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    auto names = files(folder);
    ASSERT_EQ(names.size(), 1u) << folder;
    EXPECT_EQ(size(folder + "/" + names[0]), c.size) << c.prompt << " case " << n;
  }
}

TEST_F(CommandLineRun, FailedTasksEndWithStatusOneAndTheirErrors) {
  // The second prompt's request fails with status 500, as the error text checked below shows.
  dir_.write("prompts.txt", "fine [size:64x36]\nbroken [status:500]\n");
  auto r = run({"generate", "prompts.txt", "--out", out(), "--resize", "0"});
  // A run with failed tasks exits 1, unlike the usage errors elsewhere, which exit 2. The
  // successful file is still kept.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("FAIL"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 of 2 tasks failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("broken [status:500]: standin error 500"), std::string::npos) << r.err;
  EXPECT_EQ(files(out()).size(), 1u);
}

// The comment line is skipped, so two prompts at count 2 give indices 0 and 1 to the first prompt
// and 2 and 3 to the failing one.
TEST_F(CommandLineRun, JsonGivesOneObjectPerTaskAndStdinReadsPrompts) {
  auto r = run({"generate", "-", "--json", "--count", "2", "--out", out(), "--resize", "0"},
               "from stdin [size:64x36]\n# skipped\nbad one [status:500]\n");
  EXPECT_EQ(r.status, 1) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  // Keyed by index, so the check does not depend on the order in which tasks finish.
  std::map<std::int64_t, nlohmann::json> byIndex;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);  // every line of standard output is one object
    byIndex[j.at("index").get<std::int64_t>()] = j;
  }
  ASSERT_EQ(byIndex.size(), 4u) << r.out;
  for (std::int64_t i : {0, 1}) {
    EXPECT_EQ(byIndex[i]["status"], "completed");
    EXPECT_EQ(byIndex[i]["prompt"], "from stdin [size:64x36]");
    EXPECT_TRUE(std::filesystem::exists(byIndex[i]["file"].get<std::string>()));
    EXPECT_TRUE(byIndex[i]["error"].is_null());
  }
  for (std::int64_t i : {2, 3}) {
    EXPECT_EQ(byIndex[i]["status"], "failed");
    EXPECT_EQ(byIndex[i]["error"], "standin error 500");
    EXPECT_TRUE(byIndex[i]["file"].is_null());
  }
}

// Braces and wildcards are read only when asked for: a prompt may hold braces of its own.
TEST_F(CommandLineRun, ExpandsPromptsOnlyWhenAsked) {
  // With --expand, the braces give red or blue and __weather__ takes each line of
  // wildcards/weather.txt, so 2 x 2 = 4 prompts. Without it the one line is sent as written, which
  // makes 4 + 1 = 5 requests.
  dir_.write("prompts.txt", "a {red|blue} kite __weather__ [size:64x36]\n");
  dir_.write("wildcards/weather.txt", "in rain\nin fog\n");
  auto sent = [](const Finished& r) {
    std::multiset<std::string> prompts;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) prompts.insert(nlohmann::json::parse(line).at("prompt"));
    return prompts;
  };
  auto expanded = run({"generate", "prompts.txt", "--expand", "--json", "--out", out("a"), "--resize", "0"});
  ASSERT_EQ(expanded.status, 0) << expanded.err;
  EXPECT_EQ(sent(expanded), (std::multiset<std::string>{"a blue kite in fog [size:64x36]", "a blue kite in rain [size:64x36]",
                                                        "a red kite in fog [size:64x36]", "a red kite in rain [size:64x36]"}));
  EXPECT_EQ(files(out("a")).size(), 4u);
  auto asItStands = run({"generate", "prompts.txt", "--json", "--out", out("b"), "--resize", "0"});
  ASSERT_EQ(asItStands.status, 0) << asItStands.err;
  EXPECT_EQ(sent(asItStands), (std::multiset<std::string>{"a {red|blue} kite __weather__ [size:64x36]"}));
  EXPECT_EQ(standin_.generationRequests(), 5);

  // Each refusal exits 2. The unclosed brace is at position 3, counted from 1. Four ten-way groups
  // and one two-way group give 10^4 x 2 = 20000 prompts, over the 10000 limit.
  const std::pair<std::string, std::string> refused[] = {
      {"a {red|blue kite\n", "--expand: prompt 1: unclosed '{' at position 3"},
      {"fine\n__nowhere__ sky\n", "--expand: prompt 2: unknown wildcard __nowhere__: no file wildcards/nowhere.txt"},
      {"{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1|2|3|4|5|6|7|8|9}{0|1}\n",
       "--expand: prompt 1: expands to more than 10000 prompts"},
  };
  for (const auto& [text, says] : refused) {
    dir_.write("bad.txt", text);
    auto r = run({"generate", "bad.txt", "--expand"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
  }
  // The count is still 5: none of the refused runs sent a request.
  EXPECT_EQ(standin_.generationRequests(), 5);
}

// A run says what it will send and what that is estimated to cost before it sends; a dry run stops there.
TEST_F(CommandLineRun, ADryRunListsWhatWouldBeSentAndSendsNothing) {
  dir_.write("prompts.txt", "a red kite\na {small|large} boat\n");
  // --expand makes the second line two prompts, so three prompts at count 2 give six names. The
  // last, 3_2_7_a_large_boat, is the third prompt's second copy with seed 7.
  auto dry = run({"generate", "prompts.txt", "--count", "2", "--seed", "7", "--expand", "--dry-run", "--json"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  std::vector<std::pair<std::string, std::string>> listed;
  std::istringstream lines(dry.out);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    listed.emplace_back(j.at("name"), j.at("prompt"));
  }
  ASSERT_EQ(listed.size(), 6u) << dry.out;
  EXPECT_EQ(listed[0].second, "a red kite");
  EXPECT_EQ(listed[5].second, "a large boat");
  EXPECT_TRUE(listed[0].first.starts_with("1_1_7_a_red_kite_")) << listed[0].first;
  EXPECT_TRUE(listed[5].first.starts_with("3_2_7_a_large_boat_")) << listed[5].first;
  EXPECT_NE(dry.err.find("6 generations\n"), std::string::npos) << dry.err;
  EXPECT_NE(dry.err.find("Dry run: nothing was sent."), std::string::npos) << dry.err;

  // Priced: the estimate, in whole cents of exact arithmetic.
  auto config = ConfigManager::NewAt(settingsPath()).value();
  // Four generations are estimated at 0.16 and two at 0.08, so 0.04 each. Without --expand the
  // brace line is one prompt, so the plain list has four lines, each holding a name, a tab and the
  // prompt.
  ASSERT_TRUE(config->UpdatePricing({"USD", 40000, std::nullopt, std::nullopt}));
  auto priced = run({"generate", "prompts.txt", "--count", "2", "--dry-run"});
  ASSERT_EQ(priced.status, 0) << priced.err;
  EXPECT_EQ(std::count(priced.out.begin(), priced.out.end(), '\n'), 4) << priced.out;
  EXPECT_NE(priced.out.find("\ta {small|large} boat\n"), std::string::npos) << priced.out;
  EXPECT_NE(priced.err.find("4 generations ≈ 0.16 USD (estimated)"), std::string::npos) << priced.err;
  EXPECT_EQ(standin_.totalRequests(), 0);

  // A real run says it first too; without a terminal nothing is asked, above the threshold or not.
  ASSERT_TRUE(config->UpdateConfirmSettings({1, std::nullopt}));
  // The summary must be the very first text on standard error (find returns 0). With no terminal
  // attached, the run goes on without asking.
  auto sent = run({"generate", "prompts.txt", "--out", out(), "--resize", "0"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.err.find("2 generations ≈ 0.08 USD (estimated)"), 0u) << sent.err;
  EXPECT_EQ(standin_.generationRequests(), 2);
}

// The marks are read from the files: an export needs no running program.
TEST_F(CommandLineRun, ExportCopiesTheFilesWhoseMarksPassTheFilter) {
  // One eight-by-eight PNG is written under four names, each with its own marks stored in the
  // file. A text file is added that is not media.
  auto image = Image::fromPixels(8, 8, 3, std::string(8 * 8 * 3, '\x50'));
  ASSERT_TRUE(image);
  const std::string png = image->encodePNG().value();
  const std::pair<const char*, FileMarks> marked[] = {{"keeper.png", {4, MarkFlag::Pick}},
                                                     {"fine.png", {2, MarkFlag::None}},
                                                     {"bad.png", {0, MarkFlag::Reject}},
                                                     {"plain.png", {}}};
  for (const auto& [name, marks] : marked) {
    dir_.write(std::string("library/") + name, png);
    ASSERT_TRUE(writeFileMarks(dir_.file(std::string("library/") + name), marks)) << name;
  }
  dir_.write("library/notes.txt", "not media");

  // Only keeper.png, rated 4, passes --min-rating 3, and the copy must match the library file byte
  // for byte.
  auto best = run({"export", "--min-rating", "3", "--to", dir_.file("best")});
  ASSERT_EQ(best.status, 0) << best.err;
  EXPECT_EQ(files(dir_.file("best")), (std::vector<std::string>{"keeper.png"}));
  EXPECT_EQ(read(dir_.file("best/keeper.png")), read(dir_.file("library/keeper.png")));
  EXPECT_NE(best.err.find("Exported 1 of 1 files to " + dir_.file("best")), std::string::npos) << best.err;

  // A .zip target is written as an archive and --sheet adds a PDF. Both are read back with unzip
  // and pdftotext, so those commands must be present for this test.
  auto rejects = run({"export", "--flag", "reject", "--to", dir_.file("rejects.zip"), "--sheet", dir_.file("rejects.pdf")});
  ASSERT_EQ(rejects.status, 0) << rejects.err;
  EXPECT_EQ(testing::commandOutput("unzip -Z1 '" + dir_.file("rejects.zip") + "'"), "bad.png\n");
  EXPECT_NE(testing::commandOutput("pdftotext '" + dir_.file("rejects.pdf") + "' -").find("bad.png"), std::string::npos);

  // With no filter every picture is exported, and notes.txt is left out.
  auto all = run({"export", "--to", dir_.file("all")});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(files(dir_.file("all")), (std::vector<std::string>{"bad.png", "fine.png", "keeper.png", "plain.png"}));

  // When nothing passes, the run still exits 0 and creates no target folder.
  auto none = run({"export", "--min-rating", "5", "--to", dir_.file("none")});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("nothing was exported"), std::string::npos) << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("none")));
  // A rating of 6, an unknown flag and a missing --to each exit 2.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"export", "--to", dir_.file("x"), "--min-rating", "6"},
                                              std::vector<std::string>{"export", "--flag", "maybe", "--to", dir_.file("x")},
                                              std::vector<std::string>{"export"}})
    EXPECT_EQ(run(bad).status, 2);
  EXPECT_EQ(standin_.totalRequests(), 0);
}

TEST_F(CommandLineRun, RefusesBeforeSendingAnything) {
  dir_.write("prompts.txt", "a cat\n");
  dir_.write("empty.txt", "# nothing\n");
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  dir_.write("notes.txt", "not a picture\n");
  dir_.write("notes.png", "not a picture either\n");
  // With the seed 1, "1_1_1_" + the prefix + "_" + the 14-digit stamp: 220 characters leave room for
  // the result's own name (245 with its extension) but not for its temporary copy's (267).
  const std::string longPrefix(220, 'p');
  // Each case exits 2 and sends nothing. They cover a missing or empty prompts file, an image that
  // cannot be read or decoded, an out-of-range count or seed, and prefixes whose names could not
  // be saved.
  const Case cases[] = {
      {{"generate", "missing.txt"}, "cannot read the prompts file missing.txt"},
      {{"generate", "empty.txt"}, "no prompts in empty.txt"},
      {{"transform", "--prompt", "blue", "missing.png"}, "cannot read the image missing.png"},
      {{"transform", "--prompt", "blue", "notes.txt"}, "cannot use the image notes.txt: unsupported image format"},
      {{"transform", "--prompt", "blue", "notes.png"}, "cannot use the image notes.png: not a picture"},
      {{"video", "prompts.txt", "--count", "0"}, "--count"},
      {{"generate", "prompts.txt", "--prefix", "a\\b"}, "--prefix: invalid file name"},
      {{"video", "prompts.txt", "--prefix", std::string(300, 'x')}, "--prefix: the results cannot be saved: file name too long"},
      {{"generate", "prompts.txt", "--seed", "1", "--prefix", longPrefix}, "file name too long"},
      {{"generate", "prompts.txt", "--seed", "99999999999999999999"}, "--seed"},
      {{"video", "prompts.txt", "--seed", "2147483648"}, "--seed"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.args[1] << " " << c.args.back().substr(0, 20);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(standin_.totalRequests(), 0);
  // The longest prefix taken leaves room for every name saving writes: the result is saved.
  auto fits = run({"generate", "prompts.txt", "--seed", "1", "--prefix", std::string(207, 'p'), "--out", out(),
                   "--resize", "0"});
  // With 207 p's the name is 6 + 207 + 1 + 14 = 228 characters, 232 with .png, and 254 for the
  // temporary copy, which the numbers above put 22 characters longer.
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(files(out()).size(), 1u);
  ASSERT_EQ(standin_.generationRequests(), 1);
  // Without a service key: the message says where to set it.
  auto config = ConfigManager::NewAt(settingsPath()).value();
  // An empty key is refused before sending, and the message names the Settings panel and the
  // settings file path. The request count stays at the 1 from the run above.
  ASSERT_TRUE(config->UpdateAPIKey(""));
  auto r = run({"generate", "prompts.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Settings panel"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(settingsPath()), std::string::npos) << r.err;
  EXPECT_EQ(standin_.generationRequests(), 1);
}

TEST_F(CommandLineRun, TransformsAndMakesVideos) {
  dir_.write("prompts.txt", "waves\n");
  // A first generate makes the picture that the transform then reads.
  auto made = run({"generate", "prompts.txt", "--out", dir_.file("inputs"), "--resize", "0", "--seed", "1"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto inputs = files(dir_.file("inputs"));
  ASSERT_EQ(inputs.size(), 1u);

  auto t = run({"transform", "--prompt", "make it blue", dir_.file("inputs/" + inputs[0]), "--count", "2", "--out",
                out(), "--resize", "90"});
  ASSERT_EQ(t.status, 0) << t.err;
  auto names = files(out());
  ASSERT_EQ(names.size(), 2u);
  // Transform names carry no seed, and the extension is left open.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(1_1_make_it_blue_\d{14}\.\w+)"))) << names[0];
  EXPECT_EQ(size(out(names[0])).second, 90);

  auto v = run({"video", "prompts.txt", "--seed", "9", "--prefix", "clip", "--out", dir_.file("videos")});
  ASSERT_EQ(v.status, 0) << v.err;
  auto videos = files(dir_.file("videos"));
  ASSERT_EQ(videos.size(), 1u);
  // Video names carry the seed 9 and the prefix, and the file ends in .mp4.
  EXPECT_TRUE(std::regex_match(videos[0], std::regex(R"(1_1_9_clip_\d{14}\.mp4)"))) << videos[0];
}

TEST_F(CommandLineRun, CtrlCCancelsAndLeavesOnlyWholeFiles) {
  std::string prompts;
  // Each prompt's [delay:2s] keeps a request running, and --concurrency 1 sends them one at a
  // time, so the interrupt lands early in the batch.
  for (int i = 0; i < 6; ++i) prompts += "slow " + std::to_string(i) + " [delay:2s]\n";
  auto child = start({"generate", "-", "--concurrency", "1", "--out", out(), "--resize", "0"}, prompts);
  // Once the stand-in works on a request, the batch is under way.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls the Standin server's in_flight count every 20 ms, for at most 30 seconds, until a
  // request is being worked on.
  while (standin_.stats()["in_flight"].get<int>() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(standin_.generationRequests(), 1);
  child->interrupt();
  auto r = child->finish();
  // 130 is 128 plus the number of SIGINT, 2.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("Cancelled"), std::string::npos) << r.err;
  // Nothing more was started, and what is in the folder is whole.
  EXPECT_LT(standin_.generationRequests(), 6);
  for (const auto& name : files(out())) {
    // A name starting with a dot is taken as a temporary file left behind.
    EXPECT_NE(name.front(), '.') << "a temporary file remains: " << name;
    EXPECT_TRUE(resizer_.GetImageDimensions(out(name))) << name << " does not decode";
  }
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  auto jobs = journal->listJobs();
  ASSERT_TRUE(jobs && jobs->size() == 1u);
  EXPECT_EQ(jobs->at(0).Status, "cancelled");
}

// A terminal closed (SIGHUP) or a service manager stopping the batch (SIGTERM) cancels it as Ctrl+C
// does: requests in flight finish, the job is recorded cancelled, and the status tells the signal.
TEST_F(CommandLineRun, TerminationSignalsCancelAsCtrlCDoes) {
  // 143 and 129 are 128 plus the numbers of SIGTERM (15) and SIGHUP (1).
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGTERM, 143}, {SIGHUP, 129}};
  std::string prompts;
  for (int i = 0; i < 6; ++i) prompts += "slow " + std::to_string(i) + " [delay:2s]\n";
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    // Each signal gets its own folder, so the first run's files are not checked again.
    std::string folder = out(std::to_string(++run));
    auto child = start({"generate", "-", "--concurrency", "1", "--out", folder, "--resize", "0"}, prompts);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (standin_.stats()["in_flight"].get<int>() < 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(standin_.stats()["in_flight"].get<int>(), 1);
    child->interrupt(c.signal);
    auto r = child->finish();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("Cancelled"), std::string::npos) << r.err;
    // The request in flight was let finish: its result is whole.
    for (const auto& name : files(folder)) {
      EXPECT_NE(name.front(), '.') << "a temporary file remains: " << name;
      EXPECT_TRUE(resizer_.GetImageDimensions(folder + "/" + name)) << name << " does not decode";
    }
  }
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  auto jobs = journal->listJobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  for (const auto& job : *jobs) EXPECT_EQ(job.Status, "cancelled");
}

// Only the batch commands, --serve and --help are understood: anything else is refused before a
// window, a server or a request is started.
TEST_F(CommandLineRun, UnknownCommandsAndOptionsAreRefusedWithTheUsage) {
  // DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are set empty, so no window could open even if
  // parsing let a run through.
  const std::vector<std::string> noDisplay{"HOME=" + dir_.path(), "PICTAVO_API_URL=" + standin_.url(),
                                           "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  struct Case {
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"upscale", "--prompt", "x"}, "unknown command: upscale"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--serve", "--port", "80"}, "unknown option: --port"},
  };
  for (const auto& c : cases) {
    // Child is used directly to pass this environment instead of the one start gives.
    auto r = Child(c.args, dir_.path(), noDisplay, "").finish();
    EXPECT_EQ(r.status, 2) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pictavo generate"), std::string::npos) << r.err;
  }
  EXPECT_EQ(standin_.totalRequests(), 0);
}

// Without a display the window cannot open: one line says so and names browser mode.
TEST_F(CommandLineRun, AWindowStartWithoutADisplaySaysSoInOneLine) {
  // No arguments means a window start. With the display variables empty, it exits 1 and writes
  // exactly one line, which names --serve.
  auto r = Child({}, dir_.path(), {"HOME=" + dir_.path(), "DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, "")
               .finish();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("--serve"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// A batch run with --out, cancelled, then resumed from the History (the application's, which knows
// only the settings): the rest goes into the --out folder, cropped and resized as the command asked.
TEST_F(CommandLineRun, AJobRunWithOutResumesIntoItsFolder) {
  std::string prompts;
  for (int i = 0; i < 3; ++i) prompts += "slow " + std::to_string(i) + " [size:640x360] [delay:1s]\n";
  // Three slow prompts with 640x360 size tags, brought to 90 high, so each result is 160x90.
  auto child = start({"generate", "-", "--concurrency", "1", "--out", out(), "--resize", "90"}, prompts);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (standin_.stats()["in_flight"].get<int>() < 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  child->interrupt();
  ASSERT_EQ(child->finish().status, 130);
  // These are the requests already sent by the cancelled command, so the resumed ones can be
  // counted separately below.
  std::int64_t sentByTheCommand = standin_.generationRequests();

  // The resume runs in this process, over the same settings file and journal, through a
  // JobHistoryService that has the image generation service as its launcher.
  auto settings = ConfigManager::NewAt(settingsPath()).value();
  auto journal = JobJournal::open(dir_.file("pictavo.db"));
  std::string id = journal->listJobs()->at(0).ID;
  JobManager jobs(nullptr, nullptr, systemClock(), journal.get());
  ImageApiService api(*settings, standin_.url());
  ImageGenerationService images(api, *settings, jobs, nullptr, resizer_);
  JobHistoryService history(journal.get(), settings.get());
  history.setLauncher(job_type::ImageGeneration, &images);
  // ResumeJob's answer carries a tasks count, the number of tasks it sends again.
  auto resumed = history.ResumeJob(id);
  ASSERT_TRUE(resumed) << resumed.error().text();
  // waitForJobs and then flush, so the files and the journal's counts are final before they are
  // read.
  images.waitForJobs();
  journal->flush();

  auto names = files(out());
  ASSERT_EQ(names.size(), 3u);
  for (const auto& name : names) EXPECT_EQ(size(out(name)), (std::pair<std::int64_t, std::int64_t>{160, 90})) << name;
  // The resumed tasks go to the command's --out folder, while the settings' library folder stays
  // empty.
  EXPECT_TRUE(files(dir_.file("library")).empty()) << "nothing in the settings' folder";
  EXPECT_EQ(journal->listJobs()->at(0).SucceededTasks, 3);
  // Every request sent either came from the cancelled command or is one of the resumed tasks.
  EXPECT_EQ(standin_.generationRequests(), sentByTheCommand + resumed->at("tasks").get<std::int64_t>());
}

}  // namespace
}  // namespace pictavo::cli
