// The only file that sees GTK and WebKit: the window `main`, the page served
// from the "vorlane" scheme under its content-security policy, the script
// bridge (invoke → promise, listen), events delivered on the window's thread
// and the native consent dialog. Everything else is the desktop library.
#include "shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "app.hpp"
#include "app_context.hpp"
#include "identity.hpp"
#include "page.hpp"
#include "router.hpp"
#include "runtime.hpp"
#include "startup.hpp"
#include "support/json.hpp"
#include "support/process.hpp"

namespace vorlane::desktop::shell {

namespace {

using json::OrderedJson;

// Injected before the page's script: the one global interface of the page,
// `window.__VORLANE__` with `invoke(name, args) → Promise` and
// `listen(event, handler) → Promise<unlisten>`. Handlers receive
// {event, payload}. The shell delivers events through
// `window.__VORLANE_DELIVER__`.
constexpr const char* kBridgeScript = R"js((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlane;
  if (!channel) return;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    new Promise((resolve) => resolve(JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args })))
      .then((message) => channel.postMessage(message))
      .then((text) => {
        const answer = JSON.parse(text);
        if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
        return answer.ok;
      });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return Promise.resolve(() => listeners.get(name).delete(handler));
  };
  const deliver = (event, payload) => {
    for (const handler of [...(listeners.get(event) || [])]) {
      try { handler({ event, payload }); } catch (error) { console.error(error); }
    }
  };
  Object.defineProperty(window, "__VORLANE__", { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, "__VORLANE_DELIVER__", { value: deliver });
})();)js";

struct Shell {
    AppContext context;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
};

Shell* the_shell = nullptr;

// Runs `work` on the window's thread: at once when called there, else at the
// next turn of its loop.
void on_window_thread(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class WindowEventSink final : public EventSink {
public:
    void emit(std::string_view event, const OrderedJson& payload) noexcept override {
        try {
            std::string script = "window.__VORLANE_DELIVER__ && window.__VORLANE_DELIVER__(" +
                                 json::quote(event) + "," + json::dump_compact(payload) + ");";
            on_window_thread([script = std::move(script)] {
                if (the_shell == nullptr || the_shell->view == nullptr) return;
                webkit_web_view_evaluate_javascript(the_shell->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr);
            });
        } catch (...) {
        }
    }
};

class NativeConsentDialog final : public ConsentDialog {
public:
    bool ask(const ConsentQuestion& q) override {
        if (!g_main_context_is_owner(g_main_context_default())) {
            std::promise<bool> answer;
            auto future = answer.get_future();
            on_window_thread([&] { answer.set_value(show(q)); });
            return future.get();
        }
        return show(q);
    }

private:
    // Modal and transient for `main`: the question opens over the window it
    // is about, which stays untouchable until it is answered.
    static bool show(const ConsentQuestion& q) {
        GtkWindow* parent =
            the_shell != nullptr && the_shell->window != nullptr ? GTK_WINDOW(the_shell->window) : nullptr;
        GtkWidget* dialog =
            gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_WARNING,
                                   GTK_BUTTONS_NONE, "%s", q.message.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
        gtk_window_set_title(GTK_WINDOW(dialog), q.title.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), q.decline_label.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), q.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        return response == GTK_RESPONSE_ACCEPT;
    }
};

WindowEventSink event_sink;
NativeConsentDialog consent_dialog;
WorkerPool& worker_pool() {
    static WorkerPool pool(32);
    return pool;
}
Router& router() {
    static Router r(AppHandle{event_sink, consent_dialog}, worker_pool());
    return r;
}

// ---- the page's origin ------------------------------------------------------

void serve_page(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto page = serve(path ? path : "", the_shell->context.content_security_policy);
    if (!page) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const gsize size = page->html.size();
    GInputStream* body = g_memory_input_stream_new_from_data(g_memdup2(page->html.data(), size), size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", page->policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

bool is_page_origin(const char* uri) {
    return uri != nullptr && g_str_has_prefix(uri, (std::string(kPageScheme) + "://").c_str());
}

// Only the page's own origin is shown: links, drops and new windows that
// would lead elsewhere are refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(webkit_uri_request_get_uri(target)))
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

// ---- the command bridge -----------------------------------------------------

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

void answer(std::shared_ptr<PendingReply> pending, const OrderedJson& envelope) {
    on_window_thread([pending, text = json::dump_compact(envelope)] {
        JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, value);
        g_object_unref(value);
    });
}

std::shared_ptr<PendingReply> hold(WebKitScriptMessageReply* reply, JSCValue* message) {
    auto* js = jsc_value_get_context(message);
    return std::shared_ptr<PendingReply>(
        new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))}, [](PendingReply* p) {
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->js);
            delete p;
        });
}

