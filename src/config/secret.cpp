/*
 * Supplies the controller secret, taken from the core configuration or else freshly generated.
 * Every check that fails while reading the configuration falls through to random_secret(), so the
 * caller gets a non-empty string or the process aborts. A generated secret is not stored here, so
 * the caller must hold on to it.
 */
#include "config/secret.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "framework/files.hpp"
#include "framework/text.hpp"
#include "framework/yaml/yaml.hpp"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace velq::config {
namespace fs = std::filesystem;

namespace {

// Fills `out` from the operating system's secure generator. A generator that cannot answer
// leaves the program without a safe secret; that is not recoverable.
void secure_random(unsigned char* out, std::size_t n) {
#ifdef _WIN32
    if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) {
        return;
    }
#else
    std::size_t done = 0;
    while (done < n) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the remainder; another error leaves done below n and leads to the abort.
        ssize_t got = ::getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    if (done == n) return;
#endif
    std::fputs("secure random generator unavailable\n", stderr);
    std::abort();
}

}  // namespace

std::string random_secret() {
    std::array<unsigned char, 16> bytes{};
    secure_random(bytes.data(), bytes.size());
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        // High half first: the byte 0xAF becomes "af", and 16 bytes fill the 32 reserved
        // characters.
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

std::string controller_secret_from_config(const fs::path& config_path) {
    if (auto text = files::read_bytes(config_path)) {
        if (velq::text::is_valid_utf8(*text)) {
            if (auto doc = velq::yaml::parse(*text); doc && doc->is_map()) {
                if (const auto* value = doc->get("secret")) {
                    if (auto s = value->as_string(); s && !s->empty()) return *s;
                }
            }
        }
    }
    return random_secret();
}

}  // namespace velq::config
