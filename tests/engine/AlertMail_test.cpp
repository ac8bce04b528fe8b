// Alert e-mail against a small SMTP server of the test's own on loopback: STARTTLS with a certificate
// made here under a private test CA (handed to the sender as its trust file), a login, one message.
#include "TestRoot.h"
#include "engine/alerts/EmailThread.h"
#include "engine/state/EngineState.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// ---- a private CA and a server certificate for "localhost" ----

struct Pki {
    std::string caPem;   // the CA certificate (the sender's trust file)
    std::string certPem; // the server's certificate, signed by the CA
    std::string keyPem;  // the server's key
};

// Writes the certificate into a memory BIO and copies its bytes into a std::string before freeing
// the BIO, because the pointer from BIO_get_mem_data points into the BIO's own buffer.
std::string Pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// The key is written with no cipher and no passphrase, so QSslKey in Serve can load it without a
// password.
std::string Pem(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

// Builds one extension from OpenSSL's configuration text with both issuer and subject set in the
// context, so values such as "hash" and "keyid" are computed from the right certificates. A failed
// gtest ASSERT here returns from AddExt only.
void AddExt(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    // X509_add_ext stores its own copy, so the extension built above is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
}

// Makes a certificate for key, signed with signer under SHA-256. With no issuer it is self-signed:
// its issuer name is its own subject and the extension context uses itself. With ca set it gets CA
// extensions; otherwise it gets server extensions.
X509* MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* cn, long serial, bool ca) {
    X509* x = X509_new();
    // The version field counts from zero, so 2 yields an X.509 v3 certificate, which the
    // extensions below need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // Valid from one hour back to one day ahead, so a clock slightly behind still accepts it
    // during the test.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // The subject is filled in first, so a self-signed certificate copies the CN it just received
    // as its issuer name.
    X509_set_issuer_name(x, X509_get_subject_name(issuer ? issuer : x));
    X509* iss = issuer ? issuer : x;
    if (ca) {
        AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
        AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The subject key identifier is needed because the server certificate's "keyid" authority
        // identifier is taken from it.
        AddExt(x, iss, NID_subject_key_identifier, "hash");
    } else {
        AddExt(x, iss, NID_basic_constraints, "CA:FALSE");
        AddExt(x, iss, NID_subject_alt_name, "DNS:localhost");
        AddExt(x, iss, NID_ext_key_usage, "serverAuth");
        AddExt(x, iss, NID_authority_key_identifier, "keyid");
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
}

// The certificates are built once, on the first call, as a function-local static, and are shared
// by every test and every server thread. Both keys are P-256 EC keys, which is why Serve loads the
// key as QSsl::Ec. The OpenSSL objects are freed once their PEM copies exist.
const Pki& TestPki() {
    static const Pki pki = [] {
        Pki p;
        EVP_PKEY* caKey = EVP_EC_gen("P-256");
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* ca = MakeCert(caKey, caKey, nullptr, "Alert Mail Test CA", 1, true);
        X509* cert = MakeCert(key, caKey, ca, "localhost", 2, false);
        p.caPem = Pem(ca);
        p.certPem = Pem(cert);
        p.keyPem = Pem(key);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
        return p;
    }();
    return pki;
}

// ---- the fake SMTP server ----

struct Session {
    // Set only after the server side of the STARTTLS handshake has succeeded.
    bool tls = false;
    // Set when the handshake after STARTTLS did not complete within its wait; the session then
    // ends.
    bool handshakeFailed = false;
    std::vector<std::string> commands; // every command line received
    std::string authUser, authPassword;
    std::string mailFrom;
    std::vector<std::string> rcpt;
    // Counts DATA exchanges that reached the end of the message, so a value of 0 means no message
    // was handed over.
    int dataCount = 0;
    std::string data; // the message, dot-unstuffed, lines ended by CR LF
};

// Hands over the accepted descriptors themselves: one wait may accept several connections.
class SslServer : public QTcpServer {
public:
    // Descriptors accepted but not yet served. Run takes them in arrival order.
    std::deque<qintptr> pending;

protected:
    // Overrides the default, which would wrap the connection in a QTcpSocket, and keeps only the
    // descriptor. Serve can then put it into a QSslSocket that can switch to TLS partway through.
    void incomingConnection(qintptr fd) override { pending.push_back(fd); }
};

// A one-thread SMTP server. It serves accepted connections one after another, records each as a
// Session under the mutex, and stops after Options::sessions sessions have ended or when
// destroyed.
class FakeSmtp {
public:
    struct Options {
        bool offerStartTls = true;
        // The match is a plain substring search over the whole RCPT line, so "," refuses any
        // recipient text that contains a comma.
        std::string refuseRcptWith; // a recipient holding this text gets 550
        // The number of sessions Run serves before it stops accepting. Later connections are
        // closed unserved.
        int sessions = 1;
    };

    // The worker thread creates and owns the listening server. It hands the chosen port back
    // through the promise, and the constructor blocks on the future, so Port() is valid as soon as
    // construction returns.
    explicit FakeSmtp(Options o) : opt(std::move(o)) {
        std::promise<int> ready;
        std::future<int> portFuture = ready.get_future();
        worker = std::thread([this, &ready] { Run(ready); });
        port = portFuture.get();
    }
    // Run checks stop only between sessions and waits. If a session is in progress, join waits for
    // it to end, which can take up to ReadLine's timeout.
    ~FakeSmtp() {
        stop = true;
        worker.join();
    }

    int Port() const { return port; }
    // Waits until the expected sessions have ended (or ms pass); the sessions seen.
    std::vector<Session> Sessions(int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (finished.load() < opt.sessions && t.elapsed() < ms)
            QThread::msleep(10);
        std::lock_guard<std::mutex> lock(mutex);
        return sessions;
    }
    // The number of connections accepted so far. Tests use 0 to show the sender never opened a
    // connection.
    int Connections() const { return connections.load(); }

private:
    // Alternates between waiting up to 50 ms for connections, when none are queued, and serving
    // the oldest queued one synchronously. Because one session is served at a time, a second
    // client waits in pending until the first session ends.
    void Run(std::promise<int>& ready) {
        SslServer server;
        server.listen(QHostAddress::LocalHost, 0);
        ready.set_value(server.serverPort());
        while (!stop && finished.load() < opt.sessions) {
            if (server.pending.empty()) {
                bool timedOut = false;
                server.waitForNewConnection(50, &timedOut);
                // pending was empty before this wait, so its size is exactly the number of
                // connections this wait accepted.
                connections += static_cast<int>(server.pending.size());
                continue;
            }
            const qintptr fd = server.pending.front();
            server.pending.pop_front();
            Session s;
            Serve(fd, s);
            {
                std::lock_guard<std::mutex> lock(mutex);
                sessions.push_back(s);
            }
            ++finished;
        }
        // Connections never served have no socket object to close them, so their descriptors are
        // closed here.
        for (qintptr fd : server.pending)
            ::close(static_cast<int>(fd));
    }

    // Waits up to 10 s for each chunk until a whole line is buffered, then strips every trailing
    // CR and LF, so both "x\r\n" and "x\n" give "x". It returns false on a timeout or a closed
    // connection. After STARTTLS the same calls read decrypted text.
    static bool ReadLine(QSslSocket& sock, std::string& line) {
        while (!sock.canReadLine())
            if (!sock.waitForReadyRead(10000))
                return false;
        line = sock.readLine().toStdString();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return true;
    }

    // Flushes and waits up to 5 s so each reply is on the wire before the next command is read.
    static void Send(QSslSocket& sock, const std::string& text) {
        sock.write(text.data(), static_cast<qint64>(text.size()));
        sock.flush();
        sock.waitForBytesWritten(5000);
    }

    // A case-insensitive prefix test in which only the line is upper-cased. word must therefore be
    // given in upper case; "ehlo x" matches "EHLO".
    static bool Starts(const std::string& line, const char* word) {
        const std::string w(word);
        if (line.size() < w.size())
            return false;
        for (size_t i = 0; i < w.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(line[i])) != w[i])
                return false;
        return true;
    }

    // A minimal SMTP dialogue. EHLO offers STARTTLS only before TLS and AUTH PLAIN only after it,
    // so a client that logs in must have upgraded first. Any command is accepted at any point; the
    // recorded fields are what the tests inspect.
    void Serve(qintptr fd, Session& s) {
        QSslSocket sock;
        sock.setSocketDescriptor(fd);
        Send(sock, "220 fake.test ESMTP\r\n");
        std::string line;
        while (ReadLine(sock, line)) {
            // Every line is recorded, including the AUTH line with its encoded credentials, so
            // tests can scan what was sent in clear.
            s.commands.push_back(line);
            if (Starts(line, "EHLO") || Starts(line, "HELO")) {
                std::string reply = "250-fake.test\r\n";
                if (!s.tls && opt.offerStartTls)
                    reply += "250-STARTTLS\r\n";
                if (s.tls)
                    reply += "250-AUTH PLAIN\r\n";
                reply += "250 8BITMIME\r\n";
                Send(sock, reply);
            } else if (Starts(line, "STARTTLS")) {
                // A second STARTTLS, or one when it is not offered, gets 502 and the session
                // continues in its current state.
                if (!opt.offerStartTls || s.tls) {
                    Send(sock, "502 5.5.1 Not offered\r\n");
                    continue;
                }
                // The 220 reply goes out in clear before the handshake, because the client starts
                // TLS only after reading it.
                Send(sock, "220 2.0.0 Ready to start TLS\r\n");
                sock.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(TestPki().certPem)));
                sock.setPrivateKey(QSslKey(QByteArray::fromStdString(TestPki().keyPem), QSsl::Ec));
                // The server asks for no client certificate. Only the client verifies the server
                // certificate.
                sock.setPeerVerifyMode(QSslSocket::VerifyNone);
                sock.startServerEncryption();
                // A client that rejects the certificate makes the handshake fail here, which ends
                // the session before any login.
                if (!sock.waitForEncrypted(10000)) {
                    s.handshakeFailed = true;
                    break;
                }
                s.tls = true;
            } else if (Starts(line, "AUTH PLAIN")) {
                // "AUTH PLAIN " is 11 characters; anything after it is the initial response.
                // Otherwise the server sends an empty 334 challenge and the next line carries the
                // response.
                std::string arg = line.size() > 11 ? line.substr(11) : "";
                if (arg.empty()) {
                    Send(sock, "334 \r\n");
                    if (!ReadLine(sock, arg))
                        break;
                }
                const QByteArray plain = QByteArray::fromBase64(QByteArray::fromStdString(arg));
                const QList<QByteArray> parts = plain.split('\0');
                if (parts.size() == 3) {
                    s.authUser = parts[1].toStdString();
                    s.authPassword = parts[2].toStdString();
                }
                Send(sock, "235 2.7.0 Accepted\r\n");
            } else if (Starts(line, "MAIL FROM:")) {
                s.mailFrom = line.substr(10);
                Send(sock, "250 2.1.0 Ok\r\n");
            } else if (Starts(line, "RCPT TO:")) {
                // The recipient is recorded even when it is refused below, so tests can see
                // exactly what the client asked for.
                s.rcpt.push_back(line.substr(8));
                if (!opt.refuseRcptWith.empty() && line.find(opt.refuseRcptWith) != std::string::npos)
                    Send(sock, "550 5.1.1 No such user\r\n");
                else
                    Send(sock, "250 2.1.5 Ok\r\n");
            } else if (Starts(line, "DATA")) {
                Send(sock, "354 End data with <CR><LF>.<CR><LF>\r\n");
                std::string d;
                // Reads up to the line holding only "." and removes one leading dot from each
                // other line, so a sent "..x" is stored as ".x". Lines are rejoined with CR LF
                // whatever ending they arrived with.
                while (ReadLine(sock, line) && line != ".")
                    d += (line.rfind(".", 0) == 0 ? line.substr(1) : line) + "\r\n";
                s.data = d;
                ++s.dataCount;
                Send(sock, "250 2.0.0 Queued\r\n");
            } else if (Starts(line, "QUIT")) {
                Send(sock, "221 2.0.0 Bye\r\n");
                break;
            } else if (Starts(line, "RSET") || Starts(line, "NOOP")) {
                Send(sock, "250 2.0.0 Ok\r\n");
            } else {
                Send(sock, "500 5.5.2 Unknown command\r\n");
            }
        }
        // Waits up to 1 s for the disconnect unless the socket is already unconnected, so the
        // client sees the close before the next session starts.
        sock.disconnectFromHost();
        if (sock.state() != QAbstractSocket::UnconnectedState)
            sock.waitForDisconnected(1000);
    }

    Options opt;
    std::thread worker;
    int port = 0;
    std::atomic<bool> stop{false};
    // Read by the test thread in Sessions() while Run increments it, hence atomic; sessions itself
    // is guarded by mutex.
    std::atomic<int> finished{0};
    std::atomic<int> connections{0};
    std::mutex mutex;
    std::vector<Session> sessions;
};

