#pragma once
// Private folders of this process in the shared temporary folder ($TMPDIR,
// else /tmp): made for this user alone (0700, a name no one else chose),
// removed with their content when done, when the process is stopped by a
// signal (`remove_all`), and, when it was killed, by a later process's
// sweep once the one that made them has ended.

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

private:
    explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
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
