#pragma once

// The engines' trace files under a test's root: the service's and the desktop engine's.
inline constexpr const char* kHubTrace = "/var/log/kiovahub/kiovahub.txt";
inline constexpr const char* kAppTrace = "/var/log/kiovahub/Kiovaapp.txt";
