/*
 * Encrypts secrets with AES-256-GCM under a machine key file and stores them as Prefix plus base64
 * of nonce, ciphertext and tag. readKey reads the key file and refuses it unless it is a plain
 * file of KeySize bytes, closed to others and to group writes. Protect without a key argument
 * first makes a missing key through makeKey, while Unprotect and MachineKeyTrouble only read it.
 * Key bytes are wiped when their KeyBuffer ends.
 */
#include "support/SecretBox.h"

#include "support/Locations.h"

#include <QByteArray>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace SecretBox {

namespace {

constexpr int NonceSize = 12;
constexpr int TagSize = 16;

// Key material wiped when it goes out of scope.
struct KeyBuffer {
    std::string bytes;
    ~KeyBuffer() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

enum class KeyState { Ok, Missing, Refused };

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

KeyState readKey(const std::string& path, KeyBuffer& key, std::string& why) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        if (errno == ENOENT)
            return KeyState::Missing;
        why = std::strerror(errno);
        return KeyState::Refused;
    }
    struct stat st;
    // The checks run on the opened descriptor, so they describe the file that is read, not
    // whatever the path names later.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        return KeyState::Refused;
    }
    // A key others could read, or the group replace, protects nothing. The group may read it: the
    // service and the desktop users of the kiosk's group share it (installed root:kiovahub 0640).
    if ((st.st_mode & 027) != 0) {
        why = "open to others or writable by the group";
        return KeyState::Refused;
    }
    // A key of any other length is refused rather than cut or padded.
    if (st.st_size != static_cast<off_t>(KeySize)) {
        why = "wrong size";
        return KeyState::Refused;
    }
    key.bytes.assign(KeySize, '\0');
    std::size_t got = 0;
    while (got < KeySize) {
        ssize_t n = ::read(f.fd, key.bytes.data() + got, KeySize - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            why = "short read";
            return KeyState::Refused;
        }
        got += static_cast<std::size_t>(n);
    }
    return KeyState::Ok;
}

// Writes a fresh key under a temporary name and links it into place, so that a second process making
// the key at the same moment never sees a half-written file; whichever link lands first is the key.
void makeKey(const std::string& path) {
    // Everything up to the last "/" is the folder; the temporary file is made there so that the
    // later link stays on one file system.
    std::string dir = path.substr(0, path.find_last_of('/'));
    if (!Locations::MakePath(dir, 0755))
        throw ESecretBoxError("cannot create the folder of the machine key " + path);
    std::string tmp = dir + "/.machine.key.XXXXXX";
    Fd f;
    f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (f.fd < 0)
        throw ESecretBoxError("cannot create the machine key " + path + ": " + std::strerror(errno));
    KeyBuffer key;
    key.bytes.assign(KeySize, '\0');
    // The file is narrowed to 0600 before any key byte is written to it.
    bool ok = ::fchmod(f.fd, 0600) == 0 &&
              RAND_bytes(reinterpret_cast<unsigned char*>(key.bytes.data()), KeySize) == 1;
    std::size_t done = 0;
    while (ok && done < KeySize) {
        ssize_t n = ::write(f.fd, key.bytes.data() + done, KeySize - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(f.fd) == 0;
    // link() never replaces an existing key: when another process placed one first, EEXIST leaves
    // ours unused, and the caller then reads theirs.
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        ok = false;
    // errno is kept before unlink, which could change it; the temporary name is removed whether or
    // not the link succeeded.
    int err = errno;
    ::unlink(tmp.c_str());
    if (!ok)
        throw ESecretBoxError("cannot create the machine key " + path + ": " + std::strerror(err));
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx)
        throw ESecretBoxError("out of memory");
    return ctx;
}

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

} // namespace

bool IsProtected(const std::string& Stored) {
    return Stored.rfind(Prefix, 0) == 0;
}

