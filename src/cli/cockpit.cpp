#include "cli/cockpit.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/jstr.hpp"
#include "support/tcp.hpp"
#include "support/text.hpp"
#include "workspace/bus.hpp"
#include "workspace/cockpit.hpp"

namespace vorlane::server {

namespace {

constexpr std::uint16_t kDefaultPort = 8770;
constexpr std::string_view kJson = "application/json";

Response json(std::string status, std::string body) {
    return Response{std::move(status), std::string(kJson), std::move(body)};
}

// What the cockpit learned of the bus's files, shared by its requests: a
// page's refresh reads only what changed since the last.
StateCache& cache() {
    static StateCache shared;
    return shared;
}

Response state_reply(Result<std::string> state) {
    if (!state) return Response{"500 Internal Server Error", "text/plain", "err: " + state.error()};
    return json("200 OK", std::move(*state));
}

}  // namespace

Response route(std::string_view method, std::string_view path, std::string_view body, const config::Workspace& ws) {
    if (method == "GET" && path == "/") return Response{"200 OK", "text/html; charset=utf-8", std::string(page())};
    if (method == "GET" && path == "/api/state") return state_reply(state_json(ws, cache()));
    // The page's own refresh: the state, and where the cards it keeps stand.
    if (method == "POST" && path == "/api/state") {
        auto asked = parse_places_asked(body);
        if (!asked) return Response{"400 Bad Request", "text/plain; charset=utf-8", asked.error()};
        return state_reply(state_json(ws, *asked, cache()));
    }
    if (method == "POST" && path == "/api/send") {
        auto written = post_form(bus::Bus{ws.root}, body);
        // The file is named relative to the workspace: the page has no use
        // for where the workspace lies on this machine.
        if (written)
            return json("200 OK", fmt::format(R"({{"ok":true,"path":{}}})",
                                              jstr(written->lexically_relative(ws.root).generic_string())));
        const std::string err = fmt::format(R"({{"ok":false,"err":{}}})", jstr(written.error().message));
        return json(written.error().refused ? "400 Bad Request" : "500 Internal Server Error", err);
    }
    return Response{"404 Not Found", "text/plain", "not found"};
}

Response handle(const Request& request, const config::Workspace& ws, std::uint16_t port) {
    if (!is_local_request(request, port))
        return Response{"403 Forbidden", "text/plain; charset=utf-8", "hôte ou origine non autorisés"};
    // The folders are made again for each request: the bus may have been
    // removed meanwhile. When they cannot be, the client is told why.
    if (auto ok = ws.ensure(); !ok)
        return Response{"500 Internal Server Error", "text/plain; charset=utf-8",
                        "espace de travail inutilisable : " + files::error_text(ok.error())};
    return route(request.method, request.path, request.body, ws);
}

Result<void> serve(std::uint16_t port) {
    const auto opened = ensured_workspace();
    if (!opened) return std::unexpected(opened.error());
    const config::Workspace& ws = *opened;
    const std::string wanted = fmt::format("127.0.0.1:{}", port);
    auto listener = tcp::listen(wanted);
    if (!listener) return fail(fmt::format("écoute impossible sur {} : {}", wanted, listener.error()));
    auto bound = tcp::local_address(*listener);
    if (!bound) return fail(bound.error());
    // With port 0 the system chose one: the address shown, and checked in Host, is the real one.
    const std::uint16_t served_port = bound->port();
    write_out(fmt::format("🎻 Vorlane cockpit → http://{}   (Ctrl-C pour stopper)\n   espace : {}\n", bound->text(),
                          shown_path(ws.named_folder())));
    ServerHooks hooks;
    hooks.handle = [ws, served_port](const Request& request) { return handle(request, ws, served_port); };
    hooks.accept_failed = [](const std::string& error) { std::fprintf(stderr, "accept : %s\n", error.c_str()); };
    auto outcome = run(*listener, Limits{}, hooks);
    if (!outcome) return outcome;
    return fail("le cockpit s'est arrêté");
}

std::uint16_t serve_port(const std::vector<std::string>& args) {
    if (args.empty()) return kDefaultPort;
    const auto n = text::parse_u64(args[0], true);
    return n && *n <= 65535 ? static_cast<std::uint16_t>(*n) : kDefaultPort;
}

}  // namespace vorlane::server

namespace vorlane {

CmdResult cmd_serve(const Args& args) { return server::serve(server::serve_port(args)); }

}  // namespace vorlane
