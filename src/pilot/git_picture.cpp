/*
 * Walks Git folders and fingerprints what they hold, so that two such pictures can be compared.
 * take_picture works in two passes: it lists every path by its status alone, then hands the files
 * whose bytes count to observe, along with what an earlier picture recorded, so that an unchanged
 * file is not read again. That shortcut rests on inode, times and size, and an inode of 0 means
 * there is no identity to rely on. Given an object format, observe also names the content as Git
 * would. Long work polls stop_asked, and a stop throws the whole picture away.
 */
#include "pilot/git_picture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "pilot/git_compare.hpp"
#include "pilot/git_runner.hpp"
#include "support/digest.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace vorlane::pilot::boundary {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlock = 16 * 1024;
// A stop is asked after every this many bytes read.
constexpr std::uint64_t kStopEvery = std::uint64_t{8} << 20;
// Past this many entries a Git folder is refused rather than walked for long.
constexpr std::size_t kMaxEntries = 2'000'000;

// The id Git gives a blob: the digest of "blob <size>\0" and the content.
class BlobId {
public:
    // The header is hashed before any content, so the size must be known up front, and exactly
    // that many bytes must follow for the id to be Git's. Every format but Sha1 gets SHA-256 here,
    // so callers keep None out.
    BlobId(ObjectFormat format, std::uint64_t size) {
        if (format == ObjectFormat::Sha1) digest_ = std::make_unique<digest::Sha1>();
        else digest_ = std::make_unique<digest::Sha256>();
        // The NUL is appended as a one-character string because a plain "\0" literal would add
        // nothing. A 5-byte file starts the digest with "blob 5" and that NUL.
        update("blob " + std::to_string(size) + std::string(1, '\0'));
    }
    void update(std::string_view data) { digest_->update(data); }
    std::string hex() { return digest_->hex(); }

private:
    std::unique_ptr<digest::StreamedDigest> digest_;
};

std::uint64_t nanoseconds(const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

// Records the file's identity in `print` unless it was written too close to
// `read_at` for a later write to show in its times: on a file system keeping
// whole seconds, two of them; else a few ticks of the clock that stamps it.
void keep_identity(PathFingerprint& print, const struct stat& st, std::uint64_t read_at) {
    const std::uint64_t m = nanoseconds(st.st_mtim), c = nanoseconds(st.st_ctim);
    // A fine-grained file whose times both happen to fall on a whole second is taken for coarse
    // too; that costs at most one more reading.
    const bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
    const std::uint64_t margin = coarse ? 2'000'000'000u : 50'000'000u;
    // Returning here leaves the inode at 0, which same_identity refuses, so the next picture reads
    // the file again. With fine times, a file written at 10.010 s and read at 10.030 s is too
    // fresh, since 10.010 + 0.050 is past the reading.
    if (std::max(m, c) + margin >= read_at) return;
    print.inode = static_cast<std::uint64_t>(st.st_ino);
    print.mtime_ns = m;
    print.ctime_ns = c;
}

// The change time is compared as well because a program can set a file's modification time back,
// but doing so moves the change time.
bool same_identity(const PathFingerprint& known, const struct stat& st) {
    return known.kind == PathFingerprint::Kind::File && known.inode != 0 &&
           known.inode == static_cast<std::uint64_t>(st.st_ino) && known.mtime_ns == nanoseconds(st.st_mtim) &&
           known.ctime_ns == nanoseconds(st.st_ctim) && known.size == static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Observation observe(const fs::path& path, ObjectFormat format, const PathFingerprint* known) {
    Observation o;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return o;
    // Set before anything is opened, so a file that cannot be read still counts as there;
    // take_picture drops a path only when this stays false.
    o.present = true;
    const auto mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        // The fingerprint holds the target as decoded text, while the id below is taken over its
        // raw bytes, which are what Git stores for a link.
        o.print = PathFingerprint::link(ec ? std::string() : text::decode_lossy(target.native()));
        if (!ec && format != ObjectFormat::None) {
            BlobId id(format, target.native().size());
            id.update(target.native());
            o.content = "l:" + id.hex();
        }
        return o;
    }
    if (S_ISDIR(st.st_mode)) {
        o.folder = true;
        return o;
    }
    if (!S_ISREG(st.st_mode)) return o;
    // Only possible without an object format: a recorded fingerprint holds no blob id, so naming
    // the content needs the bytes.
    if (known != nullptr && format == ObjectFormat::None && same_identity(*known, st)) {
        o.print = *known;
        o.print.mode = mode;
        return o;
    }
    // Only regular files are read: a pipe or a device has no content to compare.
    const std::uint64_t read_at = now_ns();
    // The path may have been replaced since the lstat. O_NOFOLLOW refuses a link put there,
    // O_NONBLOCK keeps a pipe from hanging the open, and the fstat below checks the kind again on
    // the opened file itself.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return o;
    files::Fd closer{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return o;
    std::optional<BlobId> id;
    if (format != ObjectFormat::None) id.emplace(format, static_cast<std::uint64_t>(st.st_size));
    std::uint64_t hash = digest::kFnv1a64Offset;
    std::uint64_t size = 0;
    char block[kBlock];
    while (true) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            return o;
        }
        if (n == 0) break;
        const std::string_view bytes(block, static_cast<std::size_t>(n));
        hash = digest::fnv1a64_update(hash, bytes);
        if (id) id->update(bytes);
        size += static_cast<std::uint64_t>(n);
        // A read adds at most kBlock bytes, so the first one to reach a multiple of kStopEvery
        // leaves a remainder below kBlock and the question is not missed. Files shorter than a
        // block ask as well.
        if (size % kStopEvery < kBlock && stop_asked()) return o;
    }
    o.print = PathFingerprint::file(size, hash);
    o.print.mode = mode;
    struct stat after{};
    // The identity comes from the status after the reading, and read_at from before it, so a write
    // made meanwhile is too recent for keep_identity to accept.
    if (::fstat(fd, &after) == 0 && size == static_cast<std::uint64_t>(after.st_size)) keep_identity(o.print, after, read_at);
    // A file that changed size while read has no content Git would name.
    if (id && size == static_cast<std::uint64_t>(st.st_size)) o.content = "f:" + id->hex();
    return o;
}

