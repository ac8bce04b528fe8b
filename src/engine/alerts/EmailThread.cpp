/*
 * Sends one alert e-mail over SMTP with libcurl, STARTTLS required and the server's certificate
 * and name verified. Create copies the mail settings (the engine's or a given TMailLink) into a
 * TEmailThread and hands its Execute to Workers::Start. Execute checks the server, recipient and
 * port, builds the headers and a UTF-8 quoted-printable body, sets the client up and sends.
 * Everything curl reports goes to the trace through Status, with the password masked, and the
 * password copy is wiped when the object is freed. The AlertMail helpers check addresses, fold the
 * subject, normalise line ends and check the host.
 */
#include "engine/alerts/EmailThread.h"

#include "engine/state/EngineState.h"
#include "support/TovyText.h"
#include "support/TraceStuff.h"
#include "support/Workers.h"

#include <QByteArray>
#include <QDateTime>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <arpa/inet.h>
#include <exception>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace AlertMail {

// Refuses empty text, spaces, control bytes, DEL, non-ASCII bytes and angle brackets, so the
// address fits in the To header and between the brackets of the recipient list without breaking a
// line; "a b@x" is refused.
bool PlainAddress(const std::string& Address) {
    if (Address.empty())
        return false;
    for (unsigned char c : Address)
        if (c <= 32 || c >= 127 || c == '<' || c == '>')
            return false;
    return true;
}

std::string SenderAddress(const std::string& Login) {
    const size_t at = Login.find('@');
    const bool address = PlainAddress(Login) && at != std::string::npos && at > 0 && at + 1 < Login.size() &&
                         Login.find('@', at + 1) == std::string::npos;
    return address ? Login : AlertMailSender;
}

// Control bytes become spaces, so the subject can never end the header line early.
std::string SubjectHeader(const std::string& Subject) {
    std::string clean = TextAsUtf8(Subject);
    bool ascii = true;
    for (char& ch : clean) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 32 || c == 127)
            ch = ' ';
        else if (c > 127)
            ascii = false;
    }
    const std::string head = "Subject: ";
    // Kept well below the hard limit of a header line.
    if (ascii && head.size() + clean.size() <= 900)
        return head + clean;

    // Encoded words of at most 45 bytes each (60 base64 characters), one per folded line, each
    // ending on a whole character. Not empty here.
    std::string out = head;
    // Each word takes up to 45 bytes, backing off while the next byte is a UTF-8 continuation byte
    // (10xxxxxx). With 44 ASCII bytes and then "é" (C3 A9), n starts at 45, clean[45] is A9, so n
    // drops to 44 and "é" goes whole into the next word. The n > 1 guard keeps the loop moving.
    for (size_t i = 0; i < clean.size();) {
        size_t n = std::min<size_t>(45, clean.size() - i);
        while (i + n < clean.size() && n > 1 && (static_cast<unsigned char>(clean[i + n]) & 0xC0) == 0x80)
            --n;
        const QByteArray b64 = QByteArray(clean.data() + i, static_cast<qsizetype>(n)).toBase64();
        if (i > 0)
            out += "\r\n ";
        out += "=?UTF-8?B?" + b64.toStdString() + "?=";
        i += n;
    }
    return out;
}

// Turns CR, LF and CRLF each into CRLF, as SMTP requires: "a\rb\nc\r\nd" gives "a\r\nb\r\nc\r\nd".
// A CR followed by LF counts as one line end, not two.
std::string BodyLines(const std::string& Body) {
    std::string out;
    out.reserve(Body.size() + Body.size() / 16);
    for (size_t i = 0; i < Body.size(); ++i) {
        const char c = Body[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < Body.size() && Body[i + 1] == '\n')
                ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// A host name or dotted IPv4 address (letters, digits, '.', '-', '_', starting with a letter or
// digit) is returned as it is. Anything else must parse as IPv6, bare or bracketed, and comes back
// bracketed for the URL: "::1" gives "[::1]". "mail.x:25" gives "", which Execute refuses.
std::string UrlHost(const std::string& Server) {
    if (Server.empty())
        return {};
    auto alnum = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    bool name = alnum(static_cast<unsigned char>(Server.front()));
    for (unsigned char c : Server)
        if (!alnum(c) && c != '.' && c != '-' && c != '_')
            name = false;
    if (name)
        return Server;

    std::string v6 = Server;
    if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']')
        v6 = v6.substr(1, v6.size() - 2);
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, v6.c_str(), &parsed) != 1)
        return {};
    return "[" + v6 + "]";
}

} // namespace AlertMail