// ---- reading a received message ----

struct Message {
    std::map<std::string, std::vector<std::string>> headers; // name (lower case) -> values, unfolded
    std::vector<std::string> headerLines;                    // the physical header lines
    std::string text;                                        // the decoded text part
};

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "=" followed by CR LF is a soft line break and is dropped. "=" followed by two hex digits
// becomes that byte, e.g. "=3D" gives "=". An "=" with fewer than two characters after it is
// copied literally.
std::string DecodeQuotedPrintable(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '=' && in.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else if (in[i] == '=' && i + 2 < in.size()) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// Splits data at the first blank line into header and body; if there is none, all of data is
// header and the body is empty. Folded header lines are joined to the previous value with their
// leading blank kept, e.g. "Subject: a" then " b" gives "a b". Names are lower-cased, and a line
// without a colon becomes a name with an empty value.
Message Parse(const std::string& data) {
    Message m;
    const size_t split = data.find("\r\n\r\n");
    const std::string head = data.substr(0, split);
    std::vector<std::string> lines;
    size_t at = 0;
    // The final segment has no CR LF after it. It is taken when find fails, and the loop then ends
    // because at passes the end.
    while (at <= head.size()) {
        size_t end = head.find("\r\n", at);
        if (end == std::string::npos)
            end = head.size();
        lines.push_back(head.substr(at, end - at));
        at = end + 2;
    }
    m.headerLines = lines;
    std::string name, value;
    auto flush = [&] {
        if (!name.empty())
            m.headers[Lower(name)].push_back(value);
        name.clear();
    };
    for (const std::string& l : lines) {
        if (!l.empty() && (l[0] == ' ' || l[0] == '\t')) {
            value += l;
            continue;
        }
        flush();
        const size_t colon = l.find(':');
        name = l.substr(0, colon);
        value = colon == std::string::npos ? "" : l.substr(colon + 1);
        // Removes all leading spaces from the value, but not tabs.
        while (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
    }
    flush();

    // The text part of the multipart body.
    const std::string body = split == std::string::npos ? "" : data.substr(split + 4);
    // Only the first Content-Type value is used. Without a boundary there, text stays empty, so
    // single-part messages yield no text.
    const std::string type = m.headers["content-type"].empty() ? "" : m.headers["content-type"][0];
    const size_t b = type.find("boundary=");
    if (b == std::string::npos)
        return m;
    std::string boundary = type.substr(b + 9);
    if (!boundary.empty() && boundary[0] == '"')
        boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    const size_t partStart = body.find(delimiter);
    const size_t partHeadEnd = body.find("\r\n\r\n", partStart);
    const size_t partEnd = body.find("\r\n" + delimiter, partHeadEnd);
    if (partStart == std::string::npos || partHeadEnd == std::string::npos || partEnd == std::string::npos)
        return m;
    // Only the first part is taken, from the end of its headers up to the CR LF before the next
    // delimiter. It is decoded as quoted-printable whatever its transfer encoding says; text
    // containing no "=" passes unchanged.
    m.text = DecodeQuotedPrintable(body.substr(partHeadEnd + 4, partEnd - partHeadEnd - 4));
    return m;
}

// Decodes only encoded words written exactly as "=?UTF-8?B?...?=" and leaves other text as it is.
// For example, "=?UTF-8?B?QQ==?= =?UTF-8?B?Qg==?=" gives "AB".
std::string DecodeEncodedWords(std::string v) {
    std::string out;
    size_t at = 0;
    while (true) {
        const size_t s = v.find("=?UTF-8?B?", at);
        if (s == std::string::npos) {
            out += v.substr(at);
            break;
        }
        out += v.substr(at, s - at);
        const size_t e = v.find("?=", s + 10);
        out += QByteArray::fromBase64(QByteArray::fromStdString(v.substr(s + 10, e - s - 10))).toStdString();
        at = e + 2;
        // Only one blank directly followed by "=?" is skipped. With two blanks between words, both
        // stay in the output.
        while (at < v.size() && (v[at] == ' ' || v[at] == '\t') && v.find("=?", at) == at + 1)
            ++at; // blanks between two encoded words are not part of the text
    }
    return out;
}

// ---- the fixture ----

class AlertMail : public ::testing::Test {
protected:
    // Starts the trace and writes the test CA to the trust file each Link hands the sender. The
    // temporary ofstream closes at the end of its statement, so the file is complete before any
    // send.
    void SetUp() override {
        StartTrace(Locations::TraceFile("Kiovaapp.txt"), "");
        trustFile = root.at("/test-ca.pem");
        std::ofstream(trustFile) << TestPki().caPem;
    }

    TMailLink Link(int port) const {
        TMailLink l;
        l.Server = "localhost";
        l.Login = "alerts@site.test";
        l.Password = "s3cret-Pa55";
        l.Port = port;
        l.TrustFile = trustFile;
        return l;
    }
    std::string trace() const { return root.read("/var/log/kiovahub/Kiovaapp.txt"); }
    size_t count(const std::string& text) const {
        const std::string t = trace();
        size_t n = 0;
        // The search resumes one character past each hit, so overlapping hits count too. The trace
        // markers used in these tests do not overlap themselves.
        for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1))
            ++n;
        return n;
    }
    // Waits until n sends have ended, one way or the other.
    bool waitEnded(size_t n = 1, int ms = 20000) const {
        QElapsedTimer t;
        t.start();
        while (count("EMAIL: Sent.") + count("EMAIL Exception: ") < n && t.elapsed() < ms)
            QThread::msleep(10);
        return count("EMAIL: Sent.") + count("EMAIL Exception: ") >= n;
    }

    TestRoot root;
    std::string trustFile;
};

} // namespace

