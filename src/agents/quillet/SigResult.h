#pragma once
// The files the signature agent writes: its result file, which the engine waits for, and the signed
// page (SIG_FILE). Both names come from the command line and follow the agents' one rule for file
// names; the signed page must besides end in ".jpg".
#include <string>
#include <vector>

// The checked RESULTFILE of the request made of Args, "" when it is absent or refused (traced).
std::string RequestResultFile(const std::vector<std::string>& Args);

// The checked SIG_FILE value, "" when it is refused.
std::string SignatureFilePath(const std::string& Value);

// Writes Bytes to Name through a temporary name in the same folder, so that a reader never sees a
// partial file. Raises std::runtime_error.
void WriteFileAtomically(const std::string& Name, const std::string& Bytes);

// Writes the result word (SUCCESS or FAILED) and CR LF to File; traces and returns false when it
// cannot, or when File is "" ("Could not find RESULTFILE").
bool WriteResultWord(const std::string& File, const std::string& Word);
