/*
 * Checks how ProfileBuilder turns a grant, the settings and a given time into a client profile,
 * and which sentence a refused grant gets. The fixture loads a CA and a static key for each test,
 * wraps them in a server profile and puts that into a grant; tests then alter the grant, the
 * settings or the time and pass them to `build`, directly or through `outcome`. Gateway problems
 * are reported before problems in the blocks, and a bad certificate before a bad key. The last
 * tests call `validIPv4` and `block` on their own and pin the wording of the sentences.
 */
#include "core/profile/profile_builder.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "core/records/errors.hpp"
#include "tests/profile/certificates.hpp"

namespace quorvane {
namespace {

namespace PB = ProfileBuilder;
using testing::armour;
using testing::Authority;
using testing::makeAuthority;
using testing::makeStaticKey;

// In seconds, so it can be added to a time_t, as OpenSSL validity dates and `testTime` are.
constexpr std::time_t day = 24 * 60 * 60;
// 2030-01-01 00:00:00 UTC: inside the validity of the checked-in test CA.
constexpr std::time_t testTime = 1'893'456'000;
// Handed to `build` as the current time, so results don't change with the clock of the machine
// that runs the tests.
const SystemTime testNow = std::chrono::system_clock::from_time_t(testTime);

// Binary mode keeps line endings as they are on disk, which the byte-for-byte golden comparison
// needs. A file that can't be opened gives an empty string and no error, so callers have to notice
// that themselves.
std::string readData(const std::string& name) {
    std::ifstream in(std::string(QRV_SOURCE_DIR) + "/tests/profile/data/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Removes line feeds only; a carriage return or space at the end stays and ends the loop.
std::string trimmedLineFeed(std::string text) {
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

std::string serverProfile(const std::string& ca, const std::string& key) {
    return "client\nremote 192.0.2.1 1194\n<ca>\n" + ca + "\n</ca>\n<tls-crypt>\n" + key +
           "\n</tls-crypt>\nverb 3\n";
}

// The domain behind the host names that are accepted: one label, then `.vpn.`, then this value.
Settings settings() {
    Settings s;
    s.gatewayDomain = "quorvane.com";
    return s;
}

// `fixedHead` is written for exactly these values: the address and port end up in `remote`, the
// host name in `verify-x509-name`. `ipv6` stays unset, which makes `build` add `block-ipv6`.
// Change a value here and `fixedHead` and the golden file must follow.
Node node() {
    Node n;
    n.id = "de-fra-1";
    n.hostname = "de-fra-1.vpn.quorvane.com";
    n.port = 1194;
    n.protocol = "udp";
    n.address = "198.51.100.20";
    return n;
}

// The sentence `build` fails with, or "<built>".
std::string outcome(const VPNConnection& grant, SystemTime now = testNow,
                    const Settings& s = settings()) {
    // Only ClientError becomes text. Any other exception leaves this function and fails the test,
    // so a crash in parsing can't pass for a refusal.
    try {
        PB::build(grant, s, now);
        return "<built>";
    } catch (const ClientError& error) {
        return error.what();
    }
}

// The lines every profile has, in order; block-ipv6 and the two blocks are
// checked apart.
const std::vector<std::string> fixedHead{
    "client",
    "dev tun",
    "dev-type tun",
    "proto udp",
    "remote 198.51.100.20 1194",
    "nobind",
    "explicit-exit-notify 1",
    "remote-cert-tls server",
    "verify-x509-name de-fra-1.vpn.quorvane.com name",
    "tls-version-min 1.2",
    "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305",
    "auth-user-pass",
    "auth-nocache",
    "auth-retry nointeract",
    "reneg-sec 3600",
    "redirect-gateway def1 ipv6",
};

// getline drops the line feeds and gives no empty last line, so "a\n" and "a" both become one
// line. Tests that care about the end of the text must check it on the unsplit string.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Tests get a grant that builds at `testNow` and then spoil or vary one thing, so a changed result
// comes from that one change.
class ProfileBuilderTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. Without it, a missing data file would
    // look like many wrong refusals, because `readData` returns an empty string for it.
    void SetUp() override {
        ca_ = trimmedLineFeed(readData("gateway-ca.pem"));
        // The file may hold nothing but the marked key block and white space around it:
        // StaticKeyForm shows that `#` lines before the opening marker are refused.
        key_ = trimmedLineFeed(readData("tls-crypt.key"));
        ASSERT_FALSE(ca_.empty());
        ASSERT_FALSE(key_.empty());
    }

    // `ipv4Only` is left unset, which counts as blocking IPv6.
    VPNConnection grant(const std::string& profile) const {
        VPNConnection g;
        g.state = "ready";
        g.node = node();
        g.profile = profile;
        return g;
    }
    VPNConnection grant() const { return grant(serverProfile(ca_, key_)); }

    // Without final line feeds, as `serverProfile` and the expected line lists need them.
    std::string ca_, key_;
};

// The server profile goes in untrimmed, as a server would send it, and the whole output is
// compared, final line feed included. An intended change of the output has to be made in
// golden.ovpn as well as in `fixedHead`.
TEST_F(ProfileBuilderTest, FullProfileMatchesTheGoldenFile) {
    VPNConnection g = grant(readData("server.ovpn"));
    EXPECT_EQ(PB::build(g, settings(), testNow), readData("golden.ovpn"));
}

TEST_F(ProfileBuilderTest, LinesInOrderEndingWithOneLineFeed) {
    const std::string text = PB::build(grant(), settings(), testNow);
    // Checked on the whole text because `split` hides how it ends.
    EXPECT_TRUE(text.ends_with("</tls-crypt>\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> expected = fixedHead;
    // `block-ipv6` is expected since this grant says nothing about IPv6; it stands between the
    // fixed lines and `verb 1`.
    expected.insert(expected.end(), {"block-ipv6", "verb 1", "<ca>"});
    for (const std::string& line : split(ca_))
        expected.push_back(line);
    expected.push_back("</ca>");
    expected.push_back("<tls-crypt>");
    for (const std::string& line : split(key_))
        expected.push_back(line);
    expected.push_back("</tls-crypt>");
    EXPECT_EQ(split(text), expected);
}

TEST_F(ProfileBuilderTest, ProtocolLine) {
    VPNConnection g = grant();
    g.node->protocol = "tcp";
    // The line feeds on both sides make this match a whole line. Without the last one, a search
    // for `proto tcp` would also find `proto tcp-client`.
    EXPECT_NE(PB::build(g, settings(), testNow).find("\nproto tcp-client\n"), std::string::npos);
    g.node->protocol = "udp";
    EXPECT_NE(PB::build(g, settings(), testNow).find("\nproto udp\n"), std::string::npos);
}

// Over UDP only the client's notice tells the gateway that it left; over TCP
// the closed connection does (the runtime ignores the option there), and
// the link's small packets go out without Nagle's wait.
TEST_F(ProfileBuilderTest, EachProtocolGetsItsOwnLinkLine) {
    // One grant serves both rows, as the protocol is the only thing that differs and is set anew
    // each time.
    VPNConnection g = grant();
    for (const auto& [protocol, line, other] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"udp", "explicit-exit-notify 1", "socket-flags TCP_NODELAY"},
             {"tcp", "socket-flags TCP_NODELAY", "explicit-exit-notify 1"}}) {
        g.node->protocol = protocol;
        const std::string text = PB::build(g, settings(), testNow);
        // The link line must follow `nobind` directly, which pins its place as well as its
        // presence.
        EXPECT_NE(text.find("\nnobind\n" + line + "\n"), std::string::npos) << protocol;
        EXPECT_EQ(text.find(other), std::string::npos) << protocol;
    }
}

// All nine combinations of absent, true and false. IPv6 gets through only when `ipv4Only` is false
// and the node's `ipv6` is true; an absent value on either side is taken as a no, so a server that
// leaves a key out can't open IPv6 by accident.
TEST_F(ProfileBuilderTest, BlockIPv6UnlessBothAllowIt) {
    struct Case {
        std::optional<bool> ipv4Only, ipv6;
        bool blocked;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt, true}, {std::nullopt, true, true}, {std::nullopt, false, true},
        {true, std::nullopt, true},         {true, true, true},         {true, false, true},
        {false, std::nullopt, true},        {false, false, true},       {false, true, false},
    };
    for (const Case& c : cases) {
        VPNConnection g = grant();
        g.ipv4Only = c.ipv4Only;
        g.node->ipv6 = c.ipv6;
        const std::string text = PB::build(g, settings(), testNow);
        // Compares presence with the expected flag, so a line that is there when it shouldn't be
        // fails just like a missing one.
        EXPECT_EQ(text.find("\nblock-ipv6\n") != std::string::npos, c.blocked)
            << "ipv4Only " << (c.ipv4Only ? (*c.ipv4Only ? "true" : "false") : "absent")
            << ", ipv6 " << (c.ipv6 ? (*c.ipv6 ? "true" : "false") : "absent");
    }
}

// Each row makes one edit to a grant that builds, and "as given" proves that the unedited grant
// does. The host name must be a single lower-case label of letters, digits and hyphens before
// `.vpn.quorvane.com`, the port 1 to 65535, the protocol exactly `udp` or `tcp`, and the address a
// strict dotted quad. An absent profile counts as a gateway problem, while an empty one on its own
// counts as missing settings.
TEST_F(ProfileBuilderTest, GatewayChecks) {
    struct Case {
        std::string name;
        std::function<void(VPNConnection&)> change;
        std::string result;
    };
    const std::string ok = "<built>";
    const std::string bad(PB::invalidGateway);
    const std::vector<Case> cases{
        {"as given", [](VPNConnection&) {}, ok},
        {"no node", [](VPNConnection& g) { g.node.reset(); }, bad},
        {"hyphen and digits in the label",
         [](VPNConnection& g) { g.node->hostname = "us-1-b.vpn.quorvane.com"; }, ok},
        {"upper case", [](VPNConnection& g) { g.node->hostname = "DE-fra-1.vpn.quorvane.com"; },
         bad},
        {"upper case domain", [](VPNConnection& g) { g.node->hostname = "de.vpn.Quorvane.com"; },
         bad},
        {"extra label", [](VPNConnection& g) { g.node->hostname = "a.de.vpn.quorvane.com"; }, bad},
        {"no label", [](VPNConnection& g) { g.node->hostname = "vpn.quorvane.com"; }, bad},
        {"empty label", [](VPNConnection& g) { g.node->hostname = ".vpn.quorvane.com"; }, bad},
        {"other domain", [](VPNConnection& g) { g.node->hostname = "de.vpn.example.com"; }, bad},
        {"domain as a prefix",
         [](VPNConnection& g) { g.node->hostname = "de.vpn.quorvane.com.evil.net"; }, bad},
        {"dot not literal", [](VPNConnection& g) { g.node->hostname = "de.vpnxquorvane.com"; },
         bad},
        {"trailing dot", [](VPNConnection& g) { g.node->hostname = "de.vpn.quorvane.com."; }, bad},
        {"underscore", [](VPNConnection& g) { g.node->hostname = "de_1.vpn.quorvane.com"; }, bad},
        {"space", [](VPNConnection& g) { g.node->hostname = "de 1.vpn.quorvane.com"; }, bad},
        {"line break", [](VPNConnection& g) { g.node->hostname = "de\nup x.vpn.quorvane.com"; },
         bad},
        {"no vpn label", [](VPNConnection& g) { g.node->hostname = "de.quorvane.com"; }, bad},
        {"empty host", [](VPNConnection& g) { g.node->hostname = ""; }, bad},
        {"port 0", [](VPNConnection& g) { g.node->port = 0; }, bad},
        {"port 1", [](VPNConnection& g) { g.node->port = 1; }, ok},
        {"port 65535", [](VPNConnection& g) { g.node->port = 65'535; }, ok},
        {"port 65536", [](VPNConnection& g) { g.node->port = 65'536; }, bad},
        {"negative port", [](VPNConnection& g) { g.node->port = -1194; }, bad},
        {"tcp", [](VPNConnection& g) { g.node->protocol = "tcp"; }, ok},
        {"UDP", [](VPNConnection& g) { g.node->protocol = "UDP"; }, bad},
        {"udp with space", [](VPNConnection& g) { g.node->protocol = "udp "; }, bad},
        {"tcp-client", [](VPNConnection& g) { g.node->protocol = "tcp-client"; }, bad},
        {"empty protocol", [](VPNConnection& g) { g.node->protocol = ""; }, bad},
        {"no address", [](VPNConnection& g) { g.node->address.reset(); }, bad},
        {"leading zero", [](VPNConnection& g) { g.node->address = "198.51.100.020"; }, bad},
        {"host name as address", [](VPNConnection& g) { g.node->address = "de.vpn.quorvane.com"; },
         bad},
        {"no profile", [](VPNConnection& g) { g.profile.reset(); }, bad},
        // Checked before the blocks: a bad gateway wins over a bad profile.
        {"bad host and empty profile",
         [](VPNConnection& g) {
             // Each of these values is refused with a different sentence when it stands alone, so
             // the result shows which check ran first.
             g.node->hostname = "x";
             g.profile = "";
         },
         bad},
    };
    for (const Case& c : cases) {
        // A new grant for each row, so edits don't add up from one case to the next.
        VPNConnection g = grant();
        c.change(g);
        EXPECT_EQ(outcome(g), c.result) << c.name;
    }
}

// The same address and profile pass or fail purely by the domain in the settings: each host name
// is accepted under its own domain and refused under the other, so no domain can be built into the
// check.
TEST_F(ProfileBuilderTest, GatewayDomainIsTheSetting) {
    Settings other = settings();
    other.gatewayDomain = "gw.example.net";
    VPNConnection g = grant();
    EXPECT_EQ(outcome(g, testNow, other), PB::invalidGateway);
    g.node->hostname = "de-fra-1.vpn.gw.example.net";
    EXPECT_EQ(outcome(g, testNow, other), "<built>");
    EXPECT_EQ(outcome(g, testNow, settings()), PB::invalidGateway);
}

TEST_F(ProfileBuilderTest, ProfileSizeBoundIsCheckedFirst) {
    // Padding outside the blocks, so only the size differs.
    const std::string base = serverProfile(ca_, key_);
    // Gives exactly `size` bytes: the base, the `#` signs and one line feed. `size` must be larger
    // than the base, because the unsigned subtraction would otherwise wrap to a huge count.
    const auto padded = [&](std::size_t size) {
        return base + std::string(size - base.size() - 1, '#') + "\n";
    };
    // The bound is exclusive: 63,999 bytes build and 64,000 are refused. The ASSERT on the size
    // makes sure the padding did hit the edge.
    VPNConnection g = grant(padded(63'999));
    ASSERT_EQ(g.profile->size(), 63'999u);
    EXPECT_EQ(outcome(g), "<built>");
    g = grant(padded(64'000));
    ASSERT_EQ(g.profile->size(), 64'000u);
    EXPECT_EQ(outcome(g), PB::invalidGateway);
    // UTF-8 bytes count, not characters: 21,334 three-byte characters.
    std::string wide;
    // 21,334 times 3 is 64,002 bytes, over the bound even before the base is added, though the
    // number of characters added is far below it.
    for (int i = 0; i < 21'334; ++i)
        wide += "\xE2\x82\xAC";
    g = grant(base + wide);
    EXPECT_EQ(outcome(g), PB::invalidGateway);
}

TEST_F(ProfileBuilderTest, MissingBlocks) {
    // Both blocks are well formed here, so a row fails only for what it leaves out, reorders or
    // misspells.
    const std::string caBlock = "<ca>\n" + ca_ + "\n</ca>\n";
    const std::string keyBlock = "<tls-crypt>\n" + key_ + "\n</tls-crypt>\n";
    const std::string missing(PB::missingSettings);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", missing},
        {"client\nremote 192.0.2.1\n", missing},
        {caBlock, missing},
        {keyBlock, missing},
        {"<ca>\n" + ca_ + "\n" + keyBlock, missing},                       // ca never closed
        {"</ca>\n" + ca_ + "\n<ca>\n" + keyBlock, missing},                // closed before opened
        {caBlock + "<tls-crypt>\n" + key_ + "\n</tls_crypt>\n", missing},  // other closing tag
        {"<CA>\n" + ca_ + "\n</CA>\n" + keyBlock, missing},  // tags are case-sensitive
        {"<ca >\n" + ca_ + "\n</ca>\n" + keyBlock, missing},
        {caBlock + "<key>\n" + key_ + "\n</key>\n", missing},
        // The ca block's content is its own problem once both blocks exist.
        {"<ca></ca>\n" + keyBlock, std::string(PB::invalidCertificate)},
        {keyBlock + caBlock, "<built>"},  // any order
    };
    // Only the tags decide about missing settings: each block needs its exact opening tag and,
    // after it, its exact closing tag.
    for (const auto& [profile, result] : cases)
        EXPECT_EQ(outcome(grant(profile)), result) << profile;
}

// Builds the same profile twice, with `\r\n` and with `\n`, and expects identical output, so no
// carriage return can reach the written blocks.
TEST_F(ProfileBuilderTest, WindowsLineEndingsBecomeLineFeeds) {
    std::string profile = serverProfile(ca_, key_);
    std::string crlf;
    for (char c : profile) {
        // Puts the carriage return before the line feed, so "a\nb" becomes "a\r\nb".
        if (c == '\n')
            crlf += '\r';
        crlf += c;
    }
    EXPECT_EQ(PB::build(grant(crlf), settings(), testNow),
              PB::build(grant(profile), settings(), testNow));
}

TEST_F(ProfileBuilderTest, CertificateChecks) {
    const std::time_t now = testTime;
    // All validity windows are set around `testTime`, not the real clock. `fresh` covers it,
    // `expired` ended a day earlier and `future` starts a day later.
    const Authority fresh = makeAuthority("Fresh CA", now - day, now + 365 * day);
    const Authority expired = makeAuthority("Expired CA", now - 400 * day, now - day);
    const Authority future = makeAuthority("Future CA", now + day, now + 400 * day);
    const Authority root = makeAuthority("Root CA", now - day, now + 400 * day);
    // Its dates are fine, so only the missing self-signature can get it refused.
    const Authority intermediate =
        makeAuthority("Intermediate CA", now - day, now + 365 * day, &root);

    // The certificate is complete and one byte follows it. A parser that stops at the end of the
    // certificate would accept this unless the builder also checks that all bytes were used.
    std::vector<unsigned char> trailing = fresh.der();
    trailing.push_back(0x00);
    std::vector<unsigned char> truncated = fresh.der();
    truncated.pop_back();
    std::vector<unsigned char> badSignature = fresh.der();
    // A certificate's DER ends with the signature, so one flipped bit there leaves a structure
    // that still parses but no longer verifies. That's why this row expects the invalid-or-expired
    // sentence and not the invalid-certificate one.
    badSignature[badSignature.size() - 2] ^= 0x01;
    std::vector<unsigned char> twice = fresh.der();
    for (unsigned char byte : fresh.der())
        twice.push_back(byte);
    const std::string pem = fresh.pem();
    // 28 is the opening marker (27) with its line feed and 26 the closing marker (25) with its
    // own. The line feeds between the Base64 lines stay in, so "no markers" also shows that they
    // are accepted.
    const std::string base64 = pem.substr(28, pem.size() - 28 - 26);  // between the markers

    const std::string invalid(PB::invalidCertificate);
    const std::string untrusted(PB::invalidOrExpired);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"fresh", "<built>"},
        {"expired", untrusted},
        {"not yet valid", untrusted},
        {"issued by another CA", untrusted},
        {"self-signature broken", untrusted},
        {"trailing byte after the DER", invalid},
        {"truncated DER", invalid},
        {"two certificates", invalid},
        {"no markers", "<built>"},
        {"markers anywhere", "<built>"},
        {"not Base64", invalid},
        {"missing padding", invalid},
        {"padding inside", invalid},
        {"Base64 of text", invalid},
        {"empty", invalid},
    };
    // Maps a row's name to its certificate text. A name without a branch falls through to the
    // empty string, so a new row needs a branch here too.
    const auto content = [&](const std::string& name) -> std::string {
        if (name == "fresh")
            return pem;
        if (name == "expired")
            return expired.pem();
        if (name == "not yet valid")
            return future.pem();
        if (name == "issued by another CA")
            return intermediate.pem();
        if (name == "self-signature broken")
            return armour(badSignature);
        if (name == "trailing byte after the DER")
            return armour(trailing);
        if (name == "truncated DER")
            return armour(truncated);
        if (name == "two certificates")
            return armour(twice);
        if (name == "no markers")
            return base64;
        // The markers are swapped and on the same line as the data: their position and order don't
        // matter as long as the bytes between decode.
        if (name == "markers anywhere")
            return "-----END CERTIFICATE-----" + base64 + "-----BEGIN CERTIFICATE-----";
        if (name == "not Base64")
            return "-----BEGIN CERTIFICATE-----\n" + base64 + "*\n-----END CERTIFICATE-----";
        if (name == "missing padding")
            return armour({0x30, 0x03, 0x02, 0x01});
        // Padding may only end a Base64 text, so data after `==` has to be refused even though
        // each part could be decoded by itself.
        if (name == "padding inside")
            return "QQ==" + base64;
        if (name == "Base64 of text")
            return "aGVsbG8gd29ybGQ=";
        return "";
    };
    for (const auto& [name, result] : cases) {
        std::string ca = content(name);
        // Six characters, not a multiple of four, so the two `=` signs at the end are left out.
        if (name == "missing padding")
            ca = "MAMCAQ";
        EXPECT_EQ(outcome(grant(serverProfile(ca, key_))), result) << name;
        // A refusal leaves nothing on this thread's OpenSSL error queue for
        // the next user of OpenSSL to mistake for its own failure.
        EXPECT_EQ(ERR_peek_error(), 0u) << name;
    }
    // An error the caller had queued before stays where it was.
    ERR_raise(ERR_LIB_USER, 1);
    // The truncated certificate below makes parsing fail while this error is queued. `build` has
    // to drop the errors it caused itself without clearing the whole queue.
    const unsigned long callers = ERR_peek_error();
    EXPECT_EQ(outcome(grant(serverProfile(armour(truncated), key_))), invalid);
    // The newest entry is still the caller's, so nothing was added after it. Taking it out then
    // leaves the queue empty, so there was just this one entry.
    EXPECT_EQ(ERR_peek_last_error(), callers);
    EXPECT_EQ(ERR_get_error(), callers);
    EXPECT_EQ(ERR_peek_error(), 0u);

    // Checked before the key: a bad certificate wins over a bad key.
    EXPECT_EQ(outcome(grant(serverProfile(armour(trailing), "not a key"))), invalid);
    EXPECT_EQ(outcome(grant(serverProfile(expired.pem(), "not a key"))), untrusted);
}

TEST_F(ProfileBuilderTest, ValidityFollowsTheInjectedTime) {
    // The window opens exactly at `testTime`. The first second already counts as valid and the one
    // before doesn't; at the other end the tests stand one second either side of the last moment.
    const Authority ca = makeAuthority("Window CA", testTime, testTime + 10 * day);
    const VPNConnection g = grant(serverProfile(ca.pem(), key_));
    const auto at = [](std::time_t t) { return std::chrono::system_clock::from_time_t(t); };
    EXPECT_EQ(outcome(g, at(testTime - 1)), PB::invalidOrExpired);
    EXPECT_EQ(outcome(g, at(testTime)), "<built>");
    EXPECT_EQ(outcome(g, at(testTime + 10 * day - 1)), "<built>");
    EXPECT_EQ(outcome(g, at(testTime + 10 * day + 1)), PB::invalidOrExpired);
}

TEST_F(ProfileBuilderTest, OnlyTheCertificateItselfAnchors) {
    // An issuer shipped next to the certificate is no anchor (two
    // certificates are no certificate), and alone the issued one has none.
    const Authority root = makeAuthority("Root", testTime - day, testTime + day);
    const Authority child = makeAuthority("Child", testTime - day, testTime + day, &root);
    // Two certificates in one block are refused as a malformed certificate, before any question of
    // trust.
    EXPECT_EQ(outcome(grant(serverProfile(child.pem() + "\n" + root.pem(), key_))),
              PB::invalidCertificate);
    // The dates are valid and the form is right, but the signature is by the root's key, so the
    // certificate can't vouch for itself.
    EXPECT_EQ(outcome(grant(serverProfile(child.pem(), key_))), PB::invalidOrExpired);
}

TEST_F(ProfileBuilderTest, StaticKeyForm) {
    const std::string begin = "-----BEGIN OpenVPN Static key V1-----";
    const std::string end = "-----END OpenVPN Static key V1-----";
    // 16 lines of 32 hex digits are 512 digits, which is 2048 bits. One line or one digit per line
    // more or less must be refused.
    const std::string good = makeStaticKey();
    std::string upper = good;
    // Starts after the opening marker and stops before the closing one, as changing letters in the
    // markers would get the key refused for another reason. This relies on the key text ending
    // right at the closing marker.
    for (std::size_t i = begin.size(); i < upper.size() - end.size(); ++i) {
        if (upper[i] >= 'a' && upper[i] <= 'f')
            upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    std::string nonHex = good;
    // Index `begin.size()` is the line feed after the marker, so plus 5 is the fifth digit of the
    // first line. `g` is the first letter that isn't hex.
    nonHex[begin.size() + 5] = 'g';
    std::string spaceInLine = good;
    // Replaces a digit and keeps the line at 32 characters, so a check of the length alone
    // wouldn't catch it.
    spaceInLine[begin.size() + 5] = ' ';

    const std::string untrusted(PB::invalidOrExpired);
    const std::vector<std::pair<std::string, std::string>> cases{
        {good, "<built>"},
        {upper, "<built>"},
        {makeStaticKey(15), untrusted},
        {makeStaticKey(17), untrusted},
        {makeStaticKey(16, 31), untrusted},
        {makeStaticKey(16, 33), untrusted},
        {nonHex, untrusted},
        {spaceInLine, untrusted},
        {"#\n# 2048 bit OpenVPN static key\n#\n" + good, untrusted},
        {good + "\nextra", untrusted},
        {good.substr(0, good.size() - 1), untrusted},
        {"-----BEGIN OpenVPN Static key V2-----" + good.substr(begin.size()), untrusted},
        {"", untrusted},
        // White space around the block is trimmed before the check.
        {"\n\n  " + good + "  \n\n", "<built>"},
    };
    // Key faults share the sentence used for expired certificates, so the user isn't told which of
    // the two was wrong.
    for (const auto& [key, result] : cases)
        EXPECT_EQ(outcome(grant(serverProfile(ca_, key))), result) << key;
}

TEST_F(ProfileBuilderTest, BlocksCannotSmuggleDirectives) {
    const std::string caBlock = "<ca>\n" + ca_ + "\n</ca>\n";
    const std::string keyBlock = "<tls-crypt>\n" + key_ + "\n</tls-crypt>\n";
    // Extra directives are put between the blocks, inside them, behind nested or crossed tags, on
    // the same line as a closing tag, and after U+2028, which some readers treat as a line break.
    const std::vector<std::string> attempts{
        "<ca>\n" + ca_ + "\n</ca>\nscript-security 3\nup /bin/sh\n" + keyBlock,
        "<ca>\n" + ca_ + "\nscript-security 3\n</ca>\n" + keyBlock,
        "<ca>\n<ca>\n" + ca_ + "\n</ca>\nup /bin/sh\n</ca>\n" + keyBlock,
        "<ca>\n" + ca_ + "\n<tls-crypt>\n" + key_ + "\n</tls-crypt>\n</ca>\n" + keyBlock,
        caBlock + "<tls-crypt>\n" + key_ + "\n</ca>\nup /bin/sh\n</tls-crypt>\n",
        caBlock + "<tls-crypt>\n" + key_ + "\nup /bin/sh\n</tls-crypt>\n",
        caBlock + "<tls-crypt>\n<tls-crypt>\n" + key_ + "\n</tls-crypt>\n</tls-crypt>\n",
        "<ca>\n" + ca_ + "\n\n</ca>up /bin/sh\n" + keyBlock,
        "<ca>" + ca_ + "</ca><tls-crypt>" + key_ + "</tls-crypt>",
        "<ca>\n" + ca_ + "\xE2\x80\xA8up /bin/sh\n</ca>\n" + keyBlock,
    };
    for (const std::string& profile : attempts) {
        const VPNConnection g = grant(profile);
        std::string text;
        try {
            text = PB::build(g, settings(), testNow);
        } catch (const ClientError&) {
            // A refusal is a good result as well. The test only rules out a profile that builds
            // with anything extra in it.
            continue;
        }
        // Built: it must be exactly the fixed lines around the checked blocks.
        std::vector<std::string> expected = fixedHead;
        expected.insert(expected.end(), {"block-ipv6", "verb 1", "<ca>"});
        for (const std::string& line : split(ca_))
            expected.push_back(line);
        expected.insert(expected.end(), {"</ca>", "<tls-crypt>"});
        for (const std::string& line : split(key_))
            expected.push_back(line);
        expected.push_back("</tls-crypt>");
        // Compares all lines, so one extra directive anywhere, or a lost or moved line, fails the
        // test.
        EXPECT_EQ(split(text), expected) << profile;
    }
}

TEST(ProfileBuilderIPv4, StrictDottedQuad) {
    // Four decimal parts from 0 to 255 with no sign, space or extra dot. A leading zero is refused
    // even in `00`, since some address parsers read it as octal. The bytes `\xD9\xA1` are an
    // Arabic-Indic digit one, which must not count as a digit.
    const std::vector<std::pair<std::string, bool>> cases{
        {"10.0.0.1", true},      {"0.0.0.0", true},    {"255.255.255.255", true},
        {"198.51.100.20", true}, {"10.0.0.01", false}, {"256.1.1.1", false},
        {"1.2.3", false},        {"1.2.3.4.", false},  {"1..3.4", false},
        {" 1.2.3.4", false},     {"1.2.3.4 ", false},  {"", false},
        {"...", false},          {"1.2.3.4.5", false}, {"0001.2.3.4", false},
        {"00.1.2.3", false},     {"+1.2.3.4", false},  {"-1.2.3.4", false},
        {"1.2.3.0x1", false},    {"1.2.3.1e2", false}, {"\xD9\xA1.2.3.4", false},
        {"999.1.1.1", false},    {"1.2.3.255", true},  {"1.2.3.256", false},
        {"1,2,3,4", false},      {"::1", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(PB::validIPv4(text), valid) << "[" << text << "]";
}

TEST(ProfileBuilderBlock, FirstPairTrimmed) {
    // The content "\r\n  a\r\nb \r\n" first becomes "\n  a\nb \n" and is then trimmed at both ends
    // to "a\nb"; the line feed inside stays.
    EXPECT_EQ(PB::block("ca", "x<ca>\r\n  a\r\nb \r\n</ca>y"), "a\nb");
    EXPECT_EQ(PB::block("ca", "<ca>first</ca><ca>second</ca>"), "first");
    // The block ends at the first closing tag after the opening one, so later text can't stretch
    // it.
    EXPECT_EQ(PB::block("ca", "<ca>a</ca>b</ca>"), "a");
    // An empty block is found and returned empty; only a missing pair throws. Judging the content
    // is left to the caller.
    EXPECT_EQ(PB::block("ca", "<ca></ca>"), "");
    // A no-break space (U+00A0) and a line separator (U+2028) are trimmed like ASCII white space.
    EXPECT_EQ(PB::block("ca", "<ca>\xC2\xA0x\xE2\x80\xA8</ca>"), "x");
    EXPECT_EQ(PB::block("tls-crypt", "<tls-crypt>k</tls-crypt>"), "k");
    EXPECT_THROW(PB::block("ca", "<ca>a"), ClientError);
    EXPECT_THROW(PB::block("ca", "a</ca>"), ClientError);
    try {
        PB::block("tls-crypt", "<ca>x</ca>");
        // Reached only if `block` returns, so a call that doesn't throw can't pass unnoticed.
        FAIL() << "no block";
    } catch (const ClientError& error) {
        EXPECT_STREQ(error.what(), "VPN encryption settings are missing.");
    }
}

TEST(ProfileBuilderMessages, ExactSentences) {
    // Written out as literals because the tests above compare with the constants and would follow
    // a changed sentence without failing.
    EXPECT_EQ(PB::invalidGateway, "Invalid VPN gateway configuration.");
    EXPECT_EQ(PB::missingSettings, "VPN encryption settings are missing.");
    EXPECT_EQ(PB::invalidCertificate, "VPN certificate is invalid.");
    EXPECT_EQ(PB::invalidOrExpired, "VPN encryption settings are invalid or expired.");
}

}  // namespace
}  // namespace quorvane
