/*
 * Turns the words of a command line into one command run and an exit status. run first scans for
 * --json, so that even a parse error is reported in the right form, then parses the words, settles
 * help, version and a missing command, checks the argument count, builds the Context and hands
 * over to runCommand. Parsing depends on order: the first bare word picks the command, and only
 * then are that command's own options known. Failures travel as exceptions: UsageError is caught
 * in run, while runCommand turns those about the helper, its replies and the command itself into
 * messages and exit codes.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <iostream>

#include "cli/json_output.hpp"
#include "cli/refusal.hpp"
#include "core/messages/app_message.hpp"
#include "core/messages/text.hpp"
#include "core/records/json.hpp"
#include "core/records/product.hpp"
#include "core/system/installation.hpp"
#include "core/system/process_identity.hpp"

namespace quorvane::cli {

namespace {

constexpr std::string_view program = "quorvanectl";
constexpr std::string_view defaultRoot = "/opt/quorvane";

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Takes the exact name only; unlike options, commands can't be abbreviated. The result is null for
// an unknown name and otherwise points into the table subcommands() refers to, so that table has
// to outlive every Parsed that holds the pointer.
const Subcommand* findSubcommand(std::string_view name) {
    const auto& table = subcommands();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Subcommand& s) { return s.name == name; });
    return it == table.end() ? nullptr : &*it;
}

void printUsage(std::ostream& out) {
    out << "Usage: " << program << " [OPTIONS] COMMAND [ARGS...]\n\n"
        << "Commands:\n";
    for (const auto& s : subcommands()) {
        std::string synopsis(s.synopsis);
        // Pads the synopsis to 26 columns so that the summaries line up. The max keeps resize from
        // cutting a longer one: 10 characters gain 16 spaces, while 30 stay 30 and push their
        // summary to the right.
        synopsis.resize(std::max<std::size_t>(synopsis.size(), 26), ' ');
        out << "  " << synopsis << ' ' << s.summary << '\n';
    }
    out << "\nOptions (before or after COMMAND; --option=value works too):\n"
        << "  --socket PATH   the helper's socket (default " << defaultHelperSocket
        << ", or $QUORVANE_SOCKET)\n"
        << "  --root DIR      the installation (default " << defaultRoot << ", or $QUORVANE_ROOT)\n"
        << "  --json          results and errors as JSON on standard output\n"
        << "  -h, --help      this text; COMMAND --help for one command\n"
        << "  -V, --version   the version\n\n"
        << "Exit status: 0 done, 1 failed, 2 bad usage, 3 helper not running or refusing,\n"
        << "4 refused by the service, 130 interrupted. See quorvanectl(1).\n";
}

void printCommandHelp(const Subcommand& s, std::ostream& out) {
    out << "Usage: " << program << ' ' << s.synopsis << "\n\n" << s.summary << '\n';
    if (!s.details.empty()) {
        out << s.details << '\n';
    }
}

// ---- the command line ----------------------------------------------------

// Options every command takes, wherever they stand.
struct Global {
    std::string_view name;
    bool takesValue;
};
// resolveLong and takesValue both read this table, but setOption tests the names itself. A new
// entry without a branch there would land among the command's own flags or values.
constexpr Global globals[] = {
    {"--socket", true}, {"--root", true},     {"--json", false},
    {"--help", false},  {"--version", false},
};

// What parse makes of the words. command stays null when no command was named, and also after
// "help", where the topic is left in args.positionals for run to look up.
struct Parsed {
    std::string socket;
    std::string root;
    bool json = false;
    bool help = false;
    bool version = false;
    bool helpCommand = false;  // "help [COMMAND]"
    const Subcommand* command = nullptr;
    Args args;
};

// `--name` as typed, or the one option it is the start of (as getopt_long
// takes "--verb" for "--verbose").
std::string_view resolveLong(std::string_view typed, const Subcommand* command) {
    std::vector<std::string_view> known;
    for (const auto& g : globals) {
        known.push_back(g.name);
    }
    if (command != nullptr) {
        known.insert(known.end(), command->flags.begin(), command->flags.end());
        known.insert(known.end(), command->options.begin(), command->options.end());
    }
    // An exact name wins before abbreviations are tried, so an option that is also the start of a
    // longer one can still be typed. The view returned here is the caller's own text and lives no
    // longer than that.
    if (contains(known, typed)) {
        return typed;
    }
    // A name listed both in globals and by the command would count as two matches and make its own
    // abbreviation ambiguous. unique drops only neighbours that are equal, hence the sort.
    std::sort(known.begin(), known.end());
    known.erase(std::unique(known.begin(), known.end()), known.end());
    std::vector<std::string_view> starting;
    std::copy_if(known.begin(), known.end(), std::back_inserter(starting),
                 [&](std::string_view name) { return name.starts_with(typed); });
    // "--he" gives "--help" if no option of the command starts the same way. A bare "--", as typed
    // in "--=x", is the start of every name and so ends up as ambiguous.
    if (starting.size() == 1) {
        return starting.front();
    }
    const std::string where = command ? " for '" + std::string(command->name) + "'" : "";
    if (starting.empty()) {
        throw UsageError("unknown option '" + std::string(typed) + "'" + where);
    }
    std::string list;
    for (std::string_view name : starting) {
        list += (list.empty() ? "" : ", ") + std::string(name);
    }
    throw UsageError("option '" + std::string(typed) + "' is ambiguous" + where + ": " + list);
}

bool takesValue(std::string_view name, const Subcommand* command) {
    for (const auto& g : globals) {
        if (g.name == name) {
            return g.takesValue;
        }
    }
    return command != nullptr && contains(command->options, name);
}

// --socket and --root read the value unchecked, so the caller must pass one whenever takesValue
// says so, as parse does. A repeated option overwrites the earlier value.
void setOption(Parsed& parsed, std::string_view name, const std::optional<std::string>& value) {
    if (name == "--socket") {
        parsed.socket = *value;
    } else if (name == "--root") {
        parsed.root = *value;
    } else if (name == "--json") {
        parsed.json = true;
    } else if (name == "--help") {
        parsed.help = true;
    } else if (name == "--version") {
        // Whether a value is present decides, not what it holds: "--opt=" is stored as an empty
        // value, not as a flag.
        parsed.version = true;
    } else if (value) {
        parsed.args.values[std::string(name)] = *value;
    } else {
        parsed.args.flags.insert(std::string(name));
    }
}

// GNU style: options before and after the command, "--opt value" and
// "--opt=value", unique abbreviations, -h and -V, and "--" ending options.
Parsed parse(const std::vector<std::string>& words, const Environment& environment) {
    Parsed parsed;
    // The environment only replaces the built-in defaults; --socket and --root are applied later,
    // in the loop, and so win over it.
    parsed.socket = environment("QUORVANE_SOCKET").value_or(std::string(defaultHelperSocket));
    parsed.root = environment("QUORVANE_ROOT").value_or(std::string(defaultRoot));
    bool optionsEnded = false;
    for (auto it = words.begin(); it != words.end(); ++it) {
        const std::string& word = *it;
        // A lone "-" is an ordinary argument, and after "--" so is a word with a leading dash.
        // "--" doesn't stand in for the command: the first bare word after it is still taken as
        // one.
        if (optionsEnded || word == "-" || !word.starts_with("-")) {
            if (parsed.command == nullptr && !parsed.helpCommand) {
                // Only in the command's place is "help" special; after a command it is a plain
                // argument. Once it is seen, later bare words all become positionals.
                if (word == "help") {
                    parsed.helpCommand = true;
                    continue;
                }
                parsed.command = findSubcommand(word);
                if (parsed.command == nullptr) {
                    throw UsageError("unknown command '" + word + "'");
                }
                continue;
            }
            parsed.args.positionals.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (word == "-h" || word == "-V") {
            parsed.help = parsed.help || word == "-h";
            parsed.version = parsed.version || word == "-V";
        } else if (!word.starts_with("--")) {
            // Short options can't be joined, so "-hV" is refused here like an unknown letter.
            throw UsageError("unknown option '" + word + "'");
        } else {
            // Splits at the first '=' only: "--root=/a=b" gives "--root" and "/a=b". Without one,
            // find returns npos and substr takes the whole word.
            const auto equals = word.find('=');
            const std::string typed = word.substr(0, equals);
            // Checked against the command seen so far, so a command's own option placed before the
            // command is unknown.
            const std::string_view name = resolveLong(typed, parsed.command);
            std::optional<std::string> value;
            if (equals != std::string::npos) {
                if (!takesValue(name, parsed.command)) {
                    throw UsageError("option '" + std::string(name) + "' takes no value");
                }
                value = word.substr(equals + 1);
            } else if (takesValue(name, parsed.command)) {
                // Moves the loop on by one word, so the value isn't read again as an option or
                // argument. The next word is taken whatever it looks like, even with a leading
                // dash.
                if (++it == words.end()) {
                    throw UsageError("option '" + std::string(name) + "' needs a value");
                }
                value = *it;
            }
            setOption(parsed, name, value);
        }
    }
    return parsed;
}

void checkArgumentCount(const Subcommand& s, const Args& args) {
    if (args.positionals.size() < s.minArgs) {
        throw UsageError("'" + std::string(s.name) +
                         "' needs more arguments: " + std::string(s.synopsis));
    }
    if (args.positionals.size() > s.maxArgs) {
        if (s.name == "activate") {
            // Never echo what may be the secret code back to the terminal.
            throw UsageError(
                "'activate' takes no code on the command line, so that it stays out of shell "
                "history and process lists; type it at the prompt or pipe it on standard input");
        }
        // With maxArgs 1 and two positionals, index 1 is the first one too many; the size test
        // above keeps the index in range.
        throw UsageError("unexpected argument '" + args.positionals[s.maxArgs] + "' for '" +
                         std::string(s.name) + "'");
    }
}

// Whether errors are to be JSON, known before the command line is parsed
// (a mistake in it is reported in the form asked for).
bool asksForJson(const std::vector<std::string>& words) {
    for (const auto& word : words) {
        // Words after "--" are arguments, so a "--json" there asks for nothing.
        if (word == "--") {
            break;
        }
        if (word == "--json") {
            return true;
        }
    }
    return false;
}

// ---- reporting failures ----------------------------------------------------

bool isRefusalCode(const std::optional<std::string>& code) {
    // all_of is true for an empty string, which would otherwise pass as a numeric code.
    if (!code || code->empty()) {
        return false;
    }
    return *code == "REACTIVATE" ||
           std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; });
}

void printJson(const Json& document) {
    std::cout << terminalJson(document) << '\n' << std::flush;
}

int usageFailure(const UsageError& error, bool json) {
    if (json) {
        printJson(errorDocument(error.what(), "USAGE"));
    } else {
        std::cerr << program << ": " << error.what() << "\nTry '" << program << " --help'.\n";
    }
    return badUsage;
}

std::filesystem::path runningProgram() {
    return runningExecutable();
}

// Gives each kind of failure its text and exit status. In JSON mode the error goes to standard
// output through printJson, otherwise to standard error. Exceptions of other types pass through to
// run.
int runCommand(const Subcommand& s, Context& context, const Args& args,
               const Installation& installation) {
    const auto& t = context.texts;
    try {
        return s.run(context, args);
    } catch (const CommandFailed& failed) {
        const Reply& reply = failed.reply();
        const std::string notice = t(AppMessage::errorKey(reply.error, reply.code));
        if (context.json) {
            // The helper's own error text is preferred here, with the notice standing in when
            // there is none; "message" carries the notice in both cases.
            Json document = errorDocument(reply.error.value_or(notice), reply.code);
            document["message"] = notice;
            printJson(document);
        } else {
            std::cerr << notice;
            if (reply.error) {
                std::cerr << " (" << displaySafe(*reply.error) << ")";
            }
            std::cerr << '\n';
        }
        // "1042" or "REACTIVATE" gives refusedByService; a code such as "E12", an empty one or
        // none gives failure.
        return isRefusalCode(reply.code) ? refusedByService : failure;
    } catch (const ChannelError& error) {
        // An installation still waiting for its owner explains an unavailable helper, so this
        // replaces the general advice. Other reasons, such as refused, still get that advice
        // below.
        if (context.awaitsOwner && error.reason() == ChannelError::Reason::unavailable) {
            if (context.json) {
                printJson(errorDocument(t("error.owner"), "NO_OWNER"));
            } else {
                std::cerr << t("error.owner") << '\n';
            }
            return helperUnavailable;
        }
        const ChannelAdvice advice = adviseOn(error, installation);
        if (context.json) {
            Json document = errorDocument(advice.sentence, advice.code);
            document["detail"] = error.detail();
            printJson(document);
        } else {
            // Refused is not unreachable: the helper runs and said no.
            const std::string headline = error.reason() == ChannelError::Reason::refused
                                             ? std::string(error.what())
                                             : t("error.service");
            std::cerr << headline << ' ' << displaySafe(advice.sentence) << "\n("
                      << displaySafe(error.detail()) << ")\n";
        }
        return helperUnavailable;
    } catch (const DecodingError& error) {
        const std::string detail =
            std::string("the helper's reply could not be read: ") + error.what();
        if (context.json) {
            printJson(errorDocument(detail, "BAD_REPLY"));
        } else {
            std::cerr << t("error.service") << " (" << displaySafe(detail) << ")\n";
        }
        return failure;
    } catch (const Failed& failed) {
        if (context.json) {
            Json document = errorDocument(failed.what(), failed.code());
            document.update(failed.extra());
            printJson(document);
        } else {
            std::cerr << program << ": " << failed.terminal() << '\n';
        }
        return failed.exit();
    }
}

}  // namespace

// Bases are initialised before members, so the error text is copied out before reply is moved into
// reply_.
CommandFailed::CommandFailed(Reply reply)
    : std::runtime_error(reply.error.value_or("command failed")), reply_(std::move(reply)) {}

// Callers only get replies marked ok; a failed one leaves as CommandFailed, which carries the
// whole reply for runCommand to report.
Reply Context::send(const Command& command) const {
    Reply reply = client.send(command);
    if (!reply.ok) {
        throw CommandFailed(std::move(reply));
    }
    return reply;
}

Snapshot Context::status() const {
    return send(Command{.operation = std::string{operations::status}}).snapshot;
}

int run(const std::vector<std::string>& words, const Environment& environment) {
    const bool json = asksForJson(words);
    try {
        Parsed parsed = parse(words, environment);
        // parse kept the topic of "help connect" as a positional; it is looked up here. Words
        // after the topic are ignored, and plain "help" falls through to the general usage.
        if (parsed.helpCommand) {
            if (parsed.command == nullptr && !parsed.args.positionals.empty()) {
                parsed.command = findSubcommand(parsed.args.positionals.front());
                if (parsed.command == nullptr) {
                    throw UsageError("unknown command '" + parsed.args.positionals.front() + "'");
                }
            }
            parsed.help = true;
        }
        // Comes before the checks on command and arguments, so help works without either. It also
        // wins when --version is given too.
        if (parsed.help) {
            if (parsed.command != nullptr) {
                printCommandHelp(*parsed.command, std::cout);
            } else {
                printUsage(std::cout);
            }
            return success;
        }
        if (parsed.version) {
            std::cout << program << ' ' << Product::version << '\n';
            return success;
        }
        if (parsed.command == nullptr) {
            if (json) {
                return usageFailure(UsageError("no command given"), true);
            }
            printUsage(std::cerr);
            return badUsage;
        }
        checkArgumentCount(*parsed.command, parsed.args);
        // The locale files are looked up under the chosen root, so --root moves them as well.
        // awaitsOwner is asked before the command runs, and runCommand later relies on that
        // answer.
        Context context{
            HelperClient({.socketPath = parsed.socket}),
            Texts(languageFromEnvironment(environment),
                  std::filesystem::path(parsed.root) / "share" / "locales"),
            parsed.json,
            awaitsOwner(parsed.root),
        };
        const Installation installation{parsed.root, ownerFilePath, runningProgram()};
        return runCommand(*parsed.command, context, parsed.args, installation);
    } catch (const UsageError& error) {
        return usageFailure(error, json);
    }
}

}  // namespace quorvane::cli
