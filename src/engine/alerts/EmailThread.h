#pragma once
// Alert e-mail: each message is sent by a thread of its own over SMTP on the submission port, the
// connection switched to TLS by STARTTLS (required) with the server's certificate and name verified,
// then a login and one message. The thread is one of the program's counted workers and frees itself;
// the outcome is told only by the trace.
#include <string>

// Where and as whom an alert mail is sent. The engine fills Server, Login and Password from its
// start-up state. Port and TrustFile are never taken from the settings: they let the tests run their
// own TLS mail server on loopback.
struct TMailLink {
    std::string Server;
    std::string Login;
    std::string Password;
    int Port = 587;
    std::string TrustFile; // CA certificates (PEM) in place of the system's store; "" = the system's
};

// The sender address of an alert mail (envelope sender and From) when the login is not an address.
inline constexpr const char* AlertMailSender = "noreply@kiovahub.local";

class TEmailThread {
public:
    // Sends Body to Address with Subject through the engine's mail settings (read here, on the event
    // thread). Starts the thread at once and returns; the caller learns nothing of the outcome. The
    // texts are UTF-8 (legacy single-byte text is taken as Windows-1252); the body goes as text/plain,
    // quoted-printable.
    static void Create(const std::string& Address, const std::string& Subject, const std::string& Body);
    // The same through a given link.
    static void Create(const std::string& Address, const std::string& Subject, const std::string& Body,
                       const TMailLink& Link);

    ~TEmailThread();
    TEmailThread(const TEmailThread&) = delete;
    TEmailThread& operator=(const TEmailThread&) = delete;

    // Status lines of the mail client and of its TLS layer, traced as "SMTPStatus: " and
    // "SSLStatus: ". Both run on the sending thread.
    void OnSMTPStatus(const std::string& Status);
    void OnSSLStatus(const std::string& Status);

private:
    TEmailThread(const std::string& Address, const std::string& Subject, const std::string& Body,
                 const TMailLink& Link);
    void Execute();
    void Status(const std::string& Prefix, std::string Text);

    std::string fAddress;
    std::string fSubject;
    std::string fBody;
    TMailLink fLink;
};

// The pieces of a message, exposed for their own tests. Each returns text safe to place where it
// goes: no CR or LF from the input reaches a header.
namespace AlertMail {
// True when Address is one plain address: printable ASCII without blanks, "<" or ">".
bool PlainAddress(const std::string& Address);
// The sender of a mail sent with Login: the login itself when it is one plain address with a local
// part and a domain (many servers refuse any other sender), else AlertMailSender.
std::string SenderAddress(const std::string& Login);
// The "Subject: ..." header line (no line end): control characters become blanks; text that is not
// plain ASCII, or is long, is carried as RFC 2047 encoded words (UTF-8), folded.
std::string SubjectHeader(const std::string& Subject);
// Body with every line break (CR LF, CR or LF) made CR LF.
std::string BodyLines(const std::string& Body);
// The server part of the URL ("host" or "[v6]"); "" when the name is not a host name or address.
std::string UrlHost(const std::string& Server);
} // namespace AlertMail