TEST_F(AlertMail, SendsOneMessageOverVerifiedTlsAfterLoggingIn) {
    // Default options: STARTTLS offered, no refused recipient, one session.
    FakeSmtp server({});
    const std::string body = "Cam 3 is now down. \r\nLOCATION: Store 5\r\nTICKET_NBR: 004711";
    TEmailThread::Create("ops@site.test", "Alert for Cam 3", body, Link(server.Port()));
    ASSERT_TRUE(waitEnded());

    const std::vector<Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const Session& s = sessions[0];
    EXPECT_TRUE(s.tls);
    EXPECT_EQ(s.authUser, "alerts@site.test");
    EXPECT_EQ(s.authPassword, "s3cret-Pa55");
    EXPECT_EQ(s.mailFrom, "<alerts@site.test>"); // the login, as servers that check the sender want
    ASSERT_EQ(s.rcpt.size(), 1u);
    EXPECT_EQ(s.rcpt[0], "<ops@site.test>");
    EXPECT_EQ(s.dataCount, 1);

    // Nothing but the greeting, EHLO and STARTTLS went in clear.
    ASSERT_GE(s.commands.size(), 2u);
    // commands[0] is the EHLO before TLS, so the second command must be STARTTLS, with the AUTH
    // line only after the upgrade.
    EXPECT_EQ(s.commands[1], "STARTTLS");

    Message m = Parse(s.data);
    ASSERT_EQ(m.headers["subject"].size(), 1u);
    EXPECT_EQ(m.headers["subject"][0], "Alert for Cam 3");
    ASSERT_EQ(m.headers["to"].size(), 1u);
    EXPECT_EQ(m.headers["to"][0], "ops@site.test");
    ASSERT_EQ(m.headers["from"].size(), 1u);
    EXPECT_EQ(m.headers["from"][0], "alerts@site.test");
    EXPECT_EQ(m.headers["date"].size(), 1u);
    // The body's space before a line break must survive the sender's encoding and Parse's
    // decoding.
    EXPECT_EQ(m.text, body);

    const std::string t = trace();
    EXPECT_NE(t.find("EMAIL: Sending."), std::string::npos);
    EXPECT_LT(t.find("EMAIL: Sending."), t.find("EMAIL: Sent."));
    EXPECT_NE(t.find("SMTPStatus: "), std::string::npos);
    EXPECT_NE(t.find("SSLStatus: "), std::string::npos);
    EXPECT_EQ(t.find("EMAIL Exception"), std::string::npos);
    EXPECT_EQ(t.find("s3cret-Pa55"), std::string::npos);
    EXPECT_EQ(t.find(QByteArray("s3cret-Pa55").toBase64().toStdString()), std::string::npos);
    // The length 29 is given because the text holds NULs: 1 + 16 for the user + 1 + 11 for the
    // password. Without it QByteArray would stop at the first NUL.
    EXPECT_EQ(t.find(QByteArray("\0alerts@site.test\0s3cret-Pa55", 29).toBase64().toStdString()),
              std::string::npos);
}

