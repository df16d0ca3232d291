#pragma once
// `serve`: the local HTTP cockpit on 127.0.0.1, a page over the message bus
// with its two JSON routes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/entry.hpp"
#include "support/http_server.hpp"
#include "workspace/config.hpp"

namespace vorlane::server {

// The cockpit page.
std::string_view page();

// GET "/", GET "/api/state", POST "/api/state" (the state and the places a
// page asks about, parse_places_asked; 400 with the reason of a body that is
// not such a request), POST "/api/send"; anything else is 404 "not found".
Response route(std::string_view method, std::string_view path, std::string_view body, const config::Workspace& ws);

// The answer to one request served on `port`: 403 to a request that does not
// come from a page of this server (is_local_request), 500 with the reason
// when the workspace folders cannot be made, else the route's.
Response handle(const Request& request, const config::Workspace& ws, std::uint16_t port);

// Listens on 127.0.0.1:port (0: a port the system chooses), prints the address
// it got and the workspace, and serves; returns only with an error.
Result<void> serve(std::uint16_t port);

// The port of `serve [port]`: the first argument as an unsigned decimal with
// an optional "+", at most 65535; no argument or any other text gives 8770.
std::uint16_t serve_port(const std::vector<std::string>& args);

}  // namespace vorlane::server

namespace vorlane {

// `serve [port]`.
CmdResult cmd_serve(const Args& args);

}  // namespace vorlane
