// The agents' hook subcommands. `brief` prints the tool guidance and the workspace brief
// when a conversation starts; `ground` prints the context pack for a submitted prompt (read
// as the hook's JSON on standard input) and logs a grounding event; `endturn` logs the end
// of a turn. Each is time-limited (1.5 s for the brief or pack, 0.5 s for an event), never
// loads the embedding model and never prints an error: the agent reads standard output as
// context, so anything that goes wrong only leaves it shorter.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zindo::mcp {

// The fixed guidance text (ten lines, no final line feed).
extern const std::string_view kGuidance;

// Without a URL only the guidance is printed.
void brief(const std::optional<std::string>& url);
void ground(const std::string& url);
void endturn(const std::string& url);

}  // namespace zindo::mcp