TEST_F(AlertMail, AServerWithoutStartTlsGetsNeitherLoginNorMessage) {
    FakeSmtp::Options o;
    o.offerStartTls = false;
    // Without STARTTLS in the EHLO reply, the test expects the client to stop before AUTH or MAIL.
    FakeSmtp server(o);
    TEmailThread::Create("ops@site.test", "Alert for Cam 3", "body", Link(server.Port()));
    ASSERT_TRUE(waitEnded());
    const std::vector<Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const Session& s = sessions[0];
    EXPECT_FALSE(s.tls);
    EXPECT_TRUE(s.authPassword.empty());
    EXPECT_TRUE(s.mailFrom.empty());
    EXPECT_EQ(s.dataCount, 0);
    // Scans each cleartext command for any part of the password.
    for (const std::string& c : s.commands)
        EXPECT_EQ(c.find("s3cret"), std::string::npos) << c;
    EXPECT_EQ(count("EMAIL Exception: "), 1u);
    EXPECT_EQ(count("EMAIL: Sent."), 0u);
    EXPECT_EQ(count("EMAIL: Sending."), 0u);
}

TEST_F(AlertMail, ACertificateThatIsNotTrustedOrNamesAnotherHostFailsTheSend) {
    struct Case {
        const char* what;
        std::string server;
        bool ownTrust;
    } cases[] = {
        {"system store only", "localhost", false}, // the test CA is in no system store
        {"name mismatch", "127.0.0.1", true},      // the certificate names localhost only
    };
    size_t ended = 0;
    for (const Case& c : cases) {
        // Each case gets its own server, while ended keeps counting across cases because the trace
        // is shared.
        FakeSmtp server({});
        TMailLink l = Link(server.Port());
        l.Server = c.server;
        // With no trust file the sender has only the system store, which does not hold the test
        // CA.
        if (!c.ownTrust)
            l.TrustFile.clear();
        TEmailThread::Create("ops@site.test", "Alert for Cam 3", "body", l);
        ASSERT_TRUE(waitEnded(++ended)) << c.what;
        const std::vector<Session> sessions = server.Sessions();
        ASSERT_EQ(sessions.size(), 1u) << c.what;
        // The client gives up before its login: the server never sees the account.
        EXPECT_TRUE(sessions[0].authUser.empty()) << c.what;
        EXPECT_TRUE(sessions[0].authPassword.empty()) << c.what;
        EXPECT_EQ(sessions[0].dataCount, 0) << c.what;
    }
    EXPECT_EQ(count("EMAIL Exception: "), 2u);
    EXPECT_EQ(count("EMAIL: Sent."), 0u);
    EXPECT_EQ(count("EMAIL: Sending."), 0u);
    const std::string t = trace();
    // These are the verification texts expected for the two cases, in the trace as the exception's
    // reason.
    EXPECT_NE(t.find("EMAIL Exception: SSL peer certificate"), std::string::npos);
    EXPECT_NE(t.find("unable to get local issuer certificate"), std::string::npos);
    EXPECT_NE(t.find("no alternative certificate subject name matches"), std::string::npos);
}

