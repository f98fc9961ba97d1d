// One function per subcommand, and the table that names them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <thread>

#include "cli/cli.hpp"
#include "cli/json_output.hpp"
#include "cli/locations.hpp"
#include "cli/terminal.hpp"
#include "core/messages/app_message.hpp"
#include "core/messages/text.hpp"
#include "core/presentation/diagnostics_text.hpp"
#include "core/presentation/plan.hpp"
#include "core/presentation/presentation.hpp"
#include "core/records/json.hpp"
#include "core/records/split_tunnel.hpp"
#include "core/system/spawn.hpp"

namespace quorvane::cli {

namespace {

// Where the package puts the helper, whose restoration mode runs as root.
constexpr std::string_view installedHelper = "/opt/quorvane/libexec/quorvane-helper";

using namespace std::chrono_literals;

// ---- shared output ------------------------------------------------------

using presentation::stateText;

// The pointer leads into `snapshot.nodes`, so it is good only while the caller's snapshot lives.
// It is null both when nothing is selected and when the selected id is not among the nodes sent,
// so callers must test it.
const Node* selectedNode(const Snapshot& snapshot) {
    for (const auto& node : snapshot.nodes) {
        if (snapshot.selectedNodeId && node.id == *snapshot.selectedNodeId) {
            return &node;
        }
    }
    return nullptr;
}

// The line under the state, as the app's connection page words it; an
// unactivated computer is told the command that activates it.
std::string description(const Texts& t, const Snapshot& snapshot) {
    // The title is translated but the command is literal, since it has to be typed exactly like
    // this.
    if (snapshot.state == states::unactivated) {
        return t("activation.title") + ": " + "quorvanectl activate";
    }
    return presentation::description(t, snapshot, snapshot.state);
}

// Works in two passes: the first finds the widest label, the second pads every value to the same
// column. With labels of 4 and 7 characters the width is 7, so the short one gets 7 - 4 + 1 = 4
// spaces after its colon and the long one gets 1. No rows print nothing.
void printRows(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& [label, value] : rows) {
        // Uses characterCount rather than label.size(), which counts bytes and would push
        // translated labels with multi-byte letters out of line. The padding below must use the
        // same measure, or the subtraction could wrap around.
        width = std::max(width, characterCount(label));
    }
    for (const auto& [label, value] : rows) {
        out << label << ':' << std::string(width - characterCount(label) + 1, ' ') << value << '\n';
    }
}

// The full report for people, shared by `status`, its watch mode, `activate` and `connect`. State
// and description come first, then the aligned rows, then the notices; a row whose data the
// snapshot lacks is left out rather than shown empty.
void printSnapshot(const Texts& t, const Snapshot& snapshot, std::ostream& out) {
    // "Blocked" rather than "Disconnected" while the kill switch holds
    // traffic back; the line under it says why and what comes next.
    const auto standing = presentation::protection(snapshot);
    // The heading takes its state from `standing`, while description() is handed the snapshot and
    // works from the snapshot's own state.
    out << stateText(t, standing.state) << '\n' << description(t, snapshot) << '\n';
    std::vector<std::pair<std::string, std::string>> rows;
    if (const Node* node = selectedNode(snapshot)) {
        rows.emplace_back(t("location.title"), locationName(*node, t));
    }
    rows.emplace_back(
        t("metric.session"),
        presentation::sessionTime(snapshot.connectedAt, std::chrono::system_clock::now()));
    // Bound by value, not by reference, so both strings can be moved into the rows below.
    auto [download, upload] = presentation::traffic(snapshot, t.language());
    rows.emplace_back(t("metric.download"), std::move(download));
    rows.emplace_back(t("metric.upload"), std::move(upload));
    if (snapshot.device) {
        rows.emplace_back(t("nav.device"), displaySafe(snapshot.device->name));
    }
    if (snapshot.plan) {
        const auto lines = presentation::planTexts(
            t, *snapshot.plan, std::chrono::system_clock::now(),
            [&t](SystemTime date) { return presentation::longDate(date, t.language()); });
        // Several plan sentences share one row: "A" and "B" become "A; B". If planTexts returns
        // nothing, the row is dropped altogether.
        std::string joined;
        for (const auto& line : lines) {
            joined += (joined.empty() ? "" : "; ") + line;
        }
        if (!joined.empty()) {
            rows.emplace_back(t("plan.title"), std::move(joined));
        }
    }
    printRows(out, rows);
    // Why the tunnel is down, or why the last automatic try failed: the
    // notice in the user's language, the helper's sentence beside it.
    // The sentence is left out where the notice says it word for word; a
    // block's own line above says it already.
    if (!snapshot.message.empty() &&
        !(standing.blocked &&
          AppMessage::errorKey(snapshot.message, std::nullopt) == "connection.blocked")) {
        // The comparison is made on the sentence as it will be printed, after displaySafe. When it
        // equals the notice only the notice appears; otherwise the line reads "notice (sentence)".
        const auto notice = t(AppMessage::errorKey(snapshot.message, std::nullopt));
        const auto sentence = displaySafe(snapshot.message);
        out << notice;
        if (sentence != notice)
            out << " (" << sentence << ")";
        out << '\n';
    }
    // Independent of the message above, so both can appear, this one last.
    if (snapshot.reauthRequired) {
        out << t("auth.revoked") << '\n';
    }
}

void printJson(const Json& document) {
    std::cout << terminalJson(document) << '\n';
}

// The snapshot for scripts, with what `status` words beside the helper's
// keys: "protection" {"state", "blocked", "reason"}, the state on screen
// (blocked and lockdown included) and the line saying why.
Json forScripts(const Json& sent, const Texts& t) {
    // `sent` is used twice: the document is built from it for output, and it is parsed separately
    // into a Snapshot to work out the protection. Both must start from the helper's own JSON, not
    // from the converted copy.
    Json document = snapshotForScripts(sent);
    // Only an object has room for the extra key; any other value goes back as it came.
    if (!document.is_object())
        return document;
    const auto standing = presentation::protection(Snapshot::fromJson(sent));
    // All three keys are present whatever the state. A script sees "reason" as null when there is
    // no reason key, not as a missing key or an empty text.
    document["protection"] =
        Json{{"state", standing.state},
             {"blocked", standing.blocked},
             {"reason", standing.reasonKey.empty() ? Json(nullptr) : Json(t(standing.reasonKey))}};
    return document;
}

// With --json every command that changes something prints the snapshot it
// left behind, as `status --json` does.
bool printedAsJson(const Context& context, const Snapshot& snapshot) {
    // The return value tells the caller whether the output is already done. Callers write `if
    // (!printedAsJson(...))` around their text output, which keeps JSON and prose from mixing on
    // standard output.
    if (context.json) {
        printJson(forScripts(snapshot.toJson(), context.texts));
    }
    return context.json;
}

// Returns success without looking at `reply.ok`, so it may be given only replies that came through
// Context::send, which throws when ok is false.
int printState(Context& context, const Reply& reply) {
    if (!printedAsJson(context, reply.snapshot)) {
        std::cout << stateText(context.texts, reply.snapshot.state) << '\n';
    }
    return success;
}

// For commands that need nothing but an operation name. A refusal leaves as CommandFailed from
// send, before anything is printed.
int simple(Context& context, std::string_view operation) {
    return printState(context, context.send(Command{.operation = std::string(operation)}));
}

// ---- status and locations -----------------------------------------------

int watchStatus(Context& context) {
    // Lives outside the loop so that Ctrl-C reaches wait() as an event at any point of a round,
    // including while the status request is under way.
    InterruptWatch interrupts;
    const bool terminal = isTerminal(STDOUT_FILENO);
    for (bool first = true;; first = false) {
        // On a terminal the cursor goes home and the screen is cleared, so each round replaces the
        // last. Redirected output gets no escape codes; there a blank line separates the rounds,
        // and `first` keeps it from leading the output.
        if (terminal) {
            std::cout << "\x1b[H\x1b[2J";
        } else if (!first) {
            std::cout << '\n';
        }
        // A ChannelError is shown in place of the snapshot and the loop goes on, so a watch
        // survives a helper that stops and comes back. Other exceptions, CommandFailed among them,
        // end the watch.
        try {
            const Snapshot snapshot = context.status();
            if (!printedAsJson(context, snapshot)) {
                printSnapshot(context.texts, snapshot, std::cout);
            }
        } catch (const ChannelError& error) {
            if (context.json) {
                printJson(errorDocument(error.what(), std::nullopt));
            } else {
                std::cout << context.texts("error.service") << " (" << error.what() << ")\n";
            }
        }
        // The loop would otherwise sleep on buffered text, and a reader at the other end of a pipe
        // would see it late.
        std::cout << std::flush;
        // The wait is also the refresh interval. Ctrl-C is the normal way to leave a watch, so it
        // exits 0 here and not with `interrupted`.
        if (interrupts.wait(1s) == InterruptWatch::Event::interrupt) {
            return success;
        }
    }
}

int status(Context& context, const Args& args) {
    if (args.has("--watch")) {
        return watchStatus(context);
    }
    if (context.json) {
        // As the helper sent it, keys this version does not know included.
        const Json json = parseJson(
            context.client.sendRaw(Command{.operation = std::string{operations::status}}));
        // sendRaw bypasses the check in Context::send, so ok has to be tested here. The typed
        // Reply serves only for that test; the output is made from `json`, which still holds the
        // unknown keys.
        Reply reply = Reply::fromJson(json);
        if (!reply.ok) {
            throw CommandFailed(std::move(reply));
        }
        printJson(forScripts(json["snapshot"], context.texts));
        return success;
    }
    printSnapshot(context.texts, context.status(), std::cout);
    return success;
}

// What the summary keeps of the helper's recent events: the last few of its
// own (states, commands, checks) and fewer lines of the tunnel's raw log,
// which makes up most of the ring.
constexpr std::size_t summaryEvents = 12;
// The help of `diagnose` in the table below spells out both limits as 12 and 6; change them
// together.
constexpr std::size_t summaryTunnelLines = 6;

// The events the summary shows, oldest first, and how many it left out.
std::size_t summarise(std::vector<Event>& events) {
    // The two kinds have separate counts, so a flood of tunnel lines cannot push out the helper's
    // own events. With 30 tunnel lines and 10 own events, 6 and 10 are kept and 24 is returned.
    std::size_t own = 0;
    std::size_t tunnel = 0;
    std::vector<Event> kept;
    // Runs from the newest event backwards, so the limits cut off the oldest. `kept` therefore
    // ends up newest first.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        auto& count = it->kind == "tunnel" ? tunnel : own;
        const auto limit = it->kind == "tunnel" ? summaryTunnelLines : summaryEvents;
        if (count < limit) {
            ++count;
            kept.push_back(std::move(*it));
        }
    }
    // Must be counted before the assign below. Moving elements out left `events` at its full size,
    // which is what the subtraction needs.
    const std::size_t left = events.size() - kept.size();
    // Reading `kept` backwards restores the order from oldest to newest.
    events.assign(std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend()));
    return left;
}

