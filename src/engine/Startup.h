#pragma once
// The engine's start-up, shared by both builds, and the step that follows every database open.

// Reads the settings, opens the host port and creates the object of every device this build serves,
// opens the database and prepares alert handling. True when a device object exists, or (desktop,
// alerts enabled) an alert action was loaded. Raises EATMWriterError when a TCP port cannot be opened.
bool Startup(bool IsService);

// Checks the cards table, reads the database keys of the devices that name one, and rebuilds the
// group list. Errors of the database layer pass to the caller, except those of the key step.
void AfterDBOpen();

// One attempt to open the database, and on success what follows every open: AfterDBOpen, and the coin
// dispenser's set-up the first time (service build, change setting 2). The engine's open flag takes
// the result. False when the database did not open or AfterDBOpen raised (traced).
bool OpenSiteDatabase();

// Pause after each failed database open at start-up (milliseconds); tests shorten it.
extern int DatabaseOpenPauseMs;
