#pragma once
// What a run will send, told before anything is: the count and its estimated cost, the dry run's list
// of tasks, and the question asked above the confirmation threshold.
#include <cstdint>
#include <string>

#include "backend/config.h"
#include "backend/pricing.h"
#include "cli/options.h"

namespace pictavo::cli {

RequestKind requestKindOf(Command command);

// "48 generations", or "48 generations ≈ 1.92 USD (estimated)" when that kind has a price.
std::string planLine(const Prices& prices, RequestKind kind, std::int64_t count);

// Whether the run is above the confirmation threshold: more generations than it allows (0: never),
// or, when priced, an estimate above its money.
bool needsConfirmation(const ConfirmSettings& confirm, const Prices& prices, RequestKind kind, std::int64_t count);

// A dry run's line for one task: "NAME<tab>PROMPT", or with `json` {"name": ..., "prompt": ...}.
std::string dryRunLine(const std::string& name, const std::string& prompt, bool json);

// Asks `question` on the controlling terminal and reads the answer there (standard input may hold
// the prompts). Nothing when there is no terminal to ask; true for an answer starting with y or Y.
std::optional<bool> askOnTerminal(const std::string& question);

}  // namespace pictavo::cli
