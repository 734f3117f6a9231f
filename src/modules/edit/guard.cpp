// The lock on the door of the editor server: every request must name an allowed host (against
// DNS rebinding) and carry the token of the printed address, and its body must fit the size the
// server reads; every answer forbids caching, framing and referrers. No CORS headers are ever sent.
#include "modules/edit/edit.h"

#include <algorithm>
#include <cctype>

namespace morvane::edit {
namespace {

// The five headers added to every answer, as pairs of bytes in the form ASGI messages carry them;
// refusal turns them back into text for Starlette.
py::list security_headers() {
    py::list headers;
    for (auto [name, value] : {std::pair<const char *, const char *>{"cache-control", "no-store"},
                               {"referrer-policy", "no-referrer"},
                               {"x-content-type-options", "nosniff"},
                               {"x-frame-options", "DENY"},
                               {"content-security-policy", "frame-ancestors 'none'"}})
        headers.append(py::make_tuple(py::bytes(name), py::bytes(value)));
    return headers;
}

// Returns the value of the first header whose name is exactly `name`, or None when there is none;
// every caller passes a lowercase name.
py::object header(const py::object &scope, const char *name) {
    for (auto item : scope["headers"]) {
        if (py::bytes(item[py::int_(0)]).cast<std::string>() == name) return item[py::int_(1)];
    }
    return py::none();
}

/// What is wrong with the size of a request's body ("" when nothing): the server reads no body
/// above MAX_BODY_BYTES, and knows the size before reading because it asks for Content-Length
/// (the HTTP parser then delivers no more than that).
std::string body_size_problem(const py::object &scope, int &status) {
    // Sets `status` only when it returns a problem; an empty result leaves `status` as the caller
    // set it.
    py::object length = header(scope, "content-length");
    if (length.is_none()) {
        // Neither header means the request has no body, so it passes; a Transfer-Encoding without
        // a length gets 411.
        if (header(scope, "transfer-encoding").is_none()) return "";
        status = 411;
        return "A request body needs a Content-Length.";
    }
    std::string text = py::bytes(length);
    // An empty value, or one with a sign, a space or any other non-digit, is refused with 400.
    bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits) {
        status = 400;
        return "The Content-Length is not a number.";
    }
    // Leading zeros are dropped before the length is counted, so "00016777216" becomes "16777216".
    // At most 12 digits fit in a long long, so stoll cannot overflow. 16777216 (exactly
    // MAX_BODY_BYTES) passes, while 16777217 or any 13-digit value gets 413.
    size_t first = text.find_first_not_of('0');
    std::string significant = first == std::string::npos ? "0" : text.substr(first);
    if (significant.size() <= 12 && std::stoll(significant) <= MAX_BODY_BYTES) return "";
    status = 413;
    return "Request bodies above " + std::to_string(MAX_BODY_BYTES / (1024 * 1024)) + " MB are refused.";
}

/// Splits "name", "name:port", "[v6]" or "[v6]:port"; false when the text is none of these.
bool split_host(std::string text, std::string &name, long &port, long default_port) {
    // Lowercases the whole text, so the name is matched against the allowed hosts in lowercase.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string rest;
    // Bracketed IPv6: "[::1]:8080" gives name "::1" and rest ":8080"; a missing "]" is refused.
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        name = text.substr(1, close - 1);
        rest = text.substr(close + 1);
    } else {
        size_t colon = text.find(':');
        // Two colons outside brackets is a bare IPv6 address, which a Host header cannot carry, so
        // it is refused.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
        name = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (name.empty()) return false;
    port = default_port;
    if (rest.empty()) return true;
    // The rest must be ":" followed by 1 to 5 digits, so "host:" and "host:123456" are refused and
    // stol stays in range.
    if (rest.size() < 2 || rest[0] != ':' || rest.size() > 6) return false;
    for (size_t i = 1; i < rest.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    port = std::stol(rest.substr(1));
    return true;
}

bool is_ip_literal(const std::string &name) {
    try {
        import_from("ipaddress", "ip_address")(name);
        return true;
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

bool host_allowed(const py::object &state, const std::string &host_text) {
    std::string name;
    long port = 0;
    // A Host without a port counts as port 80.
    if (!split_host(host_text, name, port, 80)) return false;
    long bound = state.attr("port").cast<long>();
    // A bound port of 0 skips the port check; otherwise "localhost:8081" is refused by a server on
    // 8080.
    if (bound != 0 && port != bound) return false;
    for (auto allowed : state.attr("hosts"))
        if (py::str(allowed).cast<std::string>() == name) return true;
    // With any_ip_host, any IP literal passes; a bracketed IPv6 name arrives here without its
    // brackets, so ipaddress can parse it.
    return truthy(state.attr("any_ip_host")) && is_ip_literal(name);
}

bool origin_allowed(const py::object &state, const std::string &origin) {
    const std::string prefix = "http://";
    if (origin.compare(0, prefix.size(), prefix) != 0) return false;
    std::string host = origin.substr(prefix.size());
    // An origin is scheme and host only, so any "/" makes it refused.
    if (host.find('/') != std::string::npos) return false;
    return host_allowed(state, host);
}

bool token_matches(const py::object &state, const py::object &given) {
    // A request with no token at all is refused.
    if (given.is_none()) return false;
    py::bytes expected = state.attr("token").attr("encode")("ascii");
    // Both sides are bytes. The header value is bytes, and parse_qs of a bytes query gives bytes,
    // which compare_digest needs. It compares in time that does not depend on where they differ.
    return truthy(import_from("hmac", "compare_digest")(given, expected));
}

py::object query_token(const py::object &scope) {
    py::object query = scope.attr("get")("query_string", py::bytes(""));
    py::dict fields = import_from("urllib.parse", "parse_qs")(query);
    py::bytes key("token");
    // Gives None unless "token" occurs exactly once, so "?token=a&token=b" is refused.
    if (!fields.contains(key)) return py::none();
    py::list values = fields[key];
    return py::len(values) == 1 ? py::object(values[0]) : py::object(py::none());
}

// The `send` handed to the app: it appends the security headers to the response-start message and
// passes every other message through unchanged.
py::object send_with_headers() {
    return function("send_with_headers")
        .param("send")
        .param("message")
        .body([](const Args &a) -> py::object {
            const py::object &message = a["message"];
            if (py::str(message["type"]).cast<std::string>() == "http.response.start") {
                py::list headers(message.attr("get")("headers", py::list()));
                for (auto item : security_headers()) headers.append(item);
                message["headers"] = headers;
            }
            return a["send"](message);
        })
        .build();
}

py::object refusal(const py::object &scope, const py::object &receive, const py::object &send, const std::string &text,
                   int status = 403) {
    // A WebSocket is closed with code 1008 instead of getting an HTTP answer, which it cannot
    // receive.
    if (py::str(scope["type"]).cast<std::string>() == "websocket")
        return import_from("starlette.websockets", "WebSocketClose")("code"_a = 1008)(scope, receive, send);
    py::dict headers;
    for (auto item : security_headers())
        headers[py::str(py::bytes(item[py::int_(0)]).attr("decode")("ascii"))] = py::bytes(item[py::int_(1)]).attr("decode")("ascii");
    py::object response = import_from("starlette.responses", "PlainTextResponse")(text, "status_code"_a = status, "headers"_a = headers);
    return response(scope, receive, send);
}

py::object guard_call() {
    return function("guard")
        .param("app")
        .param("send_with_headers")
        .param("scope")
        .param("receive")
        .param("send")
        .body([](const Args &a) -> py::object {
            const py::object &app = a["app"], &add_headers = a["send_with_headers"], &scope = a["scope"], &receive = a["receive"], &send = a["send"];
            std::string type = py::str(scope["type"]).cast<std::string>();
            // Lifespan and any other scope types reach the app unchecked.
            if (type != "http" && type != "websocket") return app(scope, receive, send);
            // The server's state (port, hosts, any_ip_host, token) lives on the app as
            // `morvane_edit`.
            py::object state = scope["app"].attr("state").attr("morvane_edit");
            py::object host = header(scope, "host");
            // Latin-1 maps every byte to one character, so decoding never fails.
            if (host.is_none() || !host_allowed(state, py::bytes(host).attr("decode")("latin-1").cast<std::string>()))
                return refusal(scope, receive, send, "This editor answers only on the address that morvane edit printed.");
            py::object origin = header(scope, "origin");
            // A missing Origin is allowed; only an Origin that names another site is refused.
            if (!origin.is_none() && !origin_allowed(state, py::bytes(origin).attr("decode")("latin-1").cast<std::string>()))
                return refusal(scope, receive, send, "Requests from other sites are refused.");
            py::object token = header(scope, TOKEN_HEADER);
            std::string method = type == "http" ? py::str(scope["method"]).cast<std::string>() : "GET";
            // The token may come from the query only for GET, HEAD and WebSocket handshakes, which
            // count as GET; other methods must send the header.
            if (token.is_none() && (method == "GET" || method == "HEAD")) token = query_token(scope);
            if (!token_matches(state, token))
                return refusal(scope, receive, send,
                               "Open the full address that morvane edit printed: it carries the access token.");
            if (type == "http") {
                int status = 0;
                // The body size is checked only for HTTP, and only after the host, origin and
                // token checks.
                std::string problem = body_size_problem(scope, status);
                if (!problem.empty()) return refusal(scope, receive, send, problem, status);
            }
            // partial puts `send` after add_headers, filling its `send` parameter, so the app's
            // messages become the `message` argument.
            return app(scope, receive, import_from("functools", "partial")(add_headers, send));
        })
        .build();
}

}  // namespace

// Called with the app, it returns the guard with that app and a fresh header-adding sender bound,
// ready to take scope, receive and send.
py::object make_guard_factory() {
    return function("edit_guard")
        .param("app")
        .body([](const Args &a) -> py::object {
            return import_from("functools", "partial")(guard_call(), a["app"], send_with_headers());
        })
        .build();
}

}  // namespace morvane::edit
