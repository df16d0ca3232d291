#pragma once
// Private folders of this process in the shared temporary folder ($TMPDIR,
// else /tmp): made for this user alone (0700, a name no one else chose),
// removed with their content when done, when the process is stopped by a
// signal (`remove_all`), and, when it was killed, by a later process's
// sweep once the one that made them has ended.
//
// A folder is opened once, as it is made, and reached from then on through
// that descriptor alone: its path may meanwhile name something else (the
// folder renamed away, a link put in its place), and nothing is then made,
// read or removed there.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vorlane::scratch {

class Folder {
public:
    // "<temporary folder>/<prefix><mark of this process>.<random>"; the
    // system's error text when it cannot be made.
    static Result<Folder> make(std::string_view prefix);

    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&&) = delete;
    Folder(const Folder&) = delete;
    ~Folder();

    const std::filesystem::path& path() const { return path_; }
    // The folder, held open (O_DIRECTORY | O_NOFOLLOW): its files are made,
    // read and removed relative to it (openat, unlinkat).
    int fd() const { return fd_; }

private:
    Folder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

// The shared temporary folder: $TMPDIR when set, else /tmp.
std::filesystem::path temporary_folder();

// Removes every folder this process made and still holds: for a process
// about to end at once, its children already ended.
void remove_all();

// Removes the folders named with `prefix` that this user's processes made
// and left behind on their end.
void sweep(std::string_view prefix);

}  // namespace vorlane::scratch