// The helper's checks and recent events. Exits 1 when a check failed, so a
// script can tell a healthy machine from one with a problem.
int diagnose(Context& context, const Args& args) {
    // The raw text is parsed once and used in two forms: `json` keeps what the helper sent for
    // --json, while `reply` gives the typed checks for the text output and the exit status.
    const std::string raw =
        context.client.sendRaw(Command{.operation = std::string{operations::diagnostics}});
    const Json json = parseJson(raw);
    const Reply reply = Reply::fromJson(json);
    // A reply that says ok but carries no diagnostics is treated as a failure too; the code below
    // dereferences them without a further test.
    if (!reply.ok || !reply.diagnostics) {
        throw CommandFailed(reply);
    }
    if (context.json) {
        printJson(diagnosticsForScripts(json["diagnostics"]));
        // The same problem() decides the exit status here and at the end, so --json does not
        // change what a script learns from it.
        return reply.diagnostics->problem() ? failure : success;
    }
    // The checks and their fixes whole, then the last few events (see
    // `summarise`); --full shows every event the helper kept.
    Diagnostics shown = *reply.diagnostics;
    // summarise cuts down the copy in `shown`; `reply.diagnostics` stays whole for the exit status
    // below. With --full nothing is cut, and the zero also suppresses the line about events left
    // out.
    const std::size_t earlier = args.has("--full") ? 0 : summarise(shown.events);
    std::cout << presentation::diagnosticsText(shown, reply.snapshot);
    if (earlier > 0) {
        std::cout << "  (" << earlier
                  << " other events left out; 'quorvanectl diagnose --full' shows them)\n";
    }
    return reply.diagnostics->problem() ? failure : success;
}

