/*
 * Turns the helper's nodes into named, sorted and searchable lists, and keeps the pinned and
 * recent choices. setNodes fills both the full list and the display list; searching and the tray
 * menu read the display list, while a name by id comes from the full one, so a node without an
 * address can still be named. Names are made at each call, so they follow the language without a
 * rebuild. Pins and recents are stored as ids and looked up on use: one whose node is gone stays
 * stored and shows again when the node returns.
 */
#include "app/location_list.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QCollator>
#include <QLocale>
#include <algorithm>
#include <string>

#include "core/messages/text.hpp"

namespace quorvane::app {

namespace {

constexpr int recentLimit = 5;

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// An empty result means "no name to show": for no code, a language tag ICU cannot parse, or a
// region it does not know. Callers that need a text fall back on the node's own country.
std::string regionName(const std::string& countryCode, const QString& language) {
    if (countryCode.empty())
        return {};
    UErrorCode status = U_ZERO_ERROR;
    const auto display = icu::Locale::forLanguageTag(language.toStdString(), status);
    if (U_FAILURE(status))
        return {};
    // A locale with an empty language and only a country stands for the region alone, which ICU
    // can then name in the display language.
    const icu::Locale region("", countryCode.c_str());
    icu::UnicodeString name;
    region.getDisplayCountry(display, name);
    std::string text;
    name.toUTF8String(text);
    // ICU hands back the code itself for a region it has no name for.
    if (text == countryCode)
        return {};
    return text;
}

// `pattern` with "{0}", "{1}"... replaced in one pass, so that a value that
// itself reads "{1}" stays as it is.
QString fillIn(const QString& pattern, std::initializer_list<QString> values) {
    // The fallback pattern contains "{0}" itself, so the call below goes one level deep at most.
    const std::vector<QString> filled(values);
    QString out;
    // A table without the pattern hands back the key itself.
    if (!pattern.contains(QLatin1String("{0}")))
        return fillIn(QStringLiteral("{0}, {1}"), values);
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        // For "{0}, {1}" with Oslo and Norway, the match at 0 appends "Oslo" and skips to the
        // comma, giving "Oslo, Norway". One digit is read, so indexes run from 0 to 9; one without
        // a value, such as "{7}" here, is copied as it stands.
        if (pattern[i] == QLatin1Char('{') && i + 2 < pattern.size() &&
            pattern[i + 2] == QLatin1Char('}') && pattern[i + 1].isDigit()) {
            const auto index = static_cast<std::size_t>(pattern[i + 1].digitValue());
            if (index < filled.size()) {
                out += filled[index];
                i += 2;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

std::vector<Node> inDisplayOrder(const std::vector<Node>& nodes) {
    std::vector<std::pair<std::string, Node>> keyed;
    for (const auto& node : nodes) {
        if (!node.address)
            continue;
        // The leading letter outweighs the rest of the key, so test nodes come after all others
        // whatever their country: "aNorwayOslo" sorts before "zAustriaVienna".
        keyed.emplace_back((node.testing ? "z" : "a") + node.country + node.name, node);
    }
    // Equal keys keep the helper's order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return scalarLess(a.first, b.first); });
    std::vector<Node> listed;
    listed.reserve(keyed.size());
    for (auto& entry : keyed)
        listed.push_back(std::move(entry.second));
    return listed;
}

}  // namespace

// Settings and language are held by reference and must outlive this object. The stored lists are
// read through settings_, which is declared before them and so is already set.
LocationList::LocationList(SettingsStorage& settings, const InterfaceLanguage& language,
                           std::filesystem::path flagsFolder, QObject* parent)
    : QObject(parent),
      settings_(settings),
      language_(language),
      flagsFolder_(std::move(flagsFolder)),
      pinned_(settings_.value(QStringLiteral("pinnedLocations")).toStringList()),
      recent_(settings_.value(QStringLiteral("recentLocations")).toStringList()) {}

void LocationList::setNodes(const std::vector<Node>& nodes) {
    // Sorting is kept out of the once-a-second poll, which nearly always
    // brings the same nodes.
    if (nodes == nodes_)
        return;
    nodes_ = nodes;
    // This destroys the nodes that listedNode() points to, so a pointer from it must not be kept
    // across setNodes.
    listed_ = inDisplayOrder(nodes_);
}

const Node* LocationList::listedNode(const QString& id) const {
    const auto found = std::find_if(listed_.begin(), listed_.end(),
                                    [&](const Node& node) { return qs(node.id) == id; });
    return found == listed_.end() ? nullptr : &*found;
}

QString LocationList::name(const Node& node) const {
    const auto& t = language_.phrases();
    auto region = regionName(node.countryCode, language_.code());
    if (region.empty())
        region = node.country;
    auto name = node.testing
                    ? qs(t("location.internal"))
                    : fillIn(qs(t("location.place")), {city(node), qs(displaySafe(region))});
    if (!node.available)
        name += QStringLiteral(" \u00b7 ") + qs(t("location.unavailable"));
    // A city the service names in Latin letters would otherwise set the
    // direction of the whole line: "Frankfurt، ألمانيا" laid out left to
    // right in an Arabic window. The mark makes it a right-to-left line.
    if (language_.rightToLeft())
        name.prepend(QChar(0x200F));
    return name;
}

QString LocationList::name(const QString& id) const {
    for (const auto& node : nodes_) {
        if (qs(node.id) == id)
            return name(node);
    }
    return {};
}

// Compatibility decomposition splits "é" into "e" and a combining accent, which the loop drops, so
// "Élan" folds to "elan". Both sides of a comparison must go through here.
QString LocationList::folded(const QString& text) {
    QString out;
    for (const QChar c : text.normalized(QString::NormalizationForm_KD)) {
        if (c.category() != QChar::Mark_NonSpacing)
            out += c;
    }
    return out.toCaseFolded();
}

QVariantList LocationList::search(const QString& query) const {
    const auto& t = language_.phrases();
    const QString wanted = folded(query.trimmed());
    // Starts the text or one of its words.
    const auto starts = [&wanted](const QString& text) {
        const QString f = folded(text);
        // Looks at every occurrence, not just the first: "york" is found in "New York" after a
        // space and counts, while "ork" follows a letter and does not.
        for (qsizetype at = f.indexOf(wanted); at >= 0; at = f.indexOf(wanted, at + 1)) {
            if (at == 0 || !f[at - 1].isLetterOrNumber())
                return true;
        }
        return false;
    };
    struct Row {
        QString country;
        QVariantMap location;
    };
    std::vector<Row> pinnedRows;
    std::vector<Row> rows;
    for (const auto& node : listed_) {
        const auto local = regionName(node.countryCode, language_.code());
        const QString country = qs(displaySafe(local.empty() ? node.country : local));
        // There is no fallback here: an empty English name simply matches no typed text.
        const QString english = qs(displaySafe(regionName(node.countryCode, QStringLiteral("en"))));
        const QString cityName = node.testing ? qs(t("location.internal")) : city(node);
        // Names match from the start of a word, but the country code only as a whole: "no" finds
        // the code NO, "n" does not find it by code.
        if (!wanted.isEmpty() && !starts(cityName) && !starts(country) && !starts(english) &&
            !starts(qs(displaySafe(node.name))) && folded(qs(node.countryCode)) != wanted) {
            continue;
        }
        const QString id = qs(node.id);
        const bool isPinned = pinned_.contains(id);
        Row row{country, QVariantMap{{QStringLiteral("kind"), QStringLiteral("location")},
                                     {QStringLiteral("id"), id},
                                     {QStringLiteral("city"), cityName},
                                     {QStringLiteral("name"), name(node)},
                                     {QStringLiteral("code"), qs(node.countryCode).toLower()},
                                     {QStringLiteral("available"), node.available},
                                     {QStringLiteral("reason"),
                                      node.available ? QString() : qs(t("location.unavailable"))},
                                     {QStringLiteral("pinned"), isPinned}}};
        (isPinned ? pinnedRows : rows).push_back(std::move(row));
    }
    // Countries by their names in the language's own order.
    QCollator collator{QLocale(QString::fromStdString(language_.tag()))};
    // The stable sort keeps the display order among the nodes of one country. Pinned rows are not
    // sorted here and stay in display order, not in the order they were pinned.
    std::stable_sort(rows.begin(), rows.end(), [&collator](const Row& a, const Row& b) {
        return collator.compare(a.country, b.country) < 0;
    });
    QVariantList out;
    const auto group = [&out](const QString& title, const QString& code) {
        out.push_back(QVariantMap{{QStringLiteral("kind"), QStringLiteral("group")},
                                  {QStringLiteral("title"), title},
                                  {QStringLiteral("code"), code}});
    };
    if (!pinnedRows.empty()) {
        group(qs(t("location.pinned")), {});
        for (const auto& row : pinnedRows)
            out.push_back(row.location);
    }
    QString current;
    for (const auto& row : rows) {
        // Rows arrive sorted by country, so a change of name opens the next group, which takes its
        // code from its first row.
        if (out.isEmpty() || row.country != current) {
            current = row.country;
            group(row.country, row.location.value(QStringLiteral("code")).toString());
        }
        out.push_back(row.location);
    }
    return out;
}

QString LocationList::city(const Node& node) const {
    return qs(cities_(node, language_.tag()));
}

void LocationList::setPinned(const QString& id, bool pinned) {
    // A request that changes nothing stops here, so an id is not added twice and neither the
    // settings nor the listeners are touched.
    if (id.isEmpty() || pinned_.contains(id) == pinned)
        return;
    if (pinned)
        pinned_.append(id);
    else
        pinned_.removeAll(id);
    store("pinnedLocations", pinned_);
    emit pinnedChanged();
}

void LocationList::remember(const QString& id) {
    if (!recent_.isEmpty() && recent_.front() == id)
        return;
    // Removing before prepending moves a known id instead of repeating it: a, b, c with c
    // connected becomes c, a, b.
    recent_.removeAll(id);
    recent_.prepend(id);
    // A loop rather than a single removal, so a longer list read from the settings is cut to the
    // limit too.
    while (recent_.size() > recentLimit)
        recent_.removeLast();
    store("recentLocations", recent_);
    emit recentChanged();
}

std::vector<Node> LocationList::menu() const {
    std::vector<Node> nodes;
    QStringList seen;
    for (const auto* list : {&pinned_, &recent_}) {
        for (const auto& id : *list) {
            if (seen.contains(id))
                continue;
            // An id counts as seen only once its node is found. One both pinned and recent keeps
            // its pinned place, and the nodes are copied, so the result outlives a later setNodes.
            if (const Node* node = listedNode(id)) {
                seen.append(id);
                nodes.push_back(*node);
            }
        }
    }
    return nodes;
}

QUrl LocationList::flag(const QString& code) const {
    // Only a code of two letters names a file of the set.
    const auto letter = [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
    };
    // The check also keeps slashes and dots out of the file name built below.
    if (code.size() != 2 || !letter(code[0]) || !letter(code[1]))
        return {};
    const auto file = flagsFolder_ / (code.toLower().toStdString() + ".svg");
    // With an error code the test does not throw: a file that cannot be examined counts as no
    // flag.
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(file, ignored))
        return {};
    return QUrl::fromLocalFile(QString::fromStdString(file.string()));
}

void LocationList::store(const char* key, const QStringList& list) {
    settings_.setValue(QLatin1String(key), list);
}

}  // namespace quorvane::app
