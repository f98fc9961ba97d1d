#pragma once

// What the account service's API and the control interface share: route
// tables, reading the JSON body and its fields, and refusals. Internal to
// the sandbox service.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox/service.hpp"

namespace quorvane::sandbox {

inline HttpResponse error(int status, const std::string& message) {
    return {status, nlohmann::json{{"error", message}}};
}

// The path of a request target, without its query.
inline std::string pathOf(const std::string& target) {
    return target.substr(0, target.find('?'));
}

// The body as a JSON object (an empty body is an empty object); nullopt
// when it is anything else.
inline std::optional<nlohmann::json> parseBody(const std::string& body) {
    if (body.empty()) {
        return nlohmann::json::object();
    }
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return std::nullopt;
    }
    return parsed;
}

inline HttpResponse notAnObject() {
    return error(400, "The request body is not a JSON object.");
}

// A field of the body when it is present with that JSON type.
inline std::optional<std::string> text(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

inline std::optional<bool> flag(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_boolean()) {
        return std::nullopt;
    }
    return it->get<bool>();
}

inline std::optional<std::int64_t> integer(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer()) {
        return std::nullopt;
    }
    return it->get<std::int64_t>();
}

// Present and not null.
inline bool present(const nlohmann::json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && !it->is_null();
}

template <class Handler>
struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
};

// How a known path asked with a method it does not take is answered.
enum class WrongMethod { notAllowed, notFound };

// Runs `run(handler)` for the route of `method` on `path`. Without one the
// answer is 404 for a path no route has, and for a known path 405 or 404 as
// `wrongMethod` says.
template <class Routes, class Run>
HttpResponse dispatch(const Routes& routes, std::string_view method, std::string_view path,
                      WrongMethod wrongMethod, Run run) {
    bool known = false;
    for (const auto& route : routes) {
        if (route.path == path) {
            if (route.method == method) {
                return run(route.handler);
            }
            known = true;
        }
    }
    return known && wrongMethod == WrongMethod::notAllowed ? error(405, "Method not allowed.")
                                                           : error(404, "Not found.");
}

}  // namespace quorvane::sandbox
