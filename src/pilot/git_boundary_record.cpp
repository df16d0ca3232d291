/*
 * Turns a captured boundary into CBOR bytes and back. Encoding builds one Json tree, with a
 * recursive call for the boundary inside a nested repository, and serializes it. Decoding parses
 * the bytes into such a tree, then a Reader walks it by member name and rebuilds the structs. The
 * Reader carries a single failure flag through the whole walk, so a bad value anywhere makes the
 * entire record decode to nothing instead of to a partial boundary. Writer and reader must agree
 * on names, on value types and on the order inside a fingerprint.
 */
#include "pilot/git_boundary_record.hpp"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorlane::pilot {

namespace {

using Json = nlohmann::json;

// Every member of the boundary is written below: one added to the records
// changes their size, and this stops the build until it is written too.
static_assert(sizeof(PathFingerprint) == 88, "a field of PathFingerprint is not recorded");
static_assert(sizeof(NestedRepository) == 136, "a field of NestedRepository is not recorded");
static_assert(sizeof(GitBoundary) == 808, "a field of GitBoundary is not recorded");

// How deep repositories may nest in a record: far beyond any real project.
constexpr int kMaxNesting = 64;

// Held as binary, not as a Json string, so that bytes which are not UTF-8 come back unchanged.
// "ab" becomes the CBOR bytes 0x42 0x61 0x62: a byte string of length 2, then its content.
Json bytes(const std::string& s) { return Json::binary(std::vector<std::uint8_t>(s.begin(), s.end())); }

// A fingerprint is a bare array, so position alone tells its fields apart: Reader::fingerprint
// reads the same eight in the same order. The kind is stored as its enum number, so renumbering
// the enum changes what existing records mean.
Json fingerprint_json(const PathFingerprint& f) {
    return Json::array(
        {static_cast<int>(f.kind), f.size, f.hash, bytes(f.target), f.mode, f.inode, f.mtime_ns, f.ctime_ns});
}

// Writes a map as [[key, value], ...] rather than as an object, because object keys are text while
// these keys are bytes. `value` turns each mapped value into Json.
template <class Map, class Value>
Json pairs(const Map& map, Value value) {
    // Starting from an explicit array makes an empty map come out as [] and not as null, which
    // Reader::list would refuse.
    Json out = Json::array();
    for (const auto& [key, v] : map) out.push_back(Json::array({bytes(key), value(v)}));
    return out;
}

template <class List>
Json byte_list(const List& list) {
    Json out = Json::array();
    for (const auto& s : list) out.push_back(bytes(s));
    return out;
}

// Reader::boundary looks up every name used here and fails on a missing one. A member added or
// renamed must change in both places, and records written before that no longer decode.
Json boundary_json(const GitBoundary& b) {
    Json nested = Json::array();
    for (const auto& n : b.nested)
        nested.push_back({{"folder", bytes(n.folder)},
                          {"boundary", n.boundary ? boundary_json(*n.boundary) : Json(nullptr)},
                          {"files", pairs(n.files, fingerprint_json)},
                          {"submodule", n.submodule},
                          {"stored", bytes(n.stored)}});
    return {
        {"project_dir", bytes(b.project_dir.native())},
        {"allowed_paths", byte_list(b.allowed_paths)},
        {"snapshot", pairs(b.snapshot, fingerprint_json)},
        {"base_commit", bytes(b.base_commit)},
        {"work_tree_top", bytes(b.work_tree_top)},
        {"work_tree_prefix", bytes(b.work_tree_prefix)},
        {"base_tree", bytes(b.base_tree)},
        {"index", bytes(b.index)},
        {"has_index", b.has_index},
        {"index_seconds", b.index_seconds},
        {"index_nanoseconds", b.index_nanoseconds},
        {"exclusions", bytes(b.exclusions)},
        {"captured_contents", pairs(b.captured_contents, byte_list<std::vector<std::string>>)},
        {"staged", pairs(b.staged, bytes)},
        {"nested", std::move(nested)},
        {"submodules", byte_list(b.submodules)},
        {"refs", pairs(b.refs, bytes)},
        {"stash", byte_list(b.stash)},
        {"head_branch", bytes(b.head_branch)},
        {"git_dir", bytes(b.git_dir)},
        {"common_dir", bytes(b.common_dir)},
        {"git_dir_device", b.git_dir_device},
        {"git_dir_inode", b.git_dir_inode},
        {"git_files", pairs(b.git_files, fingerprint_json)},
        {"configuration", bytes(b.configuration)},
        {"packed_objects", pairs(b.packed_objects, bytes)},
    };
}

// Reads values back, remembering the first one that is not what was
// written; what it then returns is a placeholder nobody uses.
struct Reader {
    bool ok = true;

