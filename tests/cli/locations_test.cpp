/*
 * Checks the location helpers of the command line against small hand-built inputs: the language
 * read from the environment, the order of the listing, lookup, suggestions for misspelt queries
 * and region names. The tests over nodes compare the returned ids in order, so a change of ranking
 * fails as surely as a lost node. Each test builds its own data and shares no state with the
 * others.
 */
#include "cli/locations.hpp"

#include <gtest/gtest.h>

#include "cli/texts.hpp"

namespace quorvane::cli {
namespace {

// The address makes a node listable, so a test that wants an unlisted one resets it. The empty
// countryCode leaves the country text as the only spelling to match.
Node node(std::string id, std::string name, std::string country, bool testing = false) {
    return Node{.id = std::move(id),
                .name = std::move(name),
                .country = std::move(country),
                .countryCode = "",
                .testing = testing,
                .address = "192.0.2.1"};
}

// LANGUAGE beats LC_ALL, which beats LANG, and an empty LANGUAGE counts as unset. A related
// variant is accepted (pt_PT gives pt-BR), while an unsupported language gives en.
TEST(LanguageTest, ComesFromTheUsualLocaleVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string language;
    } const cases[] = {
        {{}, "en"},
        {{{"LANG", "de_DE.UTF-8"}}, "de"},
        {{{"LANG", "C.UTF-8"}}, "en"},
        {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}}, "fr"},
        {{{"LC_ALL", "fr_FR"}, {"LANGUAGE", "ja:en"}}, "ja"},
        {{{"LANGUAGE", ""}, {"LC_MESSAGES", "pt_PT.UTF-8"}}, "pt-BR"},
        {{{"LANG", "zh_TW.UTF-8"}}, "zh-Hans"},
        {{{"LANG", "nb_NO.UTF-8"}}, "en"},
        {{{"LANG", "POSIX"}}, "en"},
        {{{"LANG", "sr_RS@latin"}}, "en"},
    };
    for (const auto& c : cases) {
        // Keeps a missing variable (nullopt) apart from one set to an empty string, as the
        // LANGUAGE case needs.
        const auto env = [&](const char* name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional{it->second};
        };
        EXPECT_EQ(languageFromEnvironment(env), c.language);
    }
}

TEST(LocationsTest, ListKeepsAddressedNodesTestNodesLast) {
    Snapshot snapshot;
    // Aland sorts before Austria, so this node would head the list if the address were ignored.
    Node hidden = node("h", "Hidden", "Aland");
    hidden.address.reset();
    snapshot.nodes = {node("z1", "Zurich", "Switzerland"),
                      node("t", "Lab", "Austria", true),
                      hidden,
                      node("b2", "Basel", "Switzerland"),
                      node("b1", "Basel", "Switzerland"),
                      node("e", "\u00C9vora", "Portugal"),
                      node("a", "Graz", "Austria")};
    std::vector<std::string> ids;
    for (const auto& n : listedLocations(snapshot)) {
        ids.push_back(n.id);
    }
    // Equal keys keep the helper's order (b2 before b1).
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "e", "b2", "b1", "z1", "t"}));
}

// The empty query must give nothing, although an empty prefix would fit every name.
TEST(LocationsTest, FindsByIdThenByPrefixIgnoringCase) {
    const Texts texts("en", std::nullopt);
    const std::vector<Node> nodes{
        node("ch-zrh", "Zurich", "Switzerland"), node("ch-bsl", "Basel", "Switzerland"),
        node("pt-evr", "\u00C9vora", "Portugal"), node("Basel", "Other", "Nowhere")};
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    } const cases[] = {
        {"ch-zrh", {"ch-zrh"}},
        {"zur", {"ch-zrh"}},
        {"SWITZ", {"ch-zrh", "ch-bsl"}},
        {"\u00E9v", {"pt-evr"}},
        {"E\u0301v", {"pt-evr"}},  // decomposed input
        {"Basel", {"Basel"}},      // an exact id wins over name prefixes
        {"x", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        // SWITZ returns Zurich before Basel: candidates keep the order of the nodes, not of their
        // names.
        for (const auto& n : findLocation(nodes, c.query, texts).candidates) {
            ids.push_back(n.id);
        }
        EXPECT_EQ(ids, c.ids) << c.query;
    }
}

// Only the best distance is kept: de-frx is one edit from de-fra but three from de-ber. Ties such
// as Germnay keep the order of the nodes.
TEST(LocationsTest, ClosestAreTheFewestEditsAwayBestFirst) {
    const Texts texts("en", std::nullopt);
    const std::vector<Node> nodes{
        node("nl-ams", "Amsterdam", "Netherlands"), node("de-fra", "Frankfurt", "Germany"),
        node("no-osl", "Oslo", "Norway"), node("de-ber", "Berlin", "Germany")};
    struct Case {
        std::string query;
        std::vector<std::string> ids;
    } const cases[] = {
        {"Frnkfurt", {"de-fra"}},           // a letter left out
        {"amstredam", {"nl-ams"}},          // two swapped
        {"Germnay", {"de-fra", "de-ber"}},  // both in the misspelt country
        {"de-frx", {"de-fra"}},             // an id one off
        {"Berln", {"de-ber"}},              // the start of a name, misspelt
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& n : closestLocations(nodes, c.query, texts)) {
            ids.push_back(n.id);
        }
        EXPECT_EQ(ids, c.ids) << c.query;
    }
    // Nothing near: the nearest three anyway, so there is something to pick.
    EXPECT_EQ(closestLocations(nodes, "Atlantis", texts).size(), 3u);
    // With no nodes, the nearest-three fallback has nothing to offer and must return an empty
    // list.
    EXPECT_TRUE(closestLocations({}, "x", texts).empty());
}

// A known code wins over the service's text, here X. An unassigned, empty or one-letter code
// returns that text unchanged.
TEST(LocationsTest, RegionNameFallsBackToTheServicesSpelling) {
    EXPECT_EQ(regionName("DE", "de", "Germany"), "Deutschland");
    EXPECT_EQ(regionName("DE", "en", "X"), "Germany");
    EXPECT_EQ(regionName("QQ", "en", "Quirkland"), "Quirkland");
    EXPECT_EQ(regionName("", "en", "Nowhere"), "Nowhere");
    EXPECT_EQ(regionName("D", "en", "Nowhere"), "Nowhere");
}

}  // namespace
}  // namespace quorvane::cli
