/*
 * Builds a QCommandLineParser from a TProgramUsage and parses the arguments. It then either
 * answers with help, version or a refusal and an exit code, or hands back the positional
 * arguments. Help and version texts are built only when asked for, and nothing is printed when the
 * program goes on.
 */
#include "support/ProgramArguments.h"

#include "support/FileVersion.h"
#include "support/Locations.h"
#include "support/TraceStuff.h"

#include <QCommandLineParser>
#include <QFile>
#include <cstdio>
#include <exception>

namespace {

std::string usageText(const QCommandLineParser& Parser, const TProgramUsage& Usage) {
    QString text = Parser.helpText();
    // Replaces the "<executable_name>" text of the parser's help with Usage.Name.
    text.replace(QStringLiteral("<executable_name>"), QString::fromStdString(Usage.Name));
    return text.toStdString();
}

// The name the help lists an argument under: the first word of its syntax ("<text file | NOOCR>":
// "text").
QString argumentName(const std::string& Syntax) {
    QString name = QString::fromStdString(Syntax);
    name.remove(QLatin1Char('<')).remove(QLatin1Char('>')).remove(QLatin1Char('[')).remove(QLatin1Char(']'));
    // Strips the brackets, then takes the first word and drops "...": "[file...]" gives "file".
    return name.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty).remove(QStringLiteral("..."));
}

std::string versionText(const TProgramUsage& Usage) {
    std::string version;
    // A failing GetFileVersion only leaves the version unknown, and an empty version also prints
    // "(version unknown)".
    try {
        version = GetFileVersion(Locations::ProgramPath());
    } catch (const std::exception&) {
    }
    return Usage.Name + " " + (version.empty() ? std::string("(version unknown)") : version) + "\n";
}

} // namespace

std::vector<std::string> ArgumentsOf(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return args;
}

std::optional<int> ReadProgramArguments(const TProgramUsage& Usage, const std::vector<std::string>& Args,
                                        std::vector<std::string>& Positional) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromStdString(Usage.Description));
    // A single dash takes a word as one long option, so "-help" works like "--help" and "-hv" is
    // refused as unknown.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    const QCommandLineOption help(QStringList{"h", "help"}, QStringLiteral("Shows this help and ends."));
    const QCommandLineOption version(QStringList{"v", "version"},
                                     QStringLiteral("Shows the version and ends."));
    parser.addOption(help);
    parser.addOption(version);
    for (const auto& [syntax, what] : Usage.Arguments)
        parser.addPositionalArgument(argumentName(syntax), QString::fromStdString(what),
                                     QString::fromStdString(syntax));

    // parse() treats the first entry as the program name, so Usage.Name stands in for it; the
    // arguments are decoded as file names and encoded back the same way below.
    QStringList args{QString::fromStdString(Usage.Name)};
    for (const std::string& a : Args)
        args << QFile::decodeName(QByteArray::fromStdString(a));

    QString refusal;
    if (!parser.parse(args))
        refusal = parser.errorText();
    else if (Usage.Arguments.empty() && !parser.positionalArguments().isEmpty())
        refusal = QStringLiteral("Unknown argument '%1'.").arg(parser.positionalArguments().front());
    if (!refusal.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n\n%s", Usage.Name.c_str(), refusal.toLocal8Bit().constData(),
                     usageText(parser, Usage).c_str());
        return 2;
    }
    // Help wins over version when both are given; both print to stdout and end with 0.
    if (parser.isSet(help)) {
        std::fputs(usageText(parser, Usage).c_str(), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::fputs(versionText(Usage).c_str(), stdout);
        return 0;
    }
    Positional.clear();
    for (const QString& p : parser.positionalArguments())
        Positional.push_back(QFile::encodeName(p).toStdString());
    return std::nullopt;
}