    // Returns a reference into the parsed tree, or to a static null when the member is absent. The
    // static outlives the call, so callers may keep the reference; most readers then refuse the
    // null as well.
    const Json& member(const Json& object, const char* key) {
        static const Json none;
        // The comma operator clears the flag first, then yields the value to return; the other
        // readers fail the same way.
        if (!object.is_object()) return ok = false, none;
        const auto it = object.find(key);
        if (it == object.end()) return ok = false, none;
        return *it;
    }
    std::string text(const Json& v) {
        if (!v.is_binary()) return ok = false, std::string();
        const auto& b = v.get_binary();
        return std::string(b.begin(), b.end());
    }
    bool flag(const Json& v) {
        if (!v.is_boolean()) return ok = false, false;
        return v.get<bool>();
    }
    // Refuses fractions, and for an unsigned Int also negative values: the parser keeps 5 as
    // unsigned but -1 as signed, so -1 passes the first test and stops at the second.
    template <class Int>
    Int number(const Json& v) {
        if (!v.is_number_integer()) return ok = false, Int{};
        if constexpr (std::is_signed_v<Int>) return v.get<Int>();
        if (!v.is_number_unsigned()) return ok = false, Int{};
        return v.get<Int>();
    }
    // Gives an empty array in place of anything else, so callers can loop over the result without
    // a check of their own.
    const Json& list(const Json& v) {
        static const Json empty = Json::array();
        if (!v.is_array()) return ok = false, empty;
        return v;
    }
    PathFingerprint fingerprint(const Json& v) {
        const Json& f = list(v);
        if (f.size() != 8) return ok = false, PathFingerprint{};
        const int kind = number<int>(f[0]);
        // Accepts 0 up to the number of Special; a kind numbered above it would need this bound
        // raised. A bad kind only clears the flag, and the rest is still read.
        if (kind < 0 || kind > static_cast<int>(PathFingerprint::Kind::Special)) ok = false;
        PathFingerprint out{static_cast<PathFingerprint::Kind>(kind), number<std::uint64_t>(f[1]),
                            number<std::uint64_t>(f[2]), text(f[3])};
        out.mode = number<std::uint32_t>(f[4]);
        out.inode = number<std::uint64_t>(f[5]);
        out.mtime_ns = number<std::uint64_t>(f[6]);
        out.ctime_ns = number<std::uint64_t>(f[7]);
        return out;
    }
    // Reads back what `pairs` wrote. A malformed pair ends the loop at once, and for a repeated
    // key emplace keeps the first value.
    template <class Value, class Read>
    std::map<std::string, Value> map(const Json& v, Read read) {
        std::map<std::string, Value> out;
        for (const Json& pair : list(v)) {
            if (!pair.is_array() || pair.size() != 2) return ok = false, out;
            out.emplace(text(pair[0]), read(pair[1]));
        }
        return out;
    }
    template <class List>
    List texts(const Json& v) {
        List out;
        // Inserting at the end serves both containers used: a vector keeps the recorded order,
        // while a multiset takes the position as a hint and keeps duplicates.
        for (const Json& s : list(v)) out.insert(out.end(), text(s));
        return out;
    }