int locations(Context& context, const Args&) {
    const Snapshot snapshot = context.status();
    const auto nodes = listedLocations(snapshot);
    // Scripts get an array even when there are no locations, so this branch has to come before the
    // test for an empty list.
    if (context.json) {
        Json list = Json::array();
        for (const auto& node : nodes) {
            list.push_back(node.toJson());
        }
        std::cout << terminalJson(list) << '\n';
        return success;
    }
    // An empty list is an answer, not an error: it exits 0.
    if (nodes.empty()) {
        std::cout << context.texts("location.none") << '\n';
        return success;
    }
    std::size_t width = 0;
    for (const auto& node : nodes) {
        // Measured on the displaySafe form because that is what gets printed; the raw id could
        // have a different length.
        width = std::max(width, characterCount(displaySafe(node.id)));
    }
    for (const auto& node : nodes) {
        // Compares an optional with a string: with nothing selected it is false for every node,
        // and no line gets the star.
        const bool selected = snapshot.selectedNodeId == node.id;
        const std::string id = displaySafe(node.id);
        // The names start two columns after the longest id. If that has 5 characters, an id of 4
        // is followed by 5 - 4 + 2 = 3 spaces.
        std::cout << (selected ? "* " : "  ") << id
                  << std::string(width - characterCount(id) + 2, ' ')
                  << locationName(node, context.texts) << '\n';
    }
    return success;
}

// ---- activation and device ----------------------------------------------

std::string hostName() {
    // gethostname may leave a cut-off name without its terminating zero. Clearing the buffer and
    // offering one byte less than its size guarantees that one remains.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        return name;
    }
    // Reached when the call fails or the name is empty, so the caller has a non-empty name to
    // offer in either case.
    return "My computer";
}

int activate(Context& context, const Args& args) {
    // Asked for before the prompt: it supplies the suggested name, and if the helper cannot be
    // reached the command fails before the user has typed a code.
    const Snapshot before = context.status();
    // Read from a prompt or standard input because a command-line argument would show up in the
    // process list and the shell's history.
    const auto line = readLine(context.texts("activation.code") + ": ", false);
    // End of input and a line of blanks both become an empty string, and both are refused below
    // before anything is sent.
    const std::string code = line ? trimmed(*line) : std::string();
    if (code.empty()) {
        throw UsageError("no activation code was entered");
    }
    // The order of preference is --name, then the helper's suggestion, then the host name, then
    // the fixed text in hostName().
    std::string name = before.suggestedDeviceName.value_or(hostName());
    if (const auto it = args.values.find("--name"); it != args.values.end()) {
        name = it->second;
    }
    const Reply reply = context.send(Command{.operation = std::string{operations::activate},
                                             .activationCode = code,
                                             .deviceName = name});
    if (!printedAsJson(context, reply.snapshot)) {
        printSnapshot(context.texts, reply.snapshot, std::cout);
    }
    return success;
}

