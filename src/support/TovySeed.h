#pragma once
// Seeding of the settings store from the site's INI file, and the folder of the exchange files.
#include "support/SettingsStore.h"

#include <string>

// Opens RegIni on the application's store when it is not open yet (AppKey "kiovahub": the machine's
// settings store) and seeds it once from IniName ("kiovahub.INI" is looked up in the configuration
// folder; a name holding "/" is a path). The copy and the marker Settings/CopiedFromIni run in one
// transaction, the marker last, so an interrupted copy leaves nothing behind and is done again on the
// next start. A missing or empty INI file only sets the marker. Raises ESettingsError when the store
// cannot be opened or written, or the INI file exists but cannot be read.
void CopyToRegistry(const std::string& IniName, const std::string& AppKey, TSettingsStore& RegIni,
                    bool PerUser);

// The private folder of the exchange files, ending with "/"; empty when it cannot be made.
std::string GetTempDir();
