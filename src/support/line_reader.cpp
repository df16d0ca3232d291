/*
 * Cuts a descriptor's bytes into lines: a call first looks for a line already buffered and reads
 * another block only when none is complete, so bytes past a line feed wait for the next call.
 */
#include "support/line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include "support/system_error.hpp"

namespace vorlane::files {

LineReader::Status LineReader::next(std::string& line, std::string& error) {
    bool too_long = false;
    for (;;) {
        const std::size_t nl = buffer_.find('\n', scanned_);
        if (nl != std::string::npos) {
            // A carriage return counts toward the bound: with a bound of 4, "abcd\r\n" has its
            // line feed at 5 and is too long.
            if (too_long || nl > max_line_) {
                buffer_.erase(0, nl + 1);
                scanned_ = 0;
                return Status::TooLong;
            }
            line.assign(buffer_, 0, nl);
            buffer_.erase(0, nl + 1);
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Status::Line;
        }
        if (buffer_.size() > max_line_) {
            too_long = true;
            buffer_.clear();
        }
        // No line feed up to here, so the next search starts at the new bytes.
        scanned_ = buffer_.size();
        if (eof_) {
            if (too_long) return Status::TooLong;
            if (buffer_.empty()) return Status::End;
            // Text after the last line feed is still a line; the emptied buffer makes the next
            // call return End.
            line = std::move(buffer_);
            buffer_.clear();
            scanned_ = 0;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return Status::Line;
        }
        char block[65536];
        const ssize_t n = ::read(fd_, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = syserr::text(errno);
            return Status::Error;
        }
        if (n == 0)
            eof_ = true;
        else
            buffer_.append(block, static_cast<std::size_t>(n));
    }
}

}  // namespace vorlane::files