int rename(Context& context, const Args& args) {
    const Reply reply = context.send(
        Command{.operation = std::string{operations::rename}, .deviceName = args.positionals[0]});
    if (!printedAsJson(context, reply.snapshot)) {
        // Shows the name from the reply and not the one typed, so the user sees what was actually
        // stored. Without a device in the reply the name stays empty.
        const std::string name =
            reply.snapshot.device ? displaySafe(reply.snapshot.device->name) : "";
        std::cout << context.texts("nav.device") << ": " << name << '\n';
    }
    return success;
}

int deactivate(Context& context, const Args& args) {
    if (!args.has("--yes")) {
        // End of input counts as no, so a script without --yes and without input removes nothing.
        const auto answer = readLine(context.texts("dialog.deactivate") + " [y/N] ", true);
        const std::string word = answer ? trimmed(*answer) : std::string();
        // Only these five spellings confirm; anything else, an empty line included, declines.
        // Declining is thrown as Failed, so it exits 1 and a script can tell it from a removal.
        if (word != "y" && word != "Y" && word != "yes" && word != "YES" && word != "Yes") {
            throw Failed("DECLINED", "Not removed.");
        }
    }
    return simple(context, operations::deactivate);
}

// ---- settings -------------------------------------------------------------

struct Setting {
    // The word typed after `set`, matched exactly and with its case.
    std::string_view name;
    bool Preferences::*field;
    // What the saved setting tells the user.
    std::string_view saved = "settings.networkSaved";
};

// `set` finds both the field and the confirmation text through this table, so a new switch needs a
// row here and a larger array size. The sentence for unknown settings and the help of `set` list
// the names by hand and have to follow. Rows without a third value confirm with
// "settings.networkSaved".
constexpr std::array<Setting, 6> settings{{
    {"auto-reconnect", &Preferences::autoReconnect},
    {"ipv4-only", &Preferences::ipv4Only},
    {"start-at-login", &Preferences::startWithMac},
    {"allow-lan", &Preferences::allowLAN},
    {"block-when-disconnected", &Preferences::blockWhenDisconnected},
    {"connect-at-start", &Preferences::connectAtStart, "settings.saved"},
}};

// Both words are checked before the helper is contacted, so a typing mistake is reported even when
// the helper is not running.
int set(Context& context, const Args& args) {
    const std::string& name = args.positionals[0];
    const std::string& value = args.positionals[1];
    const auto setting = std::find_if(settings.begin(), settings.end(),
                                      [&](const Setting& s) { return s.name == name; });
    if (setting == settings.end()) {
        throw UsageError("unknown setting '" + name +
                         "'; use auto-reconnect, ipv4-only, start-at-login, allow-lan, "
                         "block-when-disconnected or connect-at-start");
    }
    if (value != "on" && value != "off") {
        throw UsageError("'" + value + "' is not on or off");
    }
    // Preferences travel whole: keep every other field as the helper has it.
    Preferences preferences = context.status().preferences;
    // Writes through the pointer to member from the table row. Having passed the check above, any
    // value other than "on" is "off", hence false.
    preferences.*(setting->field) = value == "on";
    const Reply reply = context.send(
        Command{.operation = std::string{operations::preferences}, .preferences = preferences});
    if (!printedAsJson(context, reply.snapshot)) {
        std::cout << context.texts(std::string{setting->saved}) << '\n';
    }
    return success;
}

// ---- split tunnelling -----------------------------------------------------

std::string splitModeLine(SplitMode mode) {
    // There is no default label, which lets a compiler warn when a new mode is added but not
    // handled. `off` leaves the switch for the shared return at the end.
    switch (mode) {
        case SplitMode::exclude:
            return "exclude: the apps below bypass the VPN, everything else uses it";
        case SplitMode::include:
            return "include: only the apps below use the VPN, everything else goes direct";
        case SplitMode::off:
            break;
    }
    return "off: every app uses the VPN";
}

void printSplit(const Texts& t, const Snapshot& snapshot) {
    const auto& preferences = snapshot.preferences;
    std::cout << "Split tunnelling: " << splitModeLine(preferences.splitMode) << '\n';
    if (preferences.splitApps.empty()) {
        std::cout << "Apps: none chosen\n";
    } else {
        std::cout << "Apps:\n";
        for (const auto& app : preferences.splitApps) {
            std::cout << "  " << displaySafe(app) << '\n';
        }
    }
    if (snapshot.splitUnavailable) {
        // A reason with a known key is shown in the user's language; for one without, the helper's
        // own sentence is printed.
        const auto key = splitUnavailableKey(*snapshot.splitUnavailable);
        std::cout << (key.empty() ? displaySafe(*snapshot.splitUnavailable) : t(key)) << '\n';
    }
}