TEST_F(AlertMail, ARefusedRecipientIsTracedAsAFailure) {
    // Several addresses in one text are one recipient, refused by the server as such.
    FakeSmtp::Options o;
    // Any recipient text containing a comma is refused, so passing both addresses as one RCPT line
    // gets 550.
    o.refuseRcptWith = ",";
    FakeSmtp server(o);
    TEmailThread::Create("ops@site.test,boss@site.test", "Alert for Cam 3", "body", Link(server.Port()));
    ASSERT_TRUE(waitEnded());
    const std::vector<Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].rcpt.size(), 1u);
    EXPECT_EQ(sessions[0].rcpt[0], "<ops@site.test,boss@site.test>");
    EXPECT_EQ(sessions[0].dataCount, 0);
    EXPECT_EQ(count("EMAIL Exception: "), 1u);
    EXPECT_NE(trace().find("550"), std::string::npos);
    EXPECT_EQ(count("EMAIL: Sent."), 0u);
}

TEST_F(AlertMail, LineBreaksInTheSubjectOrBodyNeverMakeHeadersOrCommands) {
    struct Case {
        std::string subject;
        std::string body;
        std::string subjectShown;
        std::string bodyReceived;
    } cases[] = {
        {"Alert for Cam\r\nBcc: evil@attacker.test", "x", "Alert for Cam  Bcc: evil@attacker.test", "x"},
        {"Alert for Cam\nX-Injected: 1\r\n\r\nfake body", "x", "Alert for Cam X-Injected: 1    fake body",
         "x"},
        {"Alert for Cam\xC3\xA9ra 2", "Cam\xC3\xA9ra 2 is now OK. ", "Alert for Cam\xC3\xA9ra 2",
         "Cam\xC3\xA9ra 2 is now OK. "},
        // An alert from a Windows-1252 monitor arrives as UTF-8.
        {"Alert for Cam\xe9ra 2", "Cam\xe9ra 2 \x80 OK. ", "Alert for Cam\xC3\xA9ra 2",
         "Cam\xC3\xA9ra 2 \xE2\x82\xAC OK. "},
        {"Alert for " + std::string(1200, 'A'), "x", "Alert for " + std::string(1200, 'A'), "x"},
        {"Alert for Cam 4",
         "line one\r\n.\r\nMAIL FROM:<evil@attacker.test>\r\n.leading dot\nbare LF\rbare CR",
         "Alert for Cam 4",
         "line one\r\n.\r\nMAIL FROM:<evil@attacker.test>\r\n.leading dot\r\nbare LF\r\nbare CR"},
    };
    FakeSmtp::Options o;
    // One session per case on a single server. Each send is awaited before the next, and the
    // server serves in order, so sessions[i] belongs to cases[i].
    o.sessions = static_cast<int>(std::size(cases));
    FakeSmtp server(o);
    size_t ended = 0;
    for (const Case& c : cases) {
        TEmailThread::Create("ops@site.test", c.subject, c.body, Link(server.Port()));
        ASSERT_TRUE(waitEnded(++ended));
    }
    const std::vector<Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), std::size(cases));
    for (size_t i = 0; i < sessions.size(); ++i) {
        const Session& s = sessions[i];
        const Case& c = cases[i];
        EXPECT_EQ(s.dataCount, 1) << i;
        ASSERT_EQ(s.rcpt.size(), 1u) << i;
        EXPECT_EQ(s.mailFrom, "<alerts@site.test>") << i;
        Message m = Parse(s.data);
        EXPECT_TRUE(m.headers["bcc"].empty()) << i;
        EXPECT_TRUE(m.headers["x-injected"].empty()) << i;
        for (const std::string& l : m.headerLines) {
            // 998 is the line-length limit of the Internet Message Format, excluding CR LF.
            EXPECT_LE(l.size(), 998u) << i;
            for (unsigned char ch : l)
                EXPECT_LT(ch, 128) << i; // headers stay 7-bit
        }
        ASSERT_EQ(m.headers["subject"].size(), 1u) << i;
        EXPECT_EQ(DecodeEncodedWords(m.headers["subject"][0]), c.subjectShown) << i;
        // In the last case the lines "." and ".leading dot" must arrive intact after the server
        // unstuffs dots, while bare LF and bare CR arrive as CR LF.
        EXPECT_EQ(m.text, c.bodyReceived) << i;
    }
    EXPECT_EQ(count("EMAIL: Sent."), std::size(cases));
}

