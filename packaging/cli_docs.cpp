// Fills in what quorvanectl's manual page and bash completion say about its
// subcommands from the CLI's own table, at build time, so that neither can
// miss a command the program has.
//   quorvane-cli-docs man|completion TEMPLATE OUTPUT
// In the manual page @QRV_COMMANDS@ becomes one .TP entry per subcommand;
// in the completion @QRV_COMMAND_NAMES@ becomes the names and
// @QRV_COMMAND_OPTIONS@ the case arms of each command's own options and
// @QRV_VALUE_OPTIONS@ those of them that take a value.

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.hpp"

namespace {

using quorvane::cli::Subcommand;
using quorvane::cli::subcommands;

// roff reads a leading '.' or '\'' as a request and '-' as a hyphen.
std::string roffText(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '-') {
            out += "\\-";
        } else if (c == '\\') {
            out += "\\e";
        } else {
            out += c;
        }
    }
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) {
        out.insert(0, "\\&");
    }
    return out;
}

// "connect [LOCATION]": the words typed as they stand in bold, the
// placeholders (upper case) in italics, the brackets in roman.
std::string roffSynopsis(std::string_view synopsis) {
    std::string out;
    std::istringstream words{std::string{synopsis}};
    std::string word;
    while (words >> word) {
        if (!out.empty()) {
            out += ' ';
        }
        std::size_t start = 0;
        std::size_t end = word.size();
        while (start < end && word[start] == '[') {
            ++start;
        }
        while (end > start && word[end - 1] == ']') {
            --end;
        }
        const std::string_view core = std::string_view{word}.substr(start, end - start);
        const bool placeholder = !core.empty() && core.front() >= 'A' && core.front() <= 'Z';
        out += word.substr(0, start);
        out += (placeholder ? "\\fI" : "\\fB") + roffText(core) + "\\fR";
        out += word.substr(end);
    }
    return out;
}

// `part` of every subcommand, joined by `separator`.
template <class Part>
std::string eachCommand(Part part, std::string_view separator) {
    std::string out;
    for (const Subcommand& s : subcommands()) {
        const std::string text = part(s);
        if (!text.empty()) {
            out += (out.empty() ? "" : std::string{separator}) + text;
        }
    }
    return out;
}

std::string words(const std::vector<std::string_view>& list) {
    std::string out;
    for (const auto word : list) {
        out += (out.empty() ? "" : " ") + std::string{word};
    }
    return out;
}

std::string manualCommands() {
    return eachCommand(
        [](const Subcommand& s) {
            return ".TP\n" + roffSynopsis(s.synopsis) + "\n" + roffText(s.summary) +
                   (s.details.empty() ? "" : "\n" + roffText(s.details));
        },
        "\n");
}

std::string commandNames() {
    return eachCommand([](const Subcommand& s) { return std::string{s.name}; }, " ");
}

// One case arm a command: its own flags and options, besides the global ones.
std::string commandOptions() {
    return eachCommand(
        [](const Subcommand& s) {
            const auto flags = words(s.flags);
            const auto options = words(s.options);
            return "    " + std::string{s.name} + ") echo \"" + flags +
                   (flags.empty() || options.empty() ? "" : " ") + options + "\" ;;";
        },
        "\n");
}

std::string valueOptions() {
    return eachCommand([](const Subcommand& s) { return words(s.options); }, " ");
}

void replace(std::string& text, std::string_view placeholder, const std::string& value) {
    const auto at = text.find(placeholder);
    if (at == std::string::npos) {
        throw std::runtime_error("the template has no " + std::string{placeholder});
    }
    text.replace(at, placeholder.size(), value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: quorvane-cli-docs man|completion TEMPLATE OUTPUT\n";
        return 2;
    }
    const std::string_view kind = argv[1];
    std::ifstream in{argv[2]};
    std::string text{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (!in) {
        std::cerr << "quorvane-cli-docs: cannot read `" << argv[2] << "'\n";
        return 1;
    }
    try {
        if (kind == "man") {
            replace(text, "@QRV_COMMANDS@", manualCommands());
        } else if (kind == "completion") {
            replace(text, "@QRV_COMMAND_NAMES@", commandNames());
            replace(text, "@QRV_COMMAND_OPTIONS@", commandOptions());
            replace(text, "@QRV_VALUE_OPTIONS@", valueOptions());
        } else {
            std::cerr << "quorvane-cli-docs: unknown kind `" << kind << "'\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "quorvane-cli-docs: " << argv[2] << ": " << error.what() << '\n';
        return 1;
    }
    std::ofstream out{argv[3], std::ios::trunc};
    out << text;
    out.close();
    if (!out) {
        std::cerr << "quorvane-cli-docs: cannot write `" << argv[3] << "'\n";
        return 1;
    }
    return 0;
}
