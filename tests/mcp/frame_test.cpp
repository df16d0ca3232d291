// The stdio JSON-RPC frame: classification of messages, envelopes, the
// initialize result, the line loop and its endings, with a small server of
// the test's own and with the diagnostic server's parameters.
#include "mcp/frame.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mcp/diagnostic_server.hpp"
#include "mcp/operator_control_mcp.hpp"
#include "mcp/operator_mcp.hpp"
#include "support/fixtures.hpp"
#include "support/json.hpp"

namespace vorlane::mcp {
namespace {

namespace fs = std::filesystem;

// A server with one tool, "echo", that returns its arguments; errors are not
// redacted, as for the Operator servers.
const Server& echo_server() {
    // Built once, on the first call, then shared by reference: the tests that use it see the same
    // object, and it stays const so that one test cannot change what another one sees.
    static const Server server = [] {
        Server s;
        s.name = "Echo";
        s.version = "9.9.9";
        s.description = "description";
        s.instructions = "instructions";
        s.banner = "echo banner";
        s.read_failure_prefix = "lecture echo interrompue : ";
        s.tool_definitions = [] { return Json::array({Json{{"name", "echo"}}}); };
        // Params arrives as a pointer because a request may carry none. The refusal names a path
        // on purpose: the table below expects it back word for word, which shows that this
        // server's errors pass through unredacted.
        s.call_tool = [](const config::Workspace&, const Json* params) -> RpcResult<Json> {
            // The order matters: the pointer is tested before it is followed, and contains() comes
            // before at(), which would throw on a missing key. A name that is not text simply
            // compares unequal to "echo" and takes the same refusal.
            if (!params || !params->contains("name") || params->at("name") != "echo")
                return rpc_fail(-32010, "outil /home/moi/secret inconnu");
            // A call without arguments echoes an empty object, so the tool has an object to return
            // in that case too.
            return tool_result(params->value("arguments", Json::object()));
        };
        return s;
    }();
    return server;
}

// A workspace path that is not expected to exist. The messages sent with it (ping, initialize,
// unknown methods, the echo tool) get their answers without any workspace file being set up.
const config::Workspace kNowhere{"/nonexistent/vorlane-frame-test"};

std::string answer(const Server& server, std::string_view line) {
    auto reply = answer_line(server, kNowhere, line);
    return reply ? *reply : std::string("<none>");
}

// Integers past the largest double (about 1.8e308): 309 nines, and 400 digits.
const std::string kNines309(309, '9');
// The sign comes on top of the 400 digits, so the text is 401 characters long: a negative integer
// far below the lowest double.
const std::string kDigits400 = "-" + std::string(400, '7');

// Replies are compared as text, not as parsed JSON, because only text shows that an id such as
// 2.50e1 did not come back as 25.0. Taken together the rows fix the order of the checks: the line
// must parse, be an object, and say "2.0"; then a message without a textual method is dropped;
// then the id's type is checked; then the method is looked up. So id [1] with a result gets no
// reply, while id [1] with "ping" is an invalid request.
TEST(McpFrame, ClassifiesEveryMessage) {
    // The line is a std::string rather than a C string because one row carries a NUL byte in the
    // middle; read as a C string it would end there, and the trailing "x" that makes it unparsable
    // would be lost.
    struct Case {
        std::string line;
        std::string reply;
    };
    // The id is null even where the broken line has a readable one, as in the row that lacks only
    // its closing brace: nothing is taken from a line that does not parse as a whole.
    const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    const std::vector<Case> cases = {
        {"", "<none>"},
        {" \t ", "<none>"},
        {"\xC2\xA0", "<none>"},  // a no-break space is white space too
        {"[]", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {"42", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {"{} {}", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"{", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"\xEF\xBB\xBF{}", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})") + std::string(1, '\0') + "x",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":2.0,"id":7,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
        {R"({"jsonrpc":"2.0","method":"nope"})", "<none>"},
        // A message without a method given as text is never answered: a
        // response the client sends, a numeric method, whatever its id.
        {R"({"jsonrpc":"2.0","id":3})", "<none>"},
        {R"({"jsonrpc":"2.0","id":1,"result":{}})", "<none>"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"x"}})", "<none>"},
        {R"({"jsonrpc":"2.0","id":"x","method":5})", "<none>"},
        {R"({"jsonrpc":"2.0","id":null,"method":["ping"]})", "<none>"},
        {R"({"jsonrpc":"2.0","id":[1],"result":{}})", "<none>"},
        {R"({"jsonrpc":"2.0","method":{}})", "<none>"},
        // Without "2.0" it is an invalid request, method or not.
        {R"({"id":4,"result":{}})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":4,"jsonrpc":"2.0"})"},
        // An id goes back as it was written, also one no 64-bit integer or double holds.
        {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
         R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-18446744073709551616,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-18446744073709551616,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2.50e1,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":2.50e1,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1.10,"params":{"id":2.50},"method":"ping"})",
         R"({"id":1.10,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"1.0","id":0.1e1})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":0.1e1,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        // -0 reads as the integer 0, yet goes back as -0; a plain 0 and -0.0 stay as they are.
        {R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", R"({"id":-0,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-0,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-0,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":-0})", "<none>"},
        {R"({"jsonrpc":"1.0","id":-0})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":-0,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":0,"method":"ping","params":{"id":-0}})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-0,"id":0,"method":"ping"})", R"({"id":0,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-0.0,"method":"ping"})", R"({"id":-0.0,"jsonrpc":"2.0","result":{}})"},
        // Past the largest double, or below the smallest: the id still goes back as written.
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", R"({"id":1e400,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-1E+400,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":-1E+400,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1e-400,"method":"ping"})", R"({"id":1e-400,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":)" + kNines309 + R"(,"method":"ping"})",
         R"({"id":)" + kNines309 + R"(,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":)" + kDigits400 + R"(,"method":5})", "<none>"},
        {R"({"jsonrpc":"2.0","id":)" + kDigits400 + R"(,"method":"nope"})",
         R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":)" + kDigits400 + R"(,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","id":1.8e308})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":1.8e308,"jsonrpc":"2.0"})"},
        // The largest double, and the first text that rounds past it.
        {R"({"jsonrpc":"2.0","id":1.7976931348623158e308,"method":"ping"})",
         R"({"id":1.7976931348623158e308,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1.7976931348623159e308,"method":"ping"})",
         R"({"id":1.7976931348623159e308,"jsonrpc":"2.0","result":{}})"},
        // The last of two ids holds, as for any key given twice.
        {R"({"jsonrpc":"2.0","id":1e400,"id":2e400,"method":"ping"})", R"({"id":2e400,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1e400,"id":"b","method":"ping"})", R"({"id":"b","jsonrpc":"2.0","result":{}})"},
        // Anywhere else in the message, such numbers are read too; a text
        // that looks like one inside a string is left alone.
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"a":1e400,"b":[-1e400,1e-400,)" + kNines309 + "," +
             kDigits400 + R"(],"c":"\"1e400"}})",
         R"({"id":2,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"\"1e400","method":"ping","params":[1e400]})",
         R"({"id":"\"1e400","jsonrpc":"2.0","result":{}})"},
        {"1e400", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        // What is no JSON stays no JSON.
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping")", parse_error},
        {R"({"jsonrpc":"2.0","id":01e400,"method":"ping"})", parse_error},
        {R"({"jsonrpc":"2.0","id":1e400e1,"method":"ping"})", parse_error},
        {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"} 1e400)", parse_error},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1e400 1]})", parse_error},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":[1]})", R"({"id":"a","jsonrpc":"2.0","result":{}})"},
        // An id is a string, a number or null: any other is invalid, and not echoed.
        {R"({"jsonrpc":"2.0","id":{"z":1,"a":[true]},"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":false,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":false})", "<none>"},
        {R"({"id":[],"method":"ping"})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":-4,"method":"logging/setLevel","params":{"level":"debug"}})",
         R"({"id":-4,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":2.5,"method":"Ping"})",
         R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2.5,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"prompts/list"})", R"({"id":1,"jsonrpc":"2.0","result":{"prompts":[]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/templates/list"})",
         R"({"id":1,"jsonrpc":"2.0","result":{"resourceTemplates":[]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})",
         R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"echo"}]}})"},
        // A server without resources lists none and does not know how to read one.
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", R"({"id":1,"jsonrpc":"2.0","result":{"resources":[]}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/read","params":{"uri":"x"}})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/read"},"id":1,"jsonrpc":"2.0"})"},
        {"\t" R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":"é\u0001","a":1}}})" " ",
         R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"a\": 1,\n  \"b\": \"é\\u0001\"\n}","type":"text"}],)"
         R"("isError":false,"structuredContent":{"a":1,"b":"é\u0001"}}})"},
        // This server does not redact its errors.
        {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x"}})",
         R"({"error":{"code":-32010,"message":"outil /home/moi/secret inconnu"},"id":1,"jsonrpc":"2.0"})"},
    };
    // EXPECT rather than ASSERT, so one failing row does not hide the ones after it; the line is
    // printed because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(answer(echo_server(), c.line), c.reply) << c.line;
}

