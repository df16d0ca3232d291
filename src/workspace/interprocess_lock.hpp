#pragma once
// A named lease shared by every process of both programs: a folder holding an
// owner file that names the holder, so that a lease left by a dead process
// can be cleared. The folder is prepared whole, owner inside, in a private
// staging folder beside it (".<name>.lease.d") and put in place by one
// rename (the atomic "take"); it is taken away by one rename aside. A kill at
// any instant therefore leaves either no lease, or a whole one whose holder
// is seen to be gone; the private folders it may leave are swept later.
//
// Every entry of a lease is reached relative to the lock folder, held open,
// and never through a symbolic link: a link found where the lease, its
// staging folder, its guard or its owner file belongs is refused (its
// message names it), and neither the link nor what it names is touched. So
// is anything but a folder at the lease's name (a file, a FIFO): a lease is
// always a folder, so such an object is none of vorlane's and is refused at
// once, never waited for.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/stale_files.hpp"

namespace vorlane::interprocess_lock {

class InterprocessLock {
public:
    // Takes "<dir>/.<name>.lease", waiting up to 5 seconds (polling every 25 ms).
    // A lease whose holder has ended is cleared at once; a lease folder with
    // no readable owner (an earlier version's, or a leftover) after a few
    // seconds by the clock of message::now_stamp.
    static Result<InterprocessLock> acquire(const std::filesystem::path& dir, std::string_view name);
    // The same, without waiting: a lease held by a live holder is refused at
    // once with the busy message (a dead holder's is still cleared and taken).
    static Result<InterprocessLock> try_acquire(const std::filesystem::path& dir, std::string_view name);

    InterprocessLock(InterprocessLock&& other) noexcept;
    InterprocessLock& operator=(InterprocessLock&& other) noexcept;
    InterprocessLock(const InterprocessLock&) = delete;
    InterprocessLock& operator=(const InterprocessLock&) = delete;
    ~InterprocessLock();

    const std::filesystem::path& lease_dir() const { return lease_dir_; }
    const std::string& owner_text() const { return owner_; }

private:
    static Result<InterprocessLock> acquire_within(const std::filesystem::path& dir, std::string_view name,
                                                   std::chrono::milliseconds patience);
    InterprocessLock(std::filesystem::path lease, std::filesystem::path owner_file, std::string owner, int folder);
    void release();

    std::filesystem::path lease_dir_;
    std::filesystem::path owner_file_;
    std::string owner_;
    int folder_ = -1;  // the lock folder, held open from the taking to the release
};

// A writer's two locks: the process mutex serialises the threads of one
// process, then the lease serialises processes. Released in reverse order.
struct WriterLocks {
    std::unique_lock<std::mutex> guard;
    InterprocessLock lease;
};

// Takes `mutex`, creates `dir` with its parents (the system's error text on
// failure) and takes the lease `name` in it (its own message on failure).
Result<WriterLocks> lock_writer(std::mutex& mutex, const std::filesystem::path& dir, std::string_view name);

// The message of a lease still held by someone else when the wait ends; a
// writer that also queues on a process mutex answers its own time-out with it.
std::string busy_message(std::string_view name);

// Whether an existing lease may be cleared (exposed for tests): its holder
// is known to have ended. A holder of an earlier boot has; a holder in
// another pid namespace, which cannot be looked at from here, is taken as
// alive; otherwise its pid must still name the process that started at the
// very clock tick the owner text gives. A link, or anything but a folder, at
// `lease_dir` is never stale: it is not a lease to clear.
bool lease_is_stale(const std::filesystem::path& lease_dir);

// The owner text names the holder exactly:
// "<second taken>:<pid>:<unique id>:<start ticks>:<boot id>:<pid namespace>",
// the start in clock ticks since boot as the kernel gives it, the boot id of
// /proc/sys/kernel/random/boot_id and the inode of the holder's pid
// namespace. Its first three pieces are those an earlier version wrote and
// reads; the last three are read only when all present.
struct LeaseHolder {
    std::optional<std::uint64_t> taken;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint64_t> start_ticks;  // with boot_id and pid_namespace
    std::string boot_id;
    std::optional<std::uint64_t> pid_namespace;
};
// The pieces of an owner text; a piece that does not read is absent.
LeaseHolder parse_owner(std::string_view text);

// The owner text of a lease this process takes at `taken` with `unique`.
std::string owner_text_of_this_process(std::uint64_t taken, std::uint64_t unique);
// The same text naming the process `mark`: how a note names a process as
// exactly as a lease's owner does.
std::string owner_text_of(const stale_files::ProcessMark& mark, std::uint64_t taken, std::uint64_t unique);

// Whether the holder that an owner text names exactly (its start ticks, boot
// and pid namespace all read) has ended: the judgement `lease_is_stale` makes
// of such an owner. A holder of an earlier boot has; one in another pid
// namespace is taken as alive. A holder not named exactly is never judged here.
bool exact_holder_gone(const LeaseHolder& holder);

}  // namespace vorlane::interprocess_lock
