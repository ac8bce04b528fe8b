#pragma once
// Reads back the version that the build put into a program file (an ELF section of its own, see
// support/version/VersionMarker.cpp).
#include <string>

// Raises std::runtime_error when the file cannot be read or carries no version marker; empty when the
// marker is empty.
std::string GetFileVersion(const std::string& FileName);