Picture take_picture(const std::vector<fs::path>& roots, const Picture* known, bool& stopped) {
    using Kind = PathFingerprint::Kind;
    stopped = false;
    Picture out;
    // First every path's kind and status, nothing opened.
    std::vector<std::pair<fs::path, struct stat>> files;
    // Folders wait in a list instead of a recursive call, so deep nesting does not use up the call
    // stack.
    std::vector<fs::path> pending;
    const auto add = [&](const fs::path& path) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return;
        PathFingerprint print;
        print.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            print.kind = Kind::Folder;
            pending.push_back(path);
        } else if (S_ISLNK(st.st_mode)) {
            print = observe(path, ObjectFormat::None).print;
        } else if (S_ISREG(st.st_mode)) {
            print.kind = Kind::File;
            print.size = static_cast<std::uint64_t>(st.st_size);
            print.inode = static_cast<std::uint64_t>(st.st_ino);
            print.mtime_ns = nanoseconds(st.st_mtim);
            print.ctime_ns = nanoseconds(st.st_ctim);
            files.emplace_back(path, st);
        } else {
            print.kind = Kind::Special;
            print.inode = static_cast<std::uint64_t>(st.st_ino);
        }
        out.insert_or_assign(path.native(), std::move(print));
    };
    for (const auto& root : roots) {
        // A root lying under an earlier one was pictured during that walk and is not walked twice.
        if (out.contains(root.native())) continue;
        add(root);
        while (!pending.empty()) {
            const fs::path folder = std::move(pending.back());
            pending.pop_back();
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
                add(it->path());
                if (out.size() % 1024 == 0 && stop_asked()) return stopped = true, Picture();
                if (out.size() > kMaxEntries) break;
            }
        }
    }
    // Then the bytes of the files whose bytes decide something, read again
    // only when their identity changed.
    const auto located = roots_of(out, roots);
    // The project's own Git folder must be the last root given: area_of judges HEAD and the index
    // differently there.
    const std::string own = roots.empty() ? std::string() : roots.back().native();
    for (const auto& [path, st] : files) {
        const Located at = locate(path.native(), located);
        if (!content_compared(area_of(at.relative, at.kind, at.root == own))) continue;
        const PathFingerprint* before = nullptr;
        if (known != nullptr)
            if (const auto found = known->find(path.native()); found != known->end()) before = &found->second;
        Observation seen = observe(path, ObjectFormat::None, before);
        // Asked before the observation is used, since a reading cut short by a stop comes back
        // without a content fingerprint.
        if (stop_asked()) return stopped = true, Picture();
        // A file that is no longer one stands as it now is.
        if (seen.print.kind == Kind::File) out[path.native()] = std::move(seen.print);
        else if (!seen.present) out.erase(path.native());
    }
    return out;
}

std::optional<std::string> pack_index_ids(const fs::path& index_file, ObjectFormat format) {
    auto bytes = files::read_prefix(index_file, std::size_t{1} << 31);
    if (!bytes) return std::nullopt;
    const std::string& b = *bytes;
    const auto u32 = [&b](std::size_t at) {
        return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
               (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
               (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
               std::uint32_t{static_cast<unsigned char>(b[at + 3])};
    };
    // The size is tested first so that the later reads stay inside the buffer: 8 bytes of header
    // and 256 counts of 4 bytes.
    if (b.size() < 8 + 1024 || b.compare(0, 4, "\377tOc") != 0 || u32(4) != 2) return std::nullopt;
    // The counts are cumulative, so the last one, at byte 1028, is the number of objects.
    const std::uint64_t count = u32(8 + 255 * 4);
    const std::size_t width = format == ObjectFormat::Sha256 ? 32 : 20;
    // Each object takes its id, a 4-byte checksum and a 4-byte offset, and two digests close the
    // file. Three SHA-1 objects need at least 1032 + 3 * 28 + 40 = 1156 bytes. A longer file
    // passes, as a table of large offsets may precede the digests. The 64-bit count keeps the
    // product from overflowing.
    if (b.size() < 8 + 1024 + count * (width + 8) + 2 * width) return std::nullopt;
    return b.substr(8 + 1024, static_cast<std::size_t>(count * width));
}

}  // namespace vorlane::pilot::boundary
