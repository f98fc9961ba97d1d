#pragma once

// The installation's property list as the daemon's tests write it: the team
// identifier and two digests, in the XML and in the binary format.

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace quorvane::testing {

inline const std::string digest(64, 'a');

inline std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" +
           body + "</plist>\n";
}

inline std::string keys(const std::string& team, const std::string& runtime = digest,
                        const std::string& helper = digest) {
    return xmlPlist("<dict><key>QRVTeamIdentifier</key><string>" + team +
                    "</string><key>QRVRuntimeSHA256</key><string>" + runtime +
                    "</string><key>QRVHelperSHA256</key><string>" + helper + "</string></dict>");
}

// The same dictionary in the binary format. `team` may hold NUL bytes: a
// binary list stores a string with its length, so the bytes are patched in
// after writing.
inline std::string binaryPlist(const std::string& team) {
    const std::string placeholder(team.size(), 'Q');
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "QRVTeamIdentifier", plist_new_string(placeholder.c_str()));
    plist_dict_set_item(dict, "QRVRuntimeSHA256", plist_new_string(digest.c_str()));
    plist_dict_set_item(dict, "QRVHelperSHA256", plist_new_string(digest.c_str()));
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict, &bytes, &length);
    std::string result{bytes, length};
    std::free(bytes);
    plist_free(dict);
    result.replace(result.find(placeholder), team.size(), team);
    return result;
}

}  // namespace quorvane::testing
