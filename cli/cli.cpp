#include "cli/cli.hpp"

#include <algorithm>
#include <iostream>

#include "core/messages/app_message.hpp"
#include "core/messages/text.hpp"
#include "core/records/installation.hpp"
#include "core/records/json.hpp"
#include "core/records/product.hpp"

namespace quorvane::cli {

namespace {

constexpr std::string_view program = "quorvanectl";
constexpr std::string_view defaultRoot = "/opt/quorvane";

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

const Subcommand* findSubcommand(std::string_view name) {
    const auto& table = subcommands();
    const auto it = std::find_if(table.begin(), table.end(),
                                 [&](const Subcommand& s) { return s.name == name; });
    return it == table.end() ? nullptr : &*it;
}

void printUsage(std::ostream& out) {
    out << "Usage: " << program << " [--socket PATH] [--root DIR] COMMAND [ARGS...]\n\n"
        << "Commands:\n";
    for (const auto& s : subcommands()) {
        std::string synopsis(s.synopsis);
        synopsis.resize(std::max<std::size_t>(synopsis.size(), 26), ' ');
        out << "  " << synopsis << ' ' << s.summary << '\n';
    }
    out << "\nOptions:\n"
        << "  --socket PATH   the helper's socket (default " << defaultHelperSocket
        << ", or $QUORVANE_SOCKET)\n"
        << "  --root DIR      the installation (default " << defaultRoot << ", or $QUORVANE_ROOT)\n"
        << "  --help          this text; COMMAND --help for one command\n"
        << "  --version       the version\n\n"
        << "Exit status: 0 done, 1 failed, 2 bad usage, 3 helper not running,\n"
        << "4 refused by the service, 130 interrupted.\n";
}

void printCommandHelp(const Subcommand& s, std::ostream& out) {
    out << "Usage: " << program << ' ' << s.synopsis << "\n\n" << s.summary << '\n';
    if (!s.details.empty()) {
        out << s.details << '\n';
    }
}

// Options and arguments of one subcommand; "--" ends the options.
Args parseArgs(const Subcommand& s, std::vector<std::string>::const_iterator begin,
               std::vector<std::string>::const_iterator end) {
    Args args;
    bool optionsEnded = false;
    for (auto it = begin; it != end; ++it) {
        const std::string& word = *it;
        if (optionsEnded || !word.starts_with("-") || word == "-") {
            args.positionals.push_back(word);
        } else if (word == "--") {
            optionsEnded = true;
        } else if (contains(s.flags, word)) {
            args.flags.insert(word);
        } else if (contains(s.options, word)) {
            if (++it == end) {
                throw UsageError("option '" + word + "' of '" + std::string(s.name) +
                                 "' needs a value");
            }
            args.values[word] = *it;
        } else {
            throw UsageError("unknown option '" + word + "' for '" + std::string(s.name) + "'");
        }
    }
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
        throw UsageError("unexpected argument '" + args.positionals[s.maxArgs] + "' for '" +
                         std::string(s.name) + "'");
    }
    return args;
}

bool isRefusalCode(const std::optional<std::string>& code) {
    if (!code || code->empty()) {
        return false;
    }
    return *code == "REACTIVATE" ||
           std::all_of(code->begin(), code->end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Setup {
    std::string socket;
    std::string root;
    std::vector<std::string>::const_iterator command;
};

Setup parseGlobal(const std::vector<std::string>& args, const Environment& environment) {
    Setup setup{environment("QUORVANE_SOCKET").value_or(std::string(defaultHelperSocket)),
                environment("QUORVANE_ROOT").value_or(std::string(defaultRoot)), args.begin()};
    auto& it = setup.command;
    while (it != args.end() && it->starts_with("--") && (*it == "--socket" || *it == "--root")) {
        const std::string option = *it;
        if (++it == args.end()) {
            throw UsageError("option '" + option + "' needs a value");
        }
        (option == "--socket" ? setup.socket : setup.root) = *it;
        ++it;
    }
    return setup;
}

int runCommand(const Subcommand& s, Context& context, const Args& args) {
    const auto& t = context.texts;
    try {
        return s.run(context, args);
    } catch (const CommandFailed& failed) {
        const Reply& reply = failed.reply();
        std::cerr << t(AppMessage::errorKey(reply.error, reply.code));
        if (reply.error) {
            std::cerr << " (" << displaySafe(*reply.error) << ")";
        }
        std::cerr << '\n';
        return isRefusalCode(reply.code) ? refusedByService : failure;
    } catch (const ChannelError& error) {
        if (context.awaitsOwner && error.reason() == ChannelError::Reason::unavailable) {
            std::cerr << t("error.owner") << '\n';
            return helperUnavailable;
        }
        std::cerr << t("error.service") << " (" << error.what() << " "
                  << displaySafe(error.detail()) << ")\n";
        return helperUnavailable;
    } catch (const DecodingError& error) {
        std::cerr << t("error.service")
                  << " (the helper's reply could not be read: " << displaySafe(error.what())
                  << ")\n";
        return failure;
    }
}

}  // namespace

CommandFailed::CommandFailed(Reply reply)
    : std::runtime_error(reply.error.value_or("command failed")), reply_(std::move(reply)) {}

Reply Context::send(const Command& command) const {
    Reply reply = client.send(command);
    if (!reply.ok) {
        throw CommandFailed(std::move(reply));
    }
    return reply;
}

Snapshot Context::status() const {
    return send(Command{.operation = "status"}).snapshot;
}

int run(const std::vector<std::string>& args, const Environment& environment) {
    try {
        const Setup setup = parseGlobal(args, environment);
        if (setup.command == args.end() || *setup.command == "--help" || *setup.command == "help") {
            const bool topic = setup.command != args.end() && setup.command + 1 != args.end();
            if (topic) {
                if (const auto* s = findSubcommand(*(setup.command + 1))) {
                    printCommandHelp(*s, std::cout);
                    return success;
                }
                throw UsageError("unknown command '" + *(setup.command + 1) + "'");
            }
            printUsage(setup.command == args.end() ? std::cerr : std::cout);
            return setup.command == args.end() ? badUsage : success;
        }
        if (*setup.command == "--version") {
            std::cout << program << ' ' << Product::version << '\n';
            return success;
        }
        const Subcommand* s = findSubcommand(*setup.command);
        if (s == nullptr) {
            throw UsageError("unknown command '" + *setup.command + "'");
        }
        if (std::find(setup.command + 1, args.end(), "--help") != args.end()) {
            printCommandHelp(*s, std::cout);
            return success;
        }
        const Args parsed = parseArgs(*s, setup.command + 1, args.end());
        Context context{
            HelperClient({.socketPath = setup.socket}),
            Texts(languageFromEnvironment(environment),
                  std::filesystem::path(setup.root) / "share" / "locales"),
            awaitsOwner(setup.root),
        };
        return runCommand(*s, context, parsed);
    } catch (const UsageError& error) {
        std::cerr << program << ": " << error.what() << "\nTry '" << program << " --help'.\n";
        return badUsage;
    }
}

}  // namespace quorvane::cli
