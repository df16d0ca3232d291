#pragma once
// The lines of a descriptor (a pipe, standard input), read in blocks and
// bounded: a line longer than the bound is never held whole — it is reported
// as too long and its remaining bytes are skipped up to its line feed.

#include <cstddef>
#include <string>

namespace vorlane::files {

class LineReader {
public:
    LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

    enum class Status { Line, TooLong, End, Error };

    // Fills `line` (without its line feed and one carriage return before it);
    // on Error, `error` holds the system's text.
    Status next(std::string& line, std::string& error);

private:
    int fd_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

}  // namespace vorlane::files