TEST_F(AlertMail, ARecipientThatIsNotOnePlainAddressIsRefusedBeforeConnecting) {
    FakeSmtp server({});
    // Each address holds a line break, brackets, a list, or nothing, so none is one plain address.
    const std::string bad[] = {"ops@site.test\r\nRCPT TO:<evil@attacker.test>", "ops@site.test>\r\nDATA",
                               "<ops@site.test>", "ops@site.test, boss@site.test", ""};
    size_t ended = 0;
    for (const std::string& address : bad) {
        TEmailThread::Create(address, "Alert for Cam 3", "body", Link(server.Port()));
        ASSERT_TRUE(waitEnded(++ended)) << address;
    }
    EXPECT_EQ(count("EMAIL Exception: "), std::size(bad));
    // No connection at all shows the addresses were refused before any network activity.
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(trace().find("evil@attacker.test"), std::string::npos);
}

TEST_F(AlertMail, AnEmptyOrMalformedServerSettingIsTracedAndNothingIsSent) {
    FakeSmtp server({});
    // The engine's own settings: an empty server, as after a start-up without one.
    TEngineState engine;
    engine.MailServer = "";
    engine.MailLogin = "alerts@site.test";
    engine.MailPassword = "s3cret-Pa55";
    // The link built from engine settings with an empty server should fail like an explicit one.
    TEmailThread::Create("ops@site.test", "Alert for Cam 3", "body", engine.AlertMailLink());
    ASSERT_TRUE(waitEnded(1));

    TMailLink l = Link(server.Port());
    for (const std::string& s : {std::string("  "), std::string("mail.site.test/evil"),
                                 std::string("user@localhost"), std::string("localhost:25")}) {
        l.Server = s;
        TEmailThread::Create("ops@site.test", "Alert for Cam 3", "body", l);
    }
    // The total of 5 counts the send from the engine settings plus the four malformed servers.
    ASSERT_TRUE(waitEnded(5));
    EXPECT_EQ(count("EMAIL Exception: "), 5u);
    // Two of the five failures are expected to carry the no-server message; the others fail for
    // their own reasons.
    EXPECT_EQ(count("EMAIL Exception: No mail server is set."), 2u);
    EXPECT_EQ(count("EMAIL: Sending."), 0u);
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_EQ(trace().find("s3cret-Pa55"), std::string::npos);
}