OrderedJson error_envelope(const std::string& text) {
    OrderedJson e = OrderedJson::object();
    e["error"] = text;
    return e;
}

gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    auto pending = hold(reply, message);
    if (the_shell == nullptr || !is_page_origin(webkit_web_view_get_uri(the_shell->view))) {
        answer(pending, error_envelope("origine refusée"));
        return TRUE;
    }
    json::Json call;
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        // A call over its bounds is refused before it is read as JSON.
        const std::string_view call_text(text);
        if (auto refusal = refuse_call_text(call_text)) {
            g_free(text);
            answer(pending, error_envelope(*refusal));
            return TRUE;
        }
        auto parsed = json::parse_strict(call_text);
        g_free(text);
        if (parsed) call = std::move(*parsed);
    }
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        answer(pending, error_envelope("appel de commande illisible"));
        return TRUE;
    }
    const std::string name = call["cmd"].get<std::string>();
    json::Json args = call.contains("args") ? std::move(call["args"]) : json::Json::object();
    const bool known = router().dispatch(name, std::move(args), [pending](Reply r) {
        OrderedJson envelope = OrderedJson::object();
        if (r)
            envelope["ok"] = std::move(*r);
        else
            envelope["error"] = r.error();
        answer(pending, envelope);
    });
    if (!known) answer(pending, error_envelope(command_not_found(name)));
    return TRUE;
}

// ---- automation ---------------------------------------------------------------

// A WebDriver session (WebKitWebDriver) drives the window `main` itself.
WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) {
    return the_shell != nullptr ? the_shell->view : nullptr;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

// ---- the window ---------------------------------------------------------------

gboolean close_requested(GtkWidget* window, GdkEvent*, gpointer) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vorlane-label"));
    if (label != nullptr && std::string_view(label) == "main") gtk_main_quit();
    return FALSE;  // the close is never vetoed
}

[[noreturn]] void start_failure(const std::string& description) {
    std::fprintf(stderr, "erreur au lancement de Vorlane: %s\n", description.c_str());
    std::fflush(stderr);
    std::_Exit(kStartFailureStatus);
}

GtkWidget* build_window(Shell& shell) {
    const WindowSettings& w = shell.context.main_window;
    // Automation is offered only to a WebDriver that started this process.
    const bool automation = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;

    WebKitWebContext* web = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web, kPageScheme, serve_page, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), kPageScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, "script-message-with-reply-received::vorlane", G_CALLBACK(on_command), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vorlane", nullptr);

    shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                              content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // The page is drawn without compositing: it has no animation, video or
    // 3D, and where no GPU draws the window (a virtual display, a remote
    // session) compositing one frame costs some 45 ms of a core, so that the
    // working line's one-second beat alone kept 5 to 10 % of a core busy
    // while a run was pending; drawn directly, under 1.5 %.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_set_data_full(G_OBJECT(window), "vorlane-label", g_strdup(w.label.c_str()), g_free);
    gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    GdkGeometry limits{};
    limits.min_width = w.min_width;
    limits.min_height = w.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), w.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), w.decorations);
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), w.focused);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(shell.context.window_icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               shell.context.window_icon_size, shell.context.window_icon_size,
                                               shell.context.window_icon_size * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(shell.view));
    g_signal_connect(window, "delete-event", G_CALLBACK(close_requested), nullptr);
    webkit_web_view_load_uri(shell.view, w.url.c_str());
    if (w.visible) gtk_widget_show_all(window);
    return window;
}

// The start-up hook: the title of `main`, then the workspace.
void start_up(Shell& shell) {
    if (shell.window != nullptr) gtk_window_set_title(GTK_WINDOW(shell.window), window_title().c_str());
    prepare_workspace(stderr);
}

}  // namespace

void run() {
    // Before any thread starts: a SIGTERM, a hang-up or a Ctrl-C ends what
    // the engines started, then the program.
    process::end_children_on_stop_signals();
    process::ignore_file_size_signal();
    static Shell shell{build_context_on_start_thread()};
    GError* error = nullptr;
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        const std::string description = error != nullptr ? error->message : "GTK ne démarre pas";
        if (error != nullptr) g_error_free(error);
        start_failure(description);
    }
    g_set_prgname(shell.context.package_name.c_str());
    the_shell = &shell;
    shell.window = build_window(shell);
    start_up(shell);
    gtk_main();
    // The window is gone (its removal sent to the display at once): what its
    // engines started ends with it, and the runs stay as a kill would leave
    // them, to be taken up at the next start.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
    process::end_all_children();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace vorlane::desktop::shell
