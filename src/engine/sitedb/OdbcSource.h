#pragma once
// The site's ODBC data source "paylonix" (Locations::OdbcIni(), section [paylonix]): its Server
// value names the database host, optionally followed by "\" and a server instance.
#include <string>

class TSettingsStore;

// The Server value of the data source ("" when the file, the section or the key is missing).
std::string OdbcServer();

// The host part of the Server value: the text before its first "\" (all of it without one).
std::string OdbcServerHost();

// Reads Settings/MTHostName; when it is empty, writes the data source's host to it (an empty text
// when there is none) and reads it again. Returns the host name to use.
std::string FillHostFromOdbc(TSettingsStore& Ini);