namespace {

// The status lines that come from the TLS layer rather than from the mail exchange.
bool TlsLine(const std::string& Line) {
    // Only picks the trace prefix: a line holding any of these marks is traced as SSL status,
    // every other line as SMTP status.
    static const char* const marks[] = {"TLS",         "SSL",     "ALPN",    "CAfile",      "CApath",
                                        "certificate", "subject", "issuer:", "start date:", "expire date:"};
    for (const char* m : marks)
        if (Line.find(m) != std::string::npos)
            return true;
    return false;
}

// SOCK_CLOEXEC keeps the mail socket from being inherited by any program this process later
// executes.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* Address) {
    return ::socket(Address->family, Address->socktype | SOCK_CLOEXEC, Address->protocol);
}

// User is the TEmailThread given as CURLOPT_DEBUGDATA. The text is split at '\n', and each
// trimmed, non-empty line is traced on its own. Returning 0 is what curl requires of a debug
// callback.
int OnDebug(CURL*, curl_infotype Type, char* Data, size_t Size, void* User) {
    // Only curl's own informational text: the commands sent carry the login, and are never traced.
    if (Type != CURLINFO_TEXT)
        return 0;
    auto* self = static_cast<TEmailThread*>(User);
    const std::string text(Data, Size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        if (!line.empty()) {
            if (TlsLine(line))
                self->OnSSLStatus(line);
            else
                self->OnSMTPStatus(line);
        }
        start = end + 1;
    }
    return 0;
}

// Called once connected, greeted, switched to TLS and logged in: the message itself goes next.
int OnConnected(void*, char*, char*, int, int) {
    TraceWrite("EMAIL: Sending.");
    return CURL_PREREQFUNC_OK;
}

// Owns the curl handle and the lists it refers to, so every way out of Execute, throws included,
// frees them. Verbose output and the debug callback are switched off before cleanup, so cleanup
// sends no more text to OnDebug. The handle goes before the MIME data and lists it points at.
struct TCurlParts {
    CURL* Handle = nullptr;
    curl_mime* Mime = nullptr;
    curl_slist* Headers = nullptr;
    curl_slist* Recipients = nullptr;
    ~TCurlParts() {
        if (Handle) {
            curl_easy_setopt(Handle, CURLOPT_VERBOSE, 0L);
            curl_easy_setopt(Handle, CURLOPT_DEBUGFUNCTION, nullptr);
            curl_easy_cleanup(Handle);
        }
        curl_mime_free(Mime);
        curl_slist_free_all(Headers);
        curl_slist_free_all(Recipients);
    }
};

void Check(CURLcode rc) {
    if (rc != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(rc));
}

// On failure curl_slist_append returns null and leaves the list untouched, so List is only
// replaced on success, and TCurlParts still frees the old list.
void AddHeader(curl_slist*& List, const std::string& Line) {
    curl_slist* grown = curl_slist_append(List, Line.c_str());
    if (!grown)
        throw std::runtime_error("Out of memory.");
    List = grown;
}

} // namespace

// Port and TrustFile are not set here. The local copy's password is wiped once the other Create
// has made its own copy.
void TEmailThread::Create(const std::string& Address, const std::string& Subject, const std::string& Body) {
    TEngineState& engine = Engine();
    TMailLink link;
    link.Server = engine.MailServer;
    link.Login = engine.MailLogin;
    link.Password = engine.MailPassword;
    Create(Address, Subject, Body, link);
    OPENSSL_cleanse(link.Password.data(), link.Password.size());
}

// call_once runs curl_global_init just once per process, before the first handle, even when alerts
// arrive together. The lambda owns the object, so the object and its password live until the
// lambda is freed.
void TEmailThread::Create(const std::string& Address, const std::string& Subject, const std::string& Body,
                          const TMailLink& Link) {
    static std::once_flag curlReady;
    std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<TEmailThread> self(new TEmailThread(Address, Subject, Body, Link));
    try {
        Workers::Start("e-mail", [self = std::move(self)] { self->Execute(); });
    } catch (const std::exception& e) {
        TraceWrite(std::string("EMAIL Exception: ") + e.what());
    }
}

TEmailThread::TEmailThread(const std::string& Address, const std::string& Subject, const std::string& Body,
                           const TMailLink& Link)
    : fAddress(Address), fSubject(Subject), fBody(Body), fLink(Link) {}

TEmailThread::~TEmailThread() {
    OPENSSL_cleanse(fLink.Password.data(), fLink.Password.size());
}

void TEmailThread::OnSMTPStatus(const std::string& Text) {
    Status("SMTPStatus: ", Text);
}

void TEmailThread::OnSSLStatus(const std::string& Text) {
    Status("SSLStatus: ", Text);
}