std::string Protect(const std::string& Plain, const std::string& Key) {
    if (Key.size() != KeySize)
        throw ESecretBoxError("wrong key size");
    // Keeps every length handed to OpenSSL as an int, with the box size far from INT_MAX.
    if (Plain.size() > static_cast<std::size_t>(INT_MAX / 2))
        throw ESecretBoxError("secret too long");
    std::string box(NonceSize + Plain.size() + TagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(box.data());
    // A fresh random nonce for each call heads the box and serves as the IV, so the same secret
    // protected twice gives different text.
    if (RAND_bytes(out, NonceSize) != 1)
        throw ESecretBoxError("no random nonce");

    CipherCtx ctx = newCtx();
    int len = 0, fin = 0;
    bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(Key), out) == 1;
    // An empty secret skips the update; the final step still yields the tag, so the box is then
    // just nonce and tag.
    if (ok && !Plain.empty())
        ok = EVP_EncryptUpdate(ctx.get(), out + NonceSize, &len, bytes(Plain),
                               static_cast<int>(Plain.size())) == 1;
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + NonceSize + len, &fin) == 1 &&
         static_cast<std::size_t>(len + fin) == Plain.size() &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, out + NonceSize + Plain.size()) == 1;
    if (!ok)
        throw ESecretBoxError("encryption failed");
    // The box for a 5-byte secret is 12 + 5 + 16 = 33 bytes, which makes 44 base64 characters
    // after Prefix.
    QByteArray b64 = QByteArray(box.data(), static_cast<qsizetype>(box.size())).toBase64();
    return Prefix + b64.toStdString();
}

std::optional<std::string> Unprotect(const std::string& Stored, const std::string& Key) {
    if (Key.size() != KeySize)
        throw ESecretBoxError("wrong key size");
    if (!IsProtected(Stored))
        return std::nullopt;
    QByteArray text = QByteArray::fromStdString(Stored.substr(std::strlen(Prefix)));
    // Strict decoding: any character outside base64 makes the text unreadable instead of being
    // skipped.
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok)
        return std::nullopt;
    const QByteArray& box = decoded.decoded;
    // A box shorter than nonce plus tag cannot be valid, and the upper bound keeps cipherLen an
    // int.
    if (box.size() < NonceSize + TagSize || box.size() > INT_MAX / 2)
        return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(box.constData());
    const int cipherLen = static_cast<int>(box.size()) - NonceSize - TagSize;
    std::string plain(static_cast<std::size_t>(cipherLen), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());

    CipherCtx ctx = newCtx();
    int len = 0, fin = 0;
    unsigned char tag[TagSize];
    std::memcpy(tag, in + NonceSize + cipherLen, TagSize);
    bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NonceSize, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(Key), in) == 1;
    if (ok && cipherLen > 0)
        ok = EVP_DecryptUpdate(ctx.get(), out, &len, in + NonceSize, cipherLen) == 1;
    // The expected tag must be set before the final step, which fails when the key, nonce,
    // ciphertext or tag do not match; the partial plaintext is then wiped.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + len, &fin) == 1 && len + fin == cipherLen;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

std::string Protect(const std::string& Plain) {
    const std::string path = Locations::MachineKey();
    KeyBuffer key;
    std::string why;
    KeyState state = readKey(path, key, why);
    // Only a missing key is made; a refused one is reported and never replaced.
    if (state == KeyState::Missing) {
        makeKey(path);
        state = readKey(path, key, why);
    }
    if (state != KeyState::Ok)
        throw ESecretBoxError("machine key " + path + " refused: " + (why.empty() ? "missing" : why));
    return Protect(Plain, key.bytes);
}

std::string MachineKeyTrouble() {
    KeyBuffer key;
    std::string why;
    // Gives text to append to a message about the key, and an empty text when the key can be used.
    switch (readKey(Locations::MachineKey(), key, why)) {
    case KeyState::Ok:
        return "";
    case KeyState::Missing:
        return "is missing";
    case KeyState::Refused:
        break;
    }
    return "cannot be read (" + why + ")";
}

std::optional<std::string> Unprotect(const std::string& Stored) {
    if (!IsProtected(Stored))
        return std::nullopt;
    KeyBuffer key;
    std::string why;
    // Never makes a key: without a usable one, every stored secret reads as unreadable (nullopt).
    if (readKey(Locations::MachineKey(), key, why) != KeyState::Ok)
        return std::nullopt;
    return Unprotect(Stored, key.bytes);
}

} // namespace SecretBox
