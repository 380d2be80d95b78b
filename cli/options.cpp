/*
 * Parses the command line of the generate, transform and video commands with CLI11 into
 * CommandOptions. Helpers register the options that several subcommands share. Options whose
 * absence means "as the settings say" are parsed into Storage and copied into their std::optional
 * fields through the settle callbacks, only after the parse succeeds. Two checks CLI11 cannot make
 * run afterwards: a transform prompt of only whitespace, and a --prefix the result saver would
 * refuse. Any failure returns text and exit code 2 instead of options.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <limits>
#include <functional>
#include <sstream>

#include "backend/media_utils.h"

namespace pictavo::cli {
namespace {

constexpr std::int64_t kMaxConcurrency = 10;  // the forms' limit
constexpr std::int64_t kMaxResizeHeight = 8192;  // the back end refuses taller targets
constexpr std::int64_t kMaxCount = 1000;
// The settings hold seeds from 0 to the largest 32-bit integer.
constexpr std::int64_t kMaxSeed = std::numeric_limits<std::int32_t>::max();

// The options write into this during the parse and the settle callbacks read it afterwards, so it
// must live until settle has run.
struct Storage {
  std::string aspect, out, prefix;
  std::int64_t seed = 0, concurrency = 0, resize = 0;
  // Copies what was given into the optional fields, once parsing is over.
  std::vector<std::function<void()>> settle;
};

// An option whose absence means "as the settings say": the field stays unset unless it is given.
template <class T>
CLI::Option* optional(CLI::App& app, Storage& s, std::optional<T>& field, T& storage, const std::string& name,
                      const std::string& help) {
  // option->count() tells whether the option was given, so a value equal to a default, such as
  // --resize 0, still sets the field, while an absent option leaves it unset.
  auto* option = app.add_option(name, storage, help);
  s.settle.push_back([option, &field, &storage] {
    if (option->count() > 0) field = storage;
  });
  return option;
}

// `crop` is the help of --crop; empty for commands without it.
void addCommon(CLI::App& app, CommandOptions& o, Storage& s, const std::string& crop, const char* per) {
  // --count is a plain field with default 1, not an optional one, and is limited to 1 to 1000.
  app.add_option("--count", o.count, std::string("Outputs per ") + per + " (default 1)")
      ->check(CLI::Range(std::int64_t{1}, kMaxCount));
  optional(app, s, o.concurrency, s.concurrency, "--concurrency",
           "Requests at a time, 1 to 10 (default: the Concurrent setting of the form)")
      ->check(CLI::Range(std::int64_t{1}, kMaxConcurrency));
  optional(app, s, o.out, s.out, "--out", "Folder for the results (default: the output folder of the settings)");
  optional(app, s, o.prefix, s.prefix, "--prefix",
           "Text that replaces the prompt's short name in the file names (default: the prompt's short name)");
  app.add_flag("--dry-run", o.dryRun,
               "List each task the run would send (its name and prompt) with the count and estimate; send nothing");
  app.add_flag("--yes", o.yes, "Start without asking, also above the confirmation threshold of the settings");
  app.add_flag("--json", o.json, "One JSON object per finished task on standard output, nothing else");
  app.add_flag("--verbose", o.verbose, "Also write the program's log lines to standard error");
  // Only commands given crop help get --crop, --no-crop and --resize; video gets none of them.
  if (!crop.empty()) {
    // These set o.crop directly rather than through settle; giving both is a usage error, and
    // giving neither leaves crop unset.
    auto* on = app.add_flag_callback("--crop", [&o] { o.crop = true; }, crop);
    auto* off = app.add_flag_callback("--no-crop", [&o] { o.crop = false; }, "Keep the shape the service returns");
    on->excludes(off);
    optional(app, s, o.resize, s.resize, "--resize",
             "Resize results to this height in pixels, 0 for none (default: the resize setting of the form)")
        ->check(CLI::Range(std::int64_t{0}, kMaxResizeHeight));
  }
}

void addSeed(CLI::App& app, CommandOptions& o, Storage& s) {
  optional(app, s, o.seed, s.seed, "--seed",
           "One fixed seed for every task (default: the locked seed of the settings, else a new seed per task)")
      ->check(CLI::Range(std::int64_t{0}, kMaxSeed));
}

void addExpand(CLI::App& app, CommandOptions& o) {
  app.add_flag("--expand", o.expand,
               "Expand {a|b} groups (one prompt per alternative, every combination) and __name__ wildcards "
               "(the lines of wildcards/name.txt beside the settings file) in the prompts");
}

void addAspect(CLI::App& app, CommandOptions& o, Storage& s, std::vector<std::string> names, const std::string& help) {
  optional(app, s, o.aspect, s.aspect, "--aspect", help)->check(CLI::IsMember(std::move(names)));
}

}  // namespace

// Also accepts rate, flag and export, which are not registered as subcommands in parseCommandLine.
bool isCommandName(std::string_view arg) {
  return arg == "generate" || arg == "transform" || arg == "video" || arg == "rate" || arg == "flag" || arg == "export";
}

std::string commandSummary() {
  return "  pictavo generate PROMPTS_FILE [options]             make images from the prompts of a file\n"
         "  pictavo transform --prompt TEXT IMAGE... [options]  transform each image by one prompt\n"
         "  pictavo video PROMPTS_FILE [options]                make videos from the prompts of a file\n"
         "  pictavo rate --rating N FILE...                     write a rating (0-5) into each file\n"
         "  pictavo flag --pick|--reject|--none FILE...         write a flag into each file\n"
         "  pictavo export --to DIR|FILE.zip [options]          copy the rated or flagged files out\n"
         "  pictavo COMMAND --help                              the options of a command\n";
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args) {
  CommandOptions o;
  Storage s;
  CLI::App app{"Runs a batch of the generation service without the window, with the settings and service key "
               "of the application.",
               "pictavo"};
  // Exactly one subcommand is required, so running with none is a usage error.
  app.require_subcommand(1);
  app.set_help_all_flag();

  auto* generate = app.add_subcommand("generate", "Make images from the prompts of a file");
  generate->add_option("PROMPTS_FILE", o.promptsFile, "One prompt per line; blank lines and lines starting with # "
                       "are skipped; - reads standard input")->required();
  addCommon(*generate, o, s,
            "Crop results to exactly 16:9 or 9:16, as the aspect ratio asks (default: on, as in the form)", "prompt");
  addAspect(*generate, o, s, {"landscape", "portrait", "square"},
            "landscape, portrait or square (default: the aspect ratio of the image settings)");
  addSeed(*generate, o, s);
  addExpand(*generate, o);

  auto* transform = app.add_subcommand("transform", "Transform each image by one prompt");
  transform->add_option("--prompt", o.prompt, "What to do with the images")->required();
  transform->add_option("IMAGE", o.images, "The images to transform")->required();
  addCommon(*transform, o, s,
            "Crop results to 16:9 or 9:16, following each picture's orientation (default: the Aspect Ratio "
            "Correction setting of the transform form)",
            "image");

  auto* video = app.add_subcommand("video", "Make videos from the prompts of a file");
  video->add_option("PROMPTS_FILE", o.promptsFile, "One prompt per line; blank lines and lines starting with # "
                    "are skipped; - reads standard input")->required();
  addCommon(*video, o, s, "", "prompt");
  addAspect(*video, o, s, {"landscape", "portrait"}, "landscape or portrait (default: landscape)");
  addSeed(*video, o, s);
  addExpand(*video, o);

  // CLI11 reads argv-style arrays; the program's name comes first.
  std::vector<const char*> argv{"pictavo"};
  // Unlike the export and marks parsers, every argument is passed on, because the command word is
  // the subcommand CLI11 must see.
  for (const auto& a : args) argv.push_back(a.c_str());
  ParseOutcome outcome;
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    int code = app.exit(e, out, err);
    outcome.output = out.str();
    outcome.error = err.str();
    outcome.exitCode = code == 0 ? kExitOk : kExitUsage;
    return outcome;
  }
  // Runs only after a successful parse; options that were not given stay unset.
  for (auto& settle : s.settle) settle();
  // At most one subcommand can have parsed; Generate is also the default value of command.
  if (generate->parsed()) o.command = Command::Generate;
  if (transform->parsed()) o.command = Command::Transform;
  if (video->parsed()) o.command = Command::Video;
  // Applies to transform only: a prompt made only of spaces, tabs or line breaks, such as --prompt
  // "  ", is refused.
  if (o.prompt.find_first_not_of(" \t\r\n") == std::string::npos && o.command == Command::Transform) {
    outcome.exitCode = kExitUsage;
    outcome.error = "--prompt: the prompt is empty\n";
    return outcome;
  }
  if (o.prefix) {
    // The saver's own rule: what it would refuse for each result is refused before anything is sent.
    Status named = CheckResultBaseName(*o.prefix);
    // An empty prefix, "." and ".." are refused here, whatever CheckResultBaseName returned for
    // them.
    if (o.prefix->empty() || *o.prefix == "." || *o.prefix == "..")
      named = fail("a file-name part must not be empty, \".\" nor \"..\"");
    if (!named) {
      outcome.exitCode = kExitUsage;
      outcome.error = "--prefix: " + named.error().text() + "\n";
      return outcome;
    }
  }
  outcome.options = std::move(o);
  return outcome;
}

}  // namespace pictavo::cli
