#include "support/command_values.hpp"

#include <cstdio>
#include <cstdlib>

#include "support/text.hpp"

namespace vorlane {

std::unexpected<std::string> io_other(std::string message) { return std::unexpected(std::move(message)); }

namespace {

// Never a French message: it starts with a NUL byte.
const std::string kUsageShown("\0usage", 6);

}  // namespace

std::unexpected<std::string> usage_exit(std::string_view usage) {
    std::fflush(stdout);
    std::fwrite(usage.data(), 1, usage.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return quiet_failure();
}

std::unexpected<std::string> quiet_failure() { return std::unexpected(kUsageShown); }

bool is_usage_exit(const std::string& error) { return error == kUsageShown; }

std::string me() {
    const char* v = std::getenv("VORLANE_ME");
    if (v && text::is_valid_utf8(v)) return v;
    return "zudar";
}

Result<std::uint64_t> parse_num(std::string_view value, std::string_view option) {
    if (auto v = text::parse_u64(value, true)) return *v;
    return io_other("valeur invalide pour " + std::string(option) + " : " + std::string(value));
}

Result<std::uint32_t> parse_num_u32(std::string_view value) {
    if (auto v = text::parse_u32(value, true)) return *v;
    return io_other("valeur invalide pour --max-turns : " + std::string(value));
}

}  // namespace vorlane
