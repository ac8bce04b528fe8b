#pragma once
// Protection of secrets at rest: AES-256-GCM under the machine key (Locations::MachineKey(): 32 random
// bytes; made on first use with mode 0600, installed root:kiovahub 0640 for the service and the desktop
// users to share). A protected value is "enc1:" + base64(12-byte nonce | ciphertext | 16-byte tag).
#include <optional>
#include <stdexcept>
#include <string>

class ESecretBoxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace SecretBox {

inline constexpr const char* Prefix = "enc1:";
inline constexpr std::size_t KeySize = 32;

// True when the text carries the "enc1:" prefix (whether or not it decrypts).
bool IsProtected(const std::string& Stored);

// Protects Plain under the machine key, making the key (and its folder) when there is none. Raises
// ESecretBoxError when the key file is refused (wrong size, open to others, writable by the group) or
// cannot be made.
std::string Protect(const std::string& Plain);

// The plain text of a protected value; nothing when the text is not protected, is damaged, or the
// machine key is missing or refused. Never makes a key.
std::optional<std::string> Unprotect(const std::string& Stored);

// Why the machine key cannot be used: "" when it reads, else "is missing" or "cannot be read (...)"
// with the cause (the file refused, not the user's to read, of the wrong size).
std::string MachineKeyTrouble();

// The same over a given key of KeySize bytes (raise ESecretBoxError on a key of another size).
std::string Protect(const std::string& Plain, const std::string& Key);
std::optional<std::string> Unprotect(const std::string& Stored, const std::string& Key);

} // namespace SecretBox