    GitBoundary boundary(const Json& v, int depth) {
        GitBoundary b;
        // The outermost boundary has depth 0, so depth 64 is still read and 65 is refused, which
        // bounds this recursion.
        if (depth > kMaxNesting) return ok = false, b;
        const auto fp = [this](const Json& f) { return fingerprint(f); };
        const auto one = [this](const Json& s) { return text(s); };
        b.project_dir = text(member(v, "project_dir"));
        b.allowed_paths = texts<std::vector<std::string>>(member(v, "allowed_paths"));
        b.snapshot = map<PathFingerprint>(member(v, "snapshot"), fp);
        b.base_commit = text(member(v, "base_commit"));
        b.work_tree_top = text(member(v, "work_tree_top"));
        b.work_tree_prefix = text(member(v, "work_tree_prefix"));
        b.base_tree = text(member(v, "base_tree"));
        b.index = text(member(v, "index"));
        b.has_index = flag(member(v, "has_index"));
        b.index_seconds = number<std::int64_t>(member(v, "index_seconds"));
        b.index_nanoseconds = number<std::int64_t>(member(v, "index_nanoseconds"));
        b.exclusions = text(member(v, "exclusions"));
        b.captured_contents = map<std::vector<std::string>>(
            member(v, "captured_contents"), [this](const Json& l) { return texts<std::vector<std::string>>(l); });
        b.staged = map<std::string>(member(v, "staged"), one);
        for (const Json& n : list(member(v, "nested"))) {
            NestedRepository repo;
            repo.folder = text(member(n, "folder"));
            // A null here is a valid record of a repository without a boundary of its own, and
            // leaves the pointer empty. An absent member also reads as null, but has already
            // cleared the flag.
            if (const Json& inner = member(n, "boundary"); !inner.is_null())
                repo.boundary = std::make_shared<const GitBoundary>(boundary(inner, depth + 1));
            repo.files = map<PathFingerprint>(member(n, "files"), fp);
            repo.submodule = flag(member(n, "submodule"));
            repo.stored = text(member(n, "stored"));
            b.nested.push_back(std::move(repo));
        }
        b.submodules = texts<std::vector<std::string>>(member(v, "submodules"));
        b.refs = map<std::string>(member(v, "refs"), one);
        b.stash = texts<std::multiset<std::string>>(member(v, "stash"));
        b.head_branch = text(member(v, "head_branch"));
        b.git_dir = text(member(v, "git_dir"));
        b.common_dir = text(member(v, "common_dir"));
        b.git_dir_device = number<std::uint64_t>(member(v, "git_dir_device"));
        b.git_dir_inode = number<std::uint64_t>(member(v, "git_dir_inode"));
        b.git_files = map<PathFingerprint>(member(v, "git_files"), fp);
        b.configuration = text(member(v, "configuration"));
        b.packed_objects = map<std::string>(member(v, "packed_objects"), one);
        return b;
    }
};

}  // namespace

std::string encode_boundary(const GitBoundary& boundary) {
    const std::vector<std::uint8_t> cbor = Json::to_cbor(boundary_json(boundary));
    return std::string(cbor.begin(), cbor.end());
}

std::optional<GitBoundary> decode_boundary(std::string_view bytes) {
    // The first flag demands that the input end with the value, so trailing bytes are an error;
    // the second turns parse errors into a discarded value instead of an exception.
    const Json value = Json::from_cbor(bytes.begin(), bytes.end(), true, false);
    if (value.is_discarded()) return std::nullopt;
    Reader reader;
    GitBoundary b = reader.boundary(value, 0);
    // Checked once, after the whole walk: until then `b` may hold placeholders, so it must not be
    // used before this test.
    if (!reader.ok) return std::nullopt;
    return b;
}

}  // namespace vorlane::pilot