// A number no double holds, in a tool's arguments, reaches the tool's own
// argument check and is refused with the request's id; one the tool does not
// read leaves the tool's answer as it is. Through each server's parameters.
TEST(McpFrame, NumbersPastADoubleReachEachServersArgumentCheck) {
    // Declared before the workspace that lies inside it, and kept until the end of the test,
    // because the calls below work on that path.
    testing::TempDir dir;
    // The test only names this directory and puts no run in it. That is why the run_id refusal
    // below lists its recent runs as "(aucun)".
    const config::Workspace ws{dir.path() / "workspace"};
    // The id and the arguments are pasted in as raw JSON text. Building the message through a Json
    // value would lose numbers such as 1e400 before they reached the server.
    const auto call = [](const std::string& id, const std::string& tool, const std::string& arguments,
                         const std::string& more = "") {
        // The text in "more" lands after the arguments but still inside params, since the two
        // closing braces end params and then the message. It must therefore start with its own
        // comma, as in ,"_meta":{"progressToken":1e400}.
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
               R"(","arguments":)" + arguments + more + "}}";
    };
    // The message goes in unescaped, so it must hold no quote, backslash or control character; the
    // apostrophe in the hint below is fine. The id is raw text here too, and so must be given
    // exactly as it was sent.
    const auto refused = [](const std::string& id, const std::string& message) {
        return R"({"error":{"code":-32602,"message":")" + message + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
    };
    // Only the beginning of a successful reply. The \n stands in a raw string, so it is a
    // backslash and an n, as in the escaped text of an indented JSON object. An error reply cannot
    // match, as it would start with its "error" key.
    const auto answered = [](const std::string& id) {
        return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\n)";
    };
    const Server& diagnostic = diagnostic_server();
    const Server& preparation = operator_mcp::server();
    const Server& control = operator_control_mcp::server();
    // The diagnostic server adds this to a refused run_id, so the expected message is the reason
    // followed by the hint.
    const std::string hint = ". Utilise vorlane_list_runs d'abord. run_id récents: (aucun)";
    // Keeps its own quotes because it is pasted in as a JSON value. The project and the task are
    // given as text so that the refusal falls on ttl_seconds, the argument under test.
    const std::string task = R"("Relire le module de paiement")";
    // Each server gets both kinds of row: a huge number in an argument the tool checks, which is
    // refused, and one the tool does not read, which leaves the answer alone. Where two arguments
    // are wrong, as in the "GO" row, the reply names request_id, so that one is checked first. In
    // the last row the arguments are an array instead of an object, and the list is still
    // answered.
    const struct {
        const Server& server;
        std::string line;
        std::string reply;  // the whole reply, or how a tool's result begins
    } cases[] = {
        {diagnostic, call("1e400", "vorlane_list_runs", R"({"limit":1e400})"), refused("1e400", "limit must be an integer")},
        {diagnostic, call("3", "vorlane_get_run", R"({"run_id":)" + kNines309 + "}"),
         refused("3", "run_id must be a string" + hint)},
        {diagnostic, call(kDigits400, "vorlane_get_incidents", R"({"include_resolved":-1e400})"),
         refused(kDigits400, "include_resolved must be a boolean")},
        {diagnostic, call("4", "vorlane_get_status", R"({"x":1e400})"), refused("4", "Unknown argument: x")},
        {diagnostic, call("1e400", "vorlane_get_status", "{}", R"(,"_meta":{"progressToken":1e400})"), answered("1e400")},
        {preparation, call("1e400", "vorlane_operator_get_request", R"({"request_id":1e400})"),
         refused("1e400", "request_id string required")},
        {preparation,
         call("5", "vorlane_operator_prepare_consultation",
              R"({"project_id":"demo","task":)" + task + R"(,"ttl_seconds":)" + kNines309 + "}"),
         refused("5", "ttl_seconds integer required")},
        {preparation, call("6", "vorlane_operator_list_requests", R"({"limit":)" + kDigits400 + "}"),
         refused("6", "limit integer required")},
        {preparation, call(kNines309, "vorlane_operator_list_requests", "{}", R"(,"_meta":{"progressToken":-1e400})"),
         answered(kNines309)},
        {control, call("1e400", "vorlane_operator_go", R"({"request_id":1e400,"request_sha256":1e400,"confirmation":"GO"})"),
         refused("1e400", "request_id string required")},
        {control, call("7", "vorlane_operator_cancel_execution", R"({"execution_id":)" + kNines309 + "}"),
         refused("7", "execution_id string required")},
        {control, call("8", "vorlane_operator_list_executions", R"({"limit":-1e400})"), refused("8", "limit integer required")},
        {control, call("-1e400", "vorlane_operator_list_executions", "[1e400]"), answered("-1e400")},
    };
    for (const auto& c : cases) {
        const auto reply = answer_line(c.server, ws, c.line);
        // ASSERT, because the next line follows the optional; a missing reply must end the test
        // here.
        ASSERT_TRUE(reply) << c.line;
        // A prefix test serves both kinds of row: a refusal is given in full, so the prefix is the
        // whole expected line, while an answer's remainder is left open.
        EXPECT_TRUE(reply->starts_with(c.reply)) << c.line << "\n" << *reply;
    }
}

