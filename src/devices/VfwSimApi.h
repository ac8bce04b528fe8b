#pragma once
// The capture-driver simulator, as libvfwsim.so exports it: drivers named by index, each connected,
// given a frame size and asked for single frames, in the manner of the desktop capture drivers it
// stands in for. Frames are 24-bit RGB, rows top-down with no padding (width * 3 bytes a row).
#include <cstddef>

extern "C" {
// The description and version text of the driver at index; 0 when there is no driver there.
// Both texts are NUL-terminated and cut to their buffer's size.
int vfwsim_get_driver_description(unsigned index, char* name, int nameSize, char* version, int versionSize);
// Connects the driver at index; nullptr on failure, with a NUL-terminated reason in error.
void* vfwsim_driver_connect(unsigned index, char* error, std::size_t errorSize);
// The frame size the driver delivers. 1 on success.
int vfwsim_get_video_format(void* driver, int* width, int* height);
// Asks for another frame size; 0 when the driver keeps its own.
int vfwsim_set_video_format(void* driver, int width, int height);
// Grabs one frame into rgb (at least width * height * 3 bytes of the current format). 1 on
// success; 0 with a NUL-terminated reason in error.
int vfwsim_grab_frame(void* driver, unsigned char* rgb, std::size_t size, char* error, std::size_t errorSize);
void vfwsim_driver_disconnect(void* driver);
}

using VfwSimDescriptionFn = int (*)(unsigned, char*, int, char*, int);
using VfwSimConnectFn = void* (*)(unsigned, char*, std::size_t);
using VfwSimGetFormatFn = int (*)(void*, int*, int*);
using VfwSimSetFormatFn = int (*)(void*, int, int);
using VfwSimGrabFn = int (*)(void*, unsigned char*, std::size_t, char*, std::size_t);
using VfwSimDisconnectFn = void (*)(void*);

constexpr const char* VfwSimLibrary = "libvfwsim.so";
