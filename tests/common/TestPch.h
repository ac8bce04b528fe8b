#pragma once
// The precompiled header of the test programs: what every test source pulls in, GoogleTest and the
// standard library's common headers. Kept to these: GCC loads the whole header into every compile that
// uses it, so a header that holds what only some tests include (Qt's modules) costs the others more
// than it saves them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
