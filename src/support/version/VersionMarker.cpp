// The program's version, kept in an ELF section of its own so that GetFileVersion can read it back
// from the program file. The build passes the version in KIOVAHUB_FILE_VERSION.
#ifndef KIOVAHUB_FILE_VERSION
#define KIOVAHUB_FILE_VERSION ""
#endif

__attribute__((used, section(".kiovahub_version"))) static const char kiovahubFileVersion[] =
    KIOVAHUB_FILE_VERSION;
