#pragma once

// quorvanectl: a table of subcommands, one function each, over the helper
// protocol. Results go to standard output; progress, prompts and errors to
// standard error.

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/helper_client.hpp"
#include "cli/texts.hpp"
#include "core/records/json.hpp"

namespace quorvane::cli {

enum ExitCode : int {
    success = 0,
    failure = 1,            // the helper refused or failed the command
    badUsage = 2,           // the command line was wrong
    helperUnavailable = 3,  // the helper is not running or not trusted
    refusedByService = 4,   // the account service refused the request
    interrupted = 130,      // Ctrl-C cancelled the operation
};

// A mistake on the command line; the message quotes the bad input.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure the command line finds itself, before or instead of asking the
// helper: the sentence for people, a code for scripts (see quorvanectl(1)),
// the exit status, and what else a script may use (closest matches...).
// `message` is one sentence, what --json's "error" holds; `terminal`, when
// not empty, is what the terminal shows instead (the sentence with a table
// of candidates under it).
class Failed : public std::runtime_error {
public:
    Failed(std::string code, const std::string& message, int exit = failure,
           Json extra = Json::object(), std::string terminal = {})
        : std::runtime_error(message),
          code_(std::move(code)),
          exit_(exit),
          extra_(std::move(extra)),
          terminal_(std::move(terminal)) {}

    const std::string& code() const { return code_; }
    int exit() const { return exit_; }
    const Json& extra() const { return extra_; }
    std::string terminal() const { return terminal_.empty() ? what() : terminal_; }

private:
    std::string code_;
    int exit_;
    Json extra_;
    std::string terminal_;
};

struct Args {
    std::vector<std::string> positionals;
    std::set<std::string> flags;
    std::map<std::string, std::string> values;

    bool has(const std::string& flag) const { return flags.contains(flag); }
};

struct Context {
    HelperClient client;
    Texts texts;
    bool json = false;  // --json: results and errors as JSON on standard output
    // Installed, but nobody owns it yet (an unattended install).
    bool awaitsOwner = false;

    // Sends `command`; a reply with ok false becomes a thrown CommandFailed.
    Reply send(const Command& command) const;
    Snapshot status() const;
};

// The helper answered ok false.
class CommandFailed : public std::runtime_error {
public:
    explicit CommandFailed(Reply reply);
    const Reply& reply() const { return reply_; }

private:
    Reply reply_;
};

struct Subcommand {
    std::string_view name;
    std::string_view synopsis;
    std::string_view summary;               // one line for the command list
    std::string_view details;               // the rest of the command's --help
    std::vector<std::string_view> flags;    // options without a value, besides the global ones
    std::vector<std::string_view> options;  // options taking a value (--name NAME, --name=NAME)
    std::size_t minArgs = 0;
    std::size_t maxArgs = 0;
    int (*run)(Context&, const Args&) = nullptr;
};

const std::vector<Subcommand>& subcommands();

// The whole program: parses `words` (without the program name), runs one
// subcommand and returns the exit status.
int run(const std::vector<std::string>& words, const Environment& environment);

}  // namespace quorvane::cli