// Every occurrence of the password becomes "***", and the search resumes after the mask: with
// password "pw", "user pw pw" becomes "user *** ***". Control bytes then become spaces, so each
// status stays one trace line.
void TEmailThread::Status(const std::string& Prefix, std::string Text) {
    if (!fLink.Password.empty())
        for (size_t at = Text.find(fLink.Password); at != std::string::npos;
             at = Text.find(fLink.Password, at + 3))
            Text.replace(at, fLink.Password.size(), "***");
    for (char& c : Text)
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    TraceWrite(Prefix + Text);
}

void TEmailThread::Execute() {
    try {
        TCurlParts curl;
        char errorText[CURL_ERROR_SIZE] = "";

        // The message.
        const std::string server = Trim(fLink.Server);
        // Each check throws before any handle exists; the catch below traces the reason, and
        // nothing is sent.
        if (server.empty())
            throw std::runtime_error("No mail server is set.");
        const std::string host = AlertMail::UrlHost(server);
        if (host.empty())
            throw std::runtime_error("The mail server setting is not a host name or address.");
        if (!AlertMail::PlainAddress(fAddress))
            throw std::runtime_error("The recipient is not one plain e-mail address.");
        if (fLink.Port <= 0 || fLink.Port > 65535)
            throw std::runtime_error("The mail server port is out of range.");

        curl.Handle = curl_easy_init();
        if (!curl.Handle)
            throw std::runtime_error("The mail client could not be created.");
        CURL* h = curl.Handle;

        AddHeader(curl.Headers,
                  "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString());
        const std::string sender = AlertMail::SenderAddress(Trim(fLink.Login));
        AddHeader(curl.Headers, "From: " + sender);
        AddHeader(curl.Headers, "To: " + fAddress);
        AddHeader(curl.Headers, AlertMail::SubjectHeader(fSubject));
        AddHeader(curl.Recipients, "<" + fAddress + ">");

        curl.Mime = curl_mime_init(h);
        curl_mimepart* text = curl.Mime ? curl_mime_addpart(curl.Mime) : nullptr;
        if (!text)
            throw std::runtime_error("Out of memory.");
        // The body is converted to UTF-8, gets CRLF line ends, and is sent quoted-printable, so
        // non-ASCII bytes and long lines are encoded.
        const std::string body = AlertMail::BodyLines(TextAsUtf8(fBody));
        Check(curl_mime_data(text, body.data(), body.size()));
        Check(curl_mime_type(text, "text/plain; charset=UTF-8"));
        Check(curl_mime_encoder(text, "quoted-printable"));

        // The client: submission port, STARTTLS required, the server's certificate and name verified.
        const std::string url = "smtp://" + host + ":" + std::to_string(fLink.Port);
        Check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText));
        Check(curl_easy_setopt(h, CURLOPT_URL, url.c_str()));
        Check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp"));
        // CURLUSESSL_ALL makes the send fail when the server will not switch to TLS. VERIFYHOST 2
        // checks that the certificate names the host.
        Check(curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL)));
        Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L));
        Check(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L));
        // A trust file, when set, replaces curl's default certificate bundle.
        if (!fLink.TrustFile.empty())
            Check(curl_easy_setopt(h, CURLOPT_CAINFO, fLink.TrustFile.c_str()));
        // Without a login no authentication is attempted.
        if (!fLink.Login.empty()) {
            Check(curl_easy_setopt(h, CURLOPT_USERNAME, fLink.Login.c_str()));
            Check(curl_easy_setopt(h, CURLOPT_PASSWORD, fLink.Password.c_str()));
        }
        // curl keeps its own copy of string options, so the temporary string may go once the call
        // returns.
        Check(curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + sender + ">").c_str()));
        Check(curl_easy_setopt(h, CURLOPT_MAIL_RCPT, curl.Recipients));
        Check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.Headers));
        Check(curl_easy_setopt(h, CURLOPT_MIMEPOST, curl.Mime));
        // Connecting may take 30 seconds and the whole exchange 120 seconds. NOSIGNAL keeps curl's
        // timeouts from using signals in a process with other threads. FORBID_REUSE closes the
        // connection after the one message.
        Check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L));
        Check(curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L));
        Check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
        Check(curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L));
        Check(curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket));
        Check(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, OnDebug));
        Check(curl_easy_setopt(h, CURLOPT_DEBUGDATA, this));
        Check(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L));
        Check(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected));

        const CURLcode rc = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
        if (rc != CURLE_OK) {
            std::string message = curl_easy_strerror(rc);
            // curl's detailed text is appended only when there is any and it differs from the
            // generic text for the code.
            if (errorText[0] && message != errorText)
                message += std::string(": ") + errorText;
            throw std::runtime_error(message);
        }
        TraceWrite("EMAIL: Sent.");
    } catch (const std::exception& e) {
        // The text goes through Status, so a password echoed in an error message is masked here
        // too.
        Status("EMAIL Exception: ", e.what());
    } catch (...) {
        TraceWrite("EMAIL Exception: unknown error");
    }
}