// The shape promised in the help of `split`. "unavailable" is null when split tunnelling can be
// used, and otherwise the helper's sentence untranslated.
Json splitForScripts(const Snapshot& snapshot) {
    return Json{{"mode", splitModeName(snapshot.preferences.splitMode)},
                {"apps", snapshot.preferences.splitApps},
                {"unavailable",
                 snapshot.splitUnavailable ? Json(*snapshot.splitUnavailable) : Json(nullptr)}};
}

// An app as typed: its desktop-file ID, ".desktop" allowed and dropped.
std::string appId(const std::string& typed) {
    // "org.mozilla.firefox.desktop" has 27 characters; dropping the 8 of the suffix leaves
    // "org.mozilla.firefox". Both spellings thus end as one ID, which the search for duplicates in
    // `split` relies on.
    constexpr std::string_view suffix = ".desktop";
    std::string id = typed;
    if (id.ends_with(suffix)) {
        id.resize(id.size() - suffix.size());
    }
    if (!validDesktopId(id)) {
        // Quotes the text as typed, suffix included, so the user recognises it.
        throw Failed("INVALID_APP_ID", invalidDesktopIdSentence(displaySafe(typed)));
    }
    return id;
}

int showSplit(Context& context, const Snapshot& snapshot) {
    if (context.json) {
        printJson(splitForScripts(snapshot));
    } else {
        printSplit(context.texts, snapshot);
    }
    return success;
}

// `split`, `split mode MODE`, `split add ID...`, `split remove ID...`.
int split(Context& context, const Args& args) {
    // One snapshot serves the whole command: it is what a bare `split` prints, the base for the
    // changed preferences, and the source of the check for availability.
    Snapshot snapshot = context.status();
    if (args.positionals.empty()) {
        return showSplit(context, snapshot);
    }
    const std::string& action = args.positionals[0];
    // The words after the action: `split add a b` gives action "add" and rest {"a", "b"}. The
    // empty case has returned above, so begin() + 1 is within range.
    const std::vector<std::string> rest(args.positionals.begin() + 1, args.positionals.end());
    // A full copy, because the helper is sent all preferences and not just the split fields; the
    // other settings must go back unchanged.
    Preferences preferences = snapshot.preferences;
    if (action == "mode") {
        if (rest.size() != 1) {
            throw UsageError("'split mode' takes one of off, exclude or include");
        }
        const auto mode = splitModeFromName(rest[0]);
        if (!mode) {
            throw UsageError("'" + displaySafe(rest[0]) + "' is not off, exclude or include");
        }
        preferences.splitMode = *mode;
    } else if (action == "add" || action == "remove") {
        if (rest.empty()) {
            throw UsageError("'split " + action + "' needs at least one app ID");
        }
        // The edits touch only the local copy. An invalid ID throws out of the loop before the
        // send, so `split add good bad!` changes nothing if the second is refused.
        for (const auto& typed : rest) {
            const auto id = appId(typed);
            auto& apps = preferences.splitApps;
            // Searched anew for each ID, since push_back and erase invalidate iterators. It also
            // catches repeats: `split add a a` adds `a` once. Adding a listed app or removing an
            // absent one is no error.
            const auto found = std::find(apps.begin(), apps.end(), id);
            if (action == "add" && found == apps.end()) {
                apps.push_back(id);
            } else if (action == "remove" && found != apps.end()) {
                apps.erase(found);
            }
        }
    } else {
        throw UsageError("unknown 'split' action '" + displaySafe(action) +
                         "'; use mode, add or remove");
    }
    // Judges the mode that would result, not the action. Where split tunnelling is unavailable,
    // `split mode off` still works, and so does editing the app list while the mode is off.
    if (preferences.splitMode != SplitMode::off && snapshot.splitUnavailable) {
        throw Failed("SPLIT_UNAVAILABLE", *snapshot.splitUnavailable);
    }
    const Reply reply = context.send(
        Command{.operation = std::string{operations::preferences}, .preferences = preferences});
    return showSplit(context, reply.snapshot);
}

// `run --bypass|--tunnel -- COMMAND [ARGS]`: the helper moves this very
// process into a cgroup of its own, then it becomes COMMAND, whose children
// stay there too.
int runCommand(Context& context, const Args& args) {
    const bool bypass = args.has("--bypass");
    // Equal means neither flag or both, and each of these is refused.
    if (bypass == args.has("--tunnel")) {
        throw UsageError("'run' needs one of --bypass or --tunnel");
    }
    (void)context.send(
        Command{.operation = std::string{operations::run}, .route = bypass ? "bypass" : "tunnel"});
    // Getting this far means the helper accepted the route: a refusal throws from send, so COMMAND
    // is not started on a route other than the one asked for. The array borrows the strings in
    // `args`, which stay alive until execvp replaces the process; execvp does not write to them.
    std::vector<char*> argv;
    for (const auto& word : args.positionals) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    // A successful execvp discards this program's memory, and any text still buffered with it.
    std::cout << std::flush;
    ::execvp(argv[0], argv.data());
    // Reached only if execvp failed. errno is saved at once, because the calls that build the
    // message could overwrite it.
    const int error = errno;
    throw Failed(
        "RUN_FAILED",
        "could not run '" + displaySafe(args.positionals[0]) + "': " + std::strerror(error),
        error == ENOENT ? 127 : 126);
}

// ---- connecting -----------------------------------------------------------

