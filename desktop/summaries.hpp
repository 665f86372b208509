// Short machine-written texts through the Claude Code command line in print mode with a small
// model, run from the user's login shell: a review summary of an agent's output after it
// reviewed a pull request, and a task label inferred from the user's recent prompts. Inputs
// are cut before anything starts (the review's last 8,000 characters, the prompts' first
// 2,000) and answers after (800 and 120 characters); the tool has 30 s to answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace zindo::desktop::summaries {

inline constexpr std::chrono::seconds kAnswerLimit{30};

// The text sent to the tool; none for a blank input.
std::optional<std::string> review_input(std::string_view text);
std::optional<std::string> intent_input(std::string_view text);
// The answer kept from the tool's output; none when nothing usable is left.
std::optional<std::string> review_answer(std::string_view output);
std::optional<std::string> intent_answer(std::string_view output);

// Runs the tool on `input` through the login shell; the output of a successful run, none
// after a failure or the time limit, the error when the shell cannot be started.
core::Result<std::optional<std::string>> run_tool(const std::string& input,
                                                  std::chrono::milliseconds limit);

// The two commands' bodies: the summary or none. Only the intent reports a shell that
// cannot be started.
std::optional<std::string> summarize_review(std::string_view text);
core::Result<std::optional<std::string>> summarize_intent(std::string_view text);

}  // namespace zindo::desktop::summaries