TEST_F(AlertMail, TwoMailsInQuickSuccessionAreBothSent) {
    FakeSmtp::Options o;
    o.sessions = 2;
    FakeSmtp server(o);
    TEmailThread::Create("ops@site.test", "Alert for Cam 1", "first", Link(server.Port()));
    // Both sends start without waiting. The server serves one and queues the other, so both
    // sessions must complete.
    TEmailThread::Create("ops@site.test", "Alert for Cam 2", "second", Link(server.Port()));
    ASSERT_TRUE(waitEnded(2));
    const std::vector<Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 2u);
    std::vector<std::string> texts;
    for (const Session& s : sessions)
        texts.push_back(Parse(s.data).text);
    // Sorted because which send reaches the server first is not fixed.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(count("EMAIL: Sent."), 2u);
    EXPECT_EQ(count("EMAIL: Sending."), 2u);
}

TEST_F(AlertMail, ALoginThatIsNoAddressSendsAsTheSystemsSender) {
    FakeSmtp server({});
    TMailLink l = Link(server.Port());
    // A login without "@" is no address, so both envelope sender and From fall back to
    // AlertMailSender.
    l.Login = "kiosk";
    TEmailThread::Create("ops@site.test", "Alert", "body", l);
    ASSERT_TRUE(waitEnded());
    const std::vector<Session> sessions = server.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].authUser, "kiosk");
    EXPECT_EQ(sessions[0].mailFrom, std::string("<") + AlertMailSender + ">");
    Message m = Parse(sessions[0].data);
    ASSERT_EQ(m.headers["from"].size(), 1u);
    EXPECT_EQ(m.headers["from"][0], AlertMailSender);
}