Json idsOf(const std::vector<Node>& nodes) {
    // Ids go out unaltered, so a script can pass one straight back to `connect`.
    Json ids = Json::array();
    for (const auto& node : nodes) {
        ids.push_back(node.id);
    }
    return ids;
}

// For use inside a sentence: two nodes give "id1, id2".
std::string idList(const std::vector<Node>& nodes) {
    std::string list;
    for (const auto& node : nodes) {
        list += (list.empty() ? "" : ", ") + displaySafe(node.id);
    }
    return list;
}

// Every entry starts with its own line break and none follows the last, so the result can be
// appended directly to a sentence ending in a colon.
std::string listed(const std::vector<Node>& nodes, const Texts& t) {
    std::string list;
    for (const auto& node : nodes) {
        list += "\n  " + displaySafe(node.id) + "  " + locationName(node, t);
    }
    return list;
}

// Turns the optional LOCATION into a node id, or throws Failed with a code for scripts. It asks
// the helper for nothing, so no attempt has started when it throws.
std::string resolveTarget(const Context& context, const Snapshot& snapshot, const Args& args) {
    if (snapshot.state == states::unactivated) {
        throw Failed("NOT_ACTIVATED",
                     "this computer is not activated yet; activate it first with 'quorvanectl "
                     "activate'");
    }
    const auto nodes = listedLocations(snapshot);
    if (args.positionals.empty()) {
        if (!snapshot.selectedNodeId) {
            throw Failed("NO_LOCATION",
                         "no location is selected; name one (see 'quorvanectl locations')");
        }
        // Passed on as the helper reported it, without looking it up in the listed locations.
        return *snapshot.selectedNodeId;
    }
    const std::string& query = args.positionals[0];
    const auto match = findLocation(nodes, query, context.texts);
    // One candidate is a match, none leads to suggestions, and several are ambiguous. The command
    // does not choose among several itself.
    if (match.candidates.size() == 1) {
        return match.candidates.front().id;
    }
    // One sentence each, as --json's "error" promises; the terminal gets
    // the candidates as a table after it, scripts as "candidates".
    const std::string shown = displaySafe(query);
    if (match.candidates.empty()) {
        const auto closest = closestLocations(nodes, query, context.texts);
        if (closest.empty()) {
            // "candidates" is present though empty, so a script handling a failed search can read
            // it the same way in each case.
            throw Failed("NO_LOCATION",
                         "no location matches '" + shown + "' (see 'quorvanectl locations')",
                         failure, Json{{"candidates", Json::array()}});
        }
        // The message and the terminal text say the same thing in two layouts: ids in one
        // sentence, or a table with location names. Keep them in step when changing the wording.
        throw Failed(
            "NO_LOCATION", "no location matches '" + shown + "'; the closest: " + idList(closest),
            failure, Json{{"candidates", idsOf(closest)}},
            "no location matches '" + shown + "'; the closest:" + listed(closest, context.texts));
    }
    throw Failed("AMBIGUOUS_LOCATION",
                 "'" + shown +
                     "' matches several locations; name one by its id: " + idList(match.candidates),
                 failure, Json{{"candidates", idsOf(match.candidates)}},
                 "'" + shown + "' matches several locations; name one by its id:" +
                     listed(match.candidates, context.texts));
}