TEST(McpFrame, NestingIsLimitedTo128Levels) {
    // The message's own object is the first level, so depth - 1 arrays follow it: nested(128) is
    // one object and 127 arrays. The depth must be at least 1, since 0 - 1 wraps round in an
    // unsigned type and asks for an impossibly long string.
    auto nested = [](std::size_t depth) {
        return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    // Ping does not look at its params, so the two replies can differ only through the nesting.
    // This one sits exactly on the limit and passes; the next is one level deeper.
    EXPECT_EQ(answer(echo_server(), nested(128)), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // Being too deep counts as a parse error, so the reply carries a null id although the line
    // gives id 1.
    EXPECT_EQ(answer(echo_server(), nested(129)),
              R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
    // Brackets inside strings do not nest.
    EXPECT_EQ(answer(echo_server(), R"({"jsonrpc":"2.0","id":"[[[[","method":"ping","params":")" +
                                        std::string(300, '[') + R"("})"),
              R"({"id":"[[[[","jsonrpc":"2.0","result":{}})");
}

// A line of many small values is refused before its tree is built: the
// tree would cost tens of times the line's bytes.
TEST(McpFrame, ValuesAreLimitedPerMessage) {
    // Every scalar, array, object and member key counts.
    constexpr std::size_t kMaxValues = 100'000;
    // A message with too many values gets the same answer as broken JSON, null id included, though
    // each of these lines is well formed.
    const std::string unparsable = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
    // The message, its four keys, three scalar values and "params" itself: 9 values beside the items.
    const auto with_items = [](std::size_t items, std::string_view item) {
        // Builds the line as text, so that the count and the bytes of the items are exactly known.
        // Without items it is 52 bytes long.
        std::string line = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[)";
        for (std::size_t i = 0; i < items; ++i) {
            // The comma goes before each item but the first, so there is no trailing comma; one
            // would make the line unparsable for the wrong reason, and the refusals below would
            // prove nothing.
            if (i > 0) line += ',';
            line += item;
        }
        return line + "]}";
    };
    // With 9 values in the envelope, 99,991 items reach 100,000 and pass, and 99,992 make 100,001
    // and fail. An object with one member costs three values (object, key, number): 33,333 of them
    // make 99,999, and the envelope brings that to 100,008. In the last row an item and its comma
    // take 5 bytes, and the 100 bytes held back cover the envelope, so the line stays under the
    // length limit and it is the value count that refuses it.
    const struct {
        std::string name, line, reply;
    } cases[] = {
        {"at the bound", with_items(kMaxValues - 9, "[]"), R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {"one over", with_items(kMaxValues - 8, "[]"), unparsable},
        {"one over, in numbers", with_items(kMaxValues - 8, "0"), unparsable},
        {"over, in members", with_items(kMaxValues / 3, R"({"":0})"), unparsable},
        // The line the bound is for: 8 MiB of empty arrays, nested and side by side.
        {"8 MiB of empty arrays", with_items((kMaxLineBytes - 100) / 5, "[[]]"), unparsable},
    };
    // The name is shown on failure instead of the line, which can run to megabytes.
    for (const auto& c : cases) EXPECT_EQ(answer(echo_server(), c.line), c.reply) << c.name;
}

// A requested version that the server knows comes back unchanged; anything else gets 2025-11-25
// instead of an error, be it absent, unknown, empty, a number, or in params that are an array.
TEST(McpFrame, InitializeNegotiatesTheVersionAndDescribesTheServer) {
    // The params are raw text added after the method, so they either are empty or start with a
    // comma; empty means a request with no params at all.
    struct Case {
        std::string params;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"", "2025-11-25"},
        {R"(,"params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"x"}})", "2025-06-18"},
        {R"(,"params":{"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"(,"params":{"protocolVersion":"2024-11-05"})", "2025-11-25"},
        {R"(,"params":{"protocolVersion":""})", "2025-11-25"},
        {R"(,"params":{"protocolVersion":20250618})", "2025-11-25"},
        {R"(,"params":["2025-06-18"])", "2025-11-25"},
    };
    for (const auto& c : cases) {
        auto reply = answer_line(diagnostic_server(), kNowhere,
                                 R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + c.params + "}");
        ASSERT_TRUE(reply);
        // Parsed here, unlike in the tables above, because only single fields are checked. A reply
        // without a result makes at() throw, which fails the test.
        const Json result = Json::parse(*reply).at("result");
        EXPECT_EQ(result.at("protocolVersion"), c.version) << c.params;
    }
    auto reply = answer_line(diagnostic_server(), kNowhere, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    const Json result = Json::parse(*reply).at("result");
    // Compared as JSON values, so the order of the keys does not matter, but an added or missing
    // capability does.
    EXPECT_EQ(result.at("capabilities"),
              Json::parse(R"({"logging":{},"resources":{"listChanged":false,"subscribe":false},"tools":{"listChanged":false}})"));
    EXPECT_EQ(result.at("serverInfo"),
              Json::parse(R"({"description":"Observation locale read-only des états, runs et erreurs Vorlane",)"
                          R"("name":"Vorlane Diagnostic","version":"0.1.0"})"));
    // Only the opening words are fixed, which leaves the rest of the instructions free to change
    // without touching this test.
    EXPECT_TRUE(result.at("instructions").get<std::string>().starts_with("Serveur de diagnostic strictement"));
    // Without resources the capability is not advertised.
    const Json echo = initialize_result(echo_server(), nullptr);
    EXPECT_FALSE(echo.at("capabilities").contains("resources"));
}

// The method name is the client's own text and comes back inside the error message, so a path can
// enter a reply even when no tool runs. Only the path is replaced; the code and the fixed words
// stay. The echo server's tools/call refusal in the first table is the opposite case.
TEST(McpFrame, DiagnosticServerRedactsItsErrorMessages) {
    EXPECT_EQ(answer(diagnostic_server(), R"({"jsonrpc":"2.0","id":1,"method":"/home/moi/.ssh/id_rsa"})"),
              R"({"error":{"code":-32601,"message":"Method not found: <path>"},"id":1,"jsonrpc":"2.0"})");
}

TEST(McpFrame, UnserialisableReplyBecomesTheFixedLine) {
    // The byte FF cannot occur in UTF-8, so this result cannot be written as JSON. The fixed line
    // takes the place of the whole reply.
    EXPECT_EQ(serialize_reply(rpc_result(1, Json("\xFF"))), std::string(kSerializationErrorLine));
    // The length in bytes is fixed as well, so a change to the constant's text that alters its
    // size shows up here.
    EXPECT_EQ(kSerializationErrorLine.size(), 83u);
    // A tool's result is also written out as text inside the reply, so the same bad byte is caught
    // earlier there, and comes back as an ordinary error instead of a result.
    EXPECT_EQ(tool_result(Json("\xFF")).error(), (RpcError{kInternalError, "Tool result serialization failed"}));
}

// Runs the loop on files standing for the three standard streams.
struct Session {
    // Everything written to the reply stream, newlines included, so a stray byte between two
    // replies would be seen.
    std::string out;
    std::string err;
    // What the loop returned. It says more than whether all the input was answered: a line that is
    // not UTF-8 stops the session and still counts as success, while a reply that cannot be
    // written is an error.
    Result<void> outcome;
};

// The loop runs here to its end, with no second thread or process: a regular file reports its end
// once read through, and that is what makes serve return. The workspace is the nonexistent one, so
// inputs should not depend on its content.
Session serve_input(const Server& server, const std::string& input) {
    testing::TempDir dir;
    testing::write_file(dir / "in", input);
    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    // O_CREAT needs the mode argument, and makes the file exist even when nothing is written to
    // it, so a silent stream is read back below as an empty string.
    const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    Session s;
    s.outcome = serve(server, kNowhere, in, out, err);
    ::close(in);
    ::close(out);
    ::close(err);
    // Read only after the loop has returned and the descriptors are closed, and before the
    // directory goes out of scope at the end of the function.
    s.out = testing::read_file(dir / "out");
    s.err = testing::read_file(dir / "err");
    return s;
}

TEST(McpFrame, ServesLineByLineUntilTheInputEnds) {
    // Four endings in one input: a line ended by CR LF, an empty line, a notification, and a last
    // line with no newline at all. The two pings, first and last, are the only ones to be
    // answered.
    const auto s = serve_input(echo_server(),
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
                               "\n"
                               "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}");
    ASSERT_TRUE(s.outcome) << s.outcome.error();
    // Each reply ends with a single LF, whatever ended its request: the CR of the first line is
    // not copied, and the last reply has its newline though its request had none.
    EXPECT_EQ(s.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    EXPECT_EQ(s.err, "");
}

// A response the client sends and a numeric method are never answered, by
// any of the three servers; the ping that follows them is.
TEST(McpFrame, EachServerLeavesMessagesWithoutAMethodUnanswered) {
    // The ping comes last on purpose: its reply proves that the loop read past the two silent
    // messages, rather than having stopped at the first.
    const std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
                              "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":5}\n"
                              "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n";
    // A list in braces cannot hold references, hence the pointers. The name is printed on failure
    // to tell the three servers apart.
    for (const Server* server : {&diagnostic_server(), &operator_mcp::server(), &operator_control_mcp::server()}) {
        const auto s = serve_input(*server, input);
        ASSERT_TRUE(s.outcome) << server->name;
        EXPECT_EQ(s.out, "{\"id\":3,\"jsonrpc\":\"2.0\",\"result\":{}}\n") << server->name;
        EXPECT_EQ(s.err, "") << server->name;
    }
}

TEST(McpFrame, ALineThatIsNotUtf8EndsTheSessionCleanly) {
    // The bad byte sits inside a string of an otherwise well-formed request, between two good
    // pings, so the test shows both what happens before it and what happens after.
    const auto s = serve_input(echo_server(),
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xFF\"}\n"
                               "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n");
    // The session stops early, yet the outcome is a success: the reason is told on the error
    // stream, not through the return value.
    ASSERT_TRUE(s.outcome);
    // The first line is answered whole; nothing of the bad line or after it.
    EXPECT_EQ(s.out, "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
    // The sentence begins with the server's own read_failure_prefix. It goes to the error stream,
    // which keeps the reply stream to JSON lines only.
    EXPECT_EQ(s.err, "lecture echo interrompue : la ligne reçue n'est pas du texte UTF-8 valide\n");
}

TEST(McpFrame, AnOverlongLineIsAnsweredAsUnparsableAndSkipped) {
    // The filler alone is as long as the limit, so the line passes it by the length of the JSON
    // around it. The request is otherwise valid, which leaves its length as the only reason to
    // refuse it.
    const std::string huge = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":\"" +
                             std::string(kMaxLineBytes, 'x') + "\"}\n";
    const auto s = serve_input(echo_server(), huge + "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    ASSERT_TRUE(s.outcome);
    // One error for the whole long line, then the ping's reply. The rest of the line has to be
    // dropped up to its newline: read on as a new line, it would give a second parse error, and
    // dropped too far, it would take the ping with it.
    EXPECT_EQ(s.out,
              "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n"
              "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

TEST(McpFrame, AReplyThatCannotBeWrittenIsAnError) {
    // After pipe(), fds[0] is the reading end and fds[1] the writing end. With the reading end
    // closed, a write fails with EPIPE, and also raises SIGPIPE, which ends the process unless it
    // is ignored, blocked or handled; the test can only reach its checks if it is.
    int fds[2];
    // ASSERT, because the descriptors hold no usable value if the pipe could not be made.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads the replies
    testing::TempDir dir;
    testing::write_file(dir / "in", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    const int in = ::open((dir / "in").c_str(), O_RDONLY);
    // The same broken end serves for replies and for errors, so the failure has nowhere to be
    // written and must come back through the return value.
    auto outcome = serve(echo_server(), kNowhere, in, fds[1], fds[1]);
    ::close(in);
    ::close(fds[1]);
    // Must hold before error() is read on the next line. The ping itself is valid, so the failure
    // can only come from writing its reply.
    ASSERT_FALSE(outcome);
    // Only the prefix is compared; what follows it is left open and printed on failure.
    EXPECT_TRUE(outcome.error().starts_with("écriture MCP impossible : ")) << outcome.error();
}

}  // namespace
}  // namespace vorlane::mcp