TEST(AlertMailPieces, TheSenderIsTheLoginWhenItIsOneAddress) {
    const std::pair<const char*, const char*> cases[] = {
        {"alerts@site.test", "alerts@site.test"},
        {"kiosk", AlertMailSender},
        {"", AlertMailSender},
        {"@site.test", AlertMailSender},
        {"alerts@", AlertMailSender},
        {"a@b@c", AlertMailSender},
        {"two words@site.test", AlertMailSender},
        {"<alerts@site.test>", AlertMailSender},
        {"alerts@site.test\r\nBcc: x@y", AlertMailSender},
    };
    // Only a login that is exactly one bare address with a local part and a domain is used as the
    // sender. Any other form gives AlertMailSender.
    for (const auto& [login, sender] : cases)
        EXPECT_EQ(AlertMail::SenderAddress(login), sender) << login;
}

TEST(AlertMailPieces, SubjectHeaderCarriesAnySubjectOnSafeLines) {
    struct Case {
        std::string subject;
        std::string header;
    } cases[] = {
        {"Alert for Cam 3", "Subject: Alert for Cam 3"},
        {"a\r\nb\tc\x7f", "Subject: a  b c "},
        {"", "Subject: "},
        {"\xC3\xA9", "Subject: =?UTF-8?B?w6k=?="},
        {"\xe9", "Subject: =?UTF-8?B?w6k=?="}, // Windows-1252
    };
    // The second case shows CR, LF, tab and DEL each replaced by one space, which is why "a\r\nb"
    // becomes "a  b".
    for (const Case& c : cases)
        EXPECT_EQ(AlertMail::SubjectHeader(c.subject), c.header);

    // One hundred two-byte characters make 200 bytes of text.
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += "\xC3\xA9";
    const std::string longOne = AlertMail::SubjectHeader(hundred);
    EXPECT_EQ(longOne.rfind("Subject: =?UTF-8?B?", 0), 0u);
    // Skips the 9 characters of "Subject: " and removes the CR LFs. The blank left at each fold is
    // the single blank DecodeEncodedWords drops between words.
    QString unfolded = QString::fromStdString(longOne.substr(9));
    unfolded.replace("\r\n", "");
    EXPECT_EQ(DecodeEncodedWords(unfolded.toStdString()), hundred); // no character split between words
    // Folded: each continuation begins with a blank, and no other CR or LF appears.
    size_t at = 0, folds = 0;
    while ((at = longOne.find("\r\n", at)) != std::string::npos) {
        // After each CR LF the next character must be the continuation blank.
        EXPECT_EQ(longOne[at + 2], ' ');
        ++folds;
        at += 2;
    }
    EXPECT_EQ(folds, 4u); // 200 bytes: five words of 44, whole characters each
}

TEST(AlertMailPieces, ServerNamesBecomeUrlHostsOrAreRefused) {
    // Host names and IPv4 addresses pass unchanged. IPv6 addresses come out in brackets, and any
    // port, path, user part, blank, line break or malformed address gives an empty string.
    EXPECT_EQ(AlertMail::UrlHost("smtp.site.test"), "smtp.site.test");
    EXPECT_EQ(AlertMail::UrlHost("10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(AlertMail::UrlHost("::1"), "[::1]");
    EXPECT_EQ(AlertMail::UrlHost("[fe80::1]"), "[fe80::1]");
    for (const char* bad :
         {"", "-x", "a b", "a/b", "a@b", "a:25", "localhost:25", "a?b", "[::1", "::g", "a\r\nb"})
        EXPECT_EQ(AlertMail::UrlHost(bad), "") << bad;
}