// The connect request runs on its own thread and connection; the main
// thread shows progress from status polls and turns Ctrl-C into "cancel".
class PendingConnect {
public:
    // The thread holds a reference to `client` and a pointer to this object, so the client must
    // outlive it, and the destructor waits for the thread. The command is moved into the thread
    // and needs no such care.
    PendingConnect(const HelperClient& client, Command command) {
        // Created before the thread starts, which writes to it when done.
        if (::pipe(done_) != 0) {
            throw std::runtime_error("pipe failed");
        }
        // Ctrl-C is the main thread's business.
        sigset_t block, previous;
        // A new thread inherits the signal mask of its creator. SIGINT is blocked just before the
        // thread is made and the old mask is restored right after, so only the new thread keeps it
        // blocked.
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        ::pthread_sigmask(SIG_BLOCK, &block, &previous);
        thread_ = std::thread([this, &client, command = std::move(command)] {
            // An exception leaving a thread's function would end the program, so it is stored and
            // thrown again in result() on the main thread.
            try {
                reply_ = client.send(command);
            } catch (...) {
                error_ = std::current_exception();
            }
            // Written after success and failure alike, once the outcome is stored. Without it the
            // loop in `connect` would not learn that the request has ended.
            const char byte = 1;
            [[maybe_unused]] const auto written = ::write(done_[1], &byte, 1);
        });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    // Joins when result() was not called, for instance because an exception left `connect`; this
    // can block until the request returns. The pipe may be closed only after the join, as the
    // thread still writes to it.
    ~PendingConnect() {
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(done_[0]);
        ::close(done_[1]);
    }
    // A copy would close the same descriptors twice, and the running thread points at this very
    // object. Declaring these also rules out moving.
    PendingConnect(const PendingConnect&) = delete;
    PendingConnect& operator=(const PendingConnect&) = delete;

    // For waiting only. Nobody reads the byte, so the descriptor stays readable once the request
    // has ended.
    int doneFd() const { return done_[0]; }

    // Call it once: a second join would throw. The join is also what makes reply_ and error_
    // readable here without a lock.
    Reply result() {
        thread_.join();
        if (error_) {
            std::rethrow_exception(error_);
        }
        return reply_;
    }

private:
    // The read end, then the write end, in the order pipe() fills them.
    int done_[2] = {-1, -1};
    Reply reply_;
    std::exception_ptr error_;
    std::thread thread_;
};

int connect(Context& context, const Args& args) {
    const Snapshot before = context.status();
    // Resolved before the request thread exists, so a wrong LOCATION fails without an attempt
    // being started.
    const std::string target = resolveTarget(context, before, args);
    const auto& t = context.texts;

    // Set up ahead of the request, so there is no moment in which the attempt runs and Ctrl-C
    // would simply kill the program.
    InterruptWatch interrupts;
    PendingConnect pending(
        context.client, Command{.operation = std::string{operations::connect}, .nodeId = target});
    bool cancelled = false;
    std::string shown;
    for (;;) {
        // Wakes for one of three reasons: the request ended, Ctrl-C was pressed, or a second
        // passed, in which case the status is polled below.
        const auto event = interrupts.wait(1s, pending.doneFd());
        if (event == InterruptWatch::Event::ready) {
            break;
        }
        if (event == InterruptWatch::Event::interrupt && cancelled) {
            // A second Ctrl-C stops waiting; the helper still ends the attempt.
            std::cerr << std::flush;
            // Leaves without running destructors. A normal return would enter ~PendingConnect,
            // which waits for the very reply the user no longer wants to wait for.
            std::_Exit(interrupted);
        }
        if (event == InterruptWatch::Event::interrupt) {
            cancelled = true;
            std::cerr << stateText(t, states::cancelling) << "\u2026\n";
            try {
                // Goes through client.send rather than Context::send, so a refused cancel does not
                // throw as CommandFailed. The loop keeps waiting either way, because the connect
                // reply decides the outcome.
                context.client.send(Command{.operation = std::string{operations::cancel}});
            } catch (const std::exception&) {
                // The connect reply still tells how the attempt ended.
            }
            continue;
        }
        try {
            const auto state =
                context.client.send(Command{.operation = std::string{operations::status}})
                    .snapshot.state;
            // Prints a state only when it differs from the last one shown, so a long attempt does
            // not repeat its line every second. `shown` starts empty, which lets the first state
            // through.
            if (state != shown) {
                shown = state;
                std::cerr << stateText(t, state) << "\u2026\n";
            }
        } catch (const std::exception&) {
            // Progress is best effort; the connect reply decides.
        }
    }
    const Reply reply = pending.result();
    // A cancelled attempt comes back with ok true and a code of its own, so it must be caught
    // before the tests below would take it for a connection.
    if (reply.ok && reply.code == codes::cancelled) {
        if (context.json) {
            printJson(errorDocument("The connection attempt was cancelled.", reply.code));
        } else {
            std::cerr << stateText(t, reply.snapshot.state) << '\n';
        }
        // 130 only if Ctrl-C was pressed here. An attempt cancelled from elsewhere, such as
        // `quorvanectl cancel` in another terminal, exits 1.
        return cancelled ? interrupted : failure;
    }
    // The request bypassed Context::send, so the conversion to CommandFailed has to be done here.
    if (!reply.ok) {
        throw CommandFailed(reply);
    }
    if (!printedAsJson(context, reply.snapshot)) {
        printSnapshot(t, reply.snapshot, std::cout);
    }
    return success;
}

int disconnect(Context& context, const Args&) {
    return simple(context, operations::disconnect);
}

// The way out when the network seems stuck: the helper disconnects and
// lifts every block. With the helper gone, root restores the system from
// the helper's journal through the helper's own restoration mode.
int restoreNetwork(Context& context, const Args&) {
    try {
        return simple(context, operations::restoreNetwork);
    } catch (const ChannelError& error) {
        // Only an unavailable helper leads to the direct restoration. For any other channel error
        // the helper may still be running, so the error is passed on.
        if (error.reason() != ChannelError::Reason::unavailable) {
            throw;
        }
        // The restoration mode runs as root, so other users are told the command to use and get
        // exit status 3.
        if (::geteuid() != 0) {
            std::cerr << "The VPN service is not running. Run 'sudo quorvanectl restore-network' "
                         "to restore the network from what it recorded.\n";
            return helperUnavailable;
        }
    }
    const std::string helper = std::string{installedHelper};
    // Root's own environment and descriptors stay out of the helper's
    // restoration; its one line on failure still reaches the terminal.
    const pid_t pid = spawnChild({helper, "--restore-network", "--all"},
                                 {.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}});
    if (pid < 0) {
        std::cerr << "Could not run " << helper << " to restore the network.\n";
        return failure;
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; it is then simply resumed.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The exit status is meaningful only if the child exited by itself, so WIFEXITED is tested
    // first. A child killed by a signal counts as a failed restoration.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::cerr << "The network could not be fully restored. Reinstall or contact support.\n";
        return failure;
    }
    std::cout << "The network is restored: no VPN block or VPN DNS is left in place.\n";
    return success;
}
int cancel(Context& context, const Args&) {
    return simple(context, operations::cancel);
}
int refresh(Context& context, const Args&) {
    return simple(context, operations::refresh);
}

}  // namespace

// Built on the first call and kept until the program ends, so references to entries stay valid.
// Rows are filled by position, and the two numbers are minArgs and maxArgs; the compiler would not
// notice them swapped. `rename`, `set` and `run` index their positionals without a check and
// depend on these minimums. The maximums count every word: 256 for `split` is the action and 255
// IDs.
const std::vector<Subcommand>& subcommands() {
    static const std::vector<Subcommand> table{
        {"status",
         "status [--json] [--watch]",
         "Show the connection, session time, traffic and account standing.",
         "The plan line says when the plan renews or ends, and until when a complimentary "
         "period lasts. A kill switch block reads Blocked, or Blocked while disconnected in "
         "lockdown, with "
         "why and whether the helper tries again. --json prints the snapshot as the helper sent "
         "it, times in ISO 8601, with \"protection\" (state, blocked, reason) beside it; "
         "--watch redraws it every second until Ctrl-C (with --json, one line of JSON a second).",
         {"--watch"},
         {},
         0,
         0,
         status},
        {"locations",
         "locations [--json]",
         "List the locations.",
         "* marks the selected one; unavailable and internal test locations say so.",
         {},
         {},
         0,
         0,
         locations},
        {"activate",
         "activate [--name NAME]",
         "Activate this computer with an activation code.",
         "The code is read from a prompt that does not show it, or from standard input; never "
         "from the command line. NAME defaults to the suggested name or the host name.",
         {},
         {"--name"},
         0,
         0,
         activate},
        {"connect",
         "connect [LOCATION]",
         "Connect, or switch to another location.",
         "LOCATION is a node id or the start of a location or country name; without it the "
         "selected location is used. Shows progress while it waits; Ctrl-C cancels. A "
         "LOCATION that matches none or several fails with the closest matches.",
         {},
         {},
         0,
         1,
         connect},
        {"disconnect", "disconnect", "Disconnect the tunnel.", "", {}, {}, 0, 0, disconnect},
        {"cancel", "cancel", "Cancel a connection attempt.", "", {}, {}, 0, 0, cancel},
        {"restore-network",
         "restore-network",
         "Disconnect and lift the kill switch's block, lockdown included.",
         "The way out when the network seems stuck. With the helper not running, run it as "
         "root: the network is restored from what the helper recorded.",
         {},
         {},
         0,
         0,
         restoreNetwork},
        {"refresh", "refresh", "Reload the account and the locations.", "", {}, {}, 0, 0, refresh},
        {"rename", "rename NAME", "Rename this computer in the account.", "", {}, {}, 1, 1, rename},
        {"set",
         "set SETTING on|off",
         "Change a setting.",
         "SETTING is auto-reconnect, ipv4-only, start-at-login, allow-lan (reach the local "
         "network while traffic outside the VPN is blocked), block-when-disconnected "
         "(lockdown: keep blocking while disconnected) or connect-at-start (when the computer "
         "starts, connect to the last location).",
         {},
         {},
         2,
         2,
         set},
        {"split",
         "split [mode off|exclude|include | add ID... | remove ID...] [--json]",
         "Show or change split tunnelling: which apps use the VPN.",
         "Apps are named by their desktop-file ID, the name of the app's .desktop file without "
         "\".desktop\" (org.mozilla.firefox). In exclude mode the chosen apps bypass the VPN "
         "and everything else uses it; in include mode only the chosen apps use it. The choice "
         "covers every process of the app, Flatpak apps and ones started later included, and "
         "is kept by the helper across restarts. Without arguments: the mode and the apps; "
         "every form prints them afterwards, --json as {\"mode\", \"apps\", \"unavailable\"}.",
         {},
         {},
         0,
         256,
         split},
        {"run",
         "run --bypass|--tunnel -- COMMAND [ARGS...]",
         "Run a command outside the VPN or through it.",
         "The helper gives the command a cgroup of its own that split tunnelling treats like a "
         "chosen app: --bypass sends its traffic outside the VPN (split tunnelling must be on), "
         "--tunnel through it. Its child processes stay with it. Put -- before COMMAND.",
         {"--bypass", "--tunnel"},
         {},
         1,
         4096,
         runCommand},
        {"diagnose",
         "diagnose [--json] [--full]",
         "Check what a connection needs and show the helper's recent events.",
         "Each failed check says what to do; the last 12 of the helper's own events and the "
         "last 6 lines of the tunnel's log follow, --full shows every event the helper kept. "
         "Nothing secret is shown: the events are redacted "
         "when the helper records them. --json prints the whole report as the helper sent it, "
         "times in ISO 8601. Exits "
         "1 when a check failed.",
         {"--full"},
         {},
         0,
         0,
         diagnose},
        {"deactivate",
         "deactivate [--yes]",
         "Remove this computer from the account.",
         "Asks for confirmation unless --yes is given.",
         {"--yes"},
         {},
         0,
         0,
         deactivate},
    };
    return table;
}

}  // namespace quorvane::cli
